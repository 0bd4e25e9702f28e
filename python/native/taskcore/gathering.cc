// Gathering: the done callback of every child of one gather(). It counts the
// children down and sets `event` when the last one is done, or at once when
// the first one fails (that child is kept in `failed`), so the gathering
// task wakes exactly when it has something to do. Each child calls it once,
// from whichever thread finished the child.

#include "binding/python.h"

#include <atomic>
#include <cstddef>
#include <new>

#include "binding/ref.h"
#include "gathering.h"
#include "names.h"
#include "task_core.h"

namespace velmora::taskcore {

namespace {

struct Gathering {
  PyObject_HEAD vectorcallfunc vectorcall;  // gathering_call: called without a tuple
  std::atomic<Py_ssize_t> remaining;
  // The first child that failed (a strong reference once set; never reset).
  std::atomic<PyObject*> failed;
  PyObject* event;
};

PyObject* gathering_call(PyObject* obj, PyObject* const* args, size_t nargsf, PyObject* kwnames);

PyObject* gathering_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Py_ssize_t count = 0;
  PyObject* event = nullptr;
  static const char* keywords[] = {"count", "event", nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "nO:Gathering", const_cast<char**>(keywords),
                                   &count, &event)) {
    return nullptr;
  }
  auto* self = reinterpret_cast<Gathering*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  self->vectorcall = gathering_call;
  new (&self->remaining) std::atomic<Py_ssize_t>(count);
  new (&self->failed) std::atomic<PyObject*>(nullptr);
  self->event = Py_NewRef(event);
  return reinterpret_cast<PyObject*>(self);
}

PyObject* gathering_call(PyObject* obj, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* self = reinterpret_cast<Gathering*>(obj);
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs != 1 || kwnames != nullptr || !PyObject_TypeCheck(args[0], g_task_type)) {
    PyErr_SetString(PyExc_TypeError, "a gathering is called with the finished task");
    return nullptr;
  }
  auto* task = reinterpret_cast<TaskCore*>(args[0]);
  bool wake = false;
  if (load_field(&task->exception) != Py_None) {
    // The first failure wins, by one compare-and-swap (acq_rel: the
    // gathering task reads the winner's exception after the event).
    PyObject* expected = nullptr;
    PyObject* child = Py_NewRef(args[0]);
    if (self->failed.compare_exchange_strong(expected, child, std::memory_order_acq_rel)) {
      wake = true;
    } else {
      Py_DECREF(child);
    }
  }
  // acq_rel: the child that counts down to zero has seen every other child's
  // outcome; the event orders them before the gathering task reads them.
  if (self->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) wake = true;
  if (wake && !call_method(self->event, g_names.set)) return nullptr;
  Py_RETURN_NONE;
}

// results(tasks): the results of the gathered tasks (a list), in order,
// each taken as Task.result() takes it (marked retrieved; a task that has
// not finished or that failed raises), in one call rather than one per task.
PyObject* gathering_results(PyObject*, PyObject* tasks) {
  if (!PyList_CheckExact(tasks)) {
    PyErr_SetString(PyExc_TypeError, "results() needs the list of gathered tasks");
    return nullptr;
  }
  Py_ssize_t count = PyList_GET_SIZE(tasks);
  Ref results = Ref::steal(PyList_New(count));
  if (!results) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GET_ITEM(tasks, i);
    if (!PyObject_TypeCheck(item, g_task_type)) {
      PyErr_SetString(PyExc_TypeError, "results() needs the list of gathered tasks");
      return nullptr;
    }
    auto* task = as_task(item);
    if (load_field(&task->done) != Py_True) {
      PyErr_SetString(PyExc_RuntimeError, "the task has not finished");
      return nullptr;
    }
    PyObject* result = take_outcome(task);
    if (result == nullptr) return nullptr;
    PyList_SET_ITEM(results.get(), i, Py_NewRef(result));
  }
  return results.release();
}

PyObject* gathering_failed(PyObject* obj, void*) {
  PyObject* failed = reinterpret_cast<Gathering*>(obj)->failed.load(std::memory_order_acquire);
  return Py_NewRef(failed != nullptr ? failed : Py_None);
}

PyObject* gathering_event(PyObject* obj, void*) {
  return Py_NewRef(reinterpret_cast<Gathering*>(obj)->event);
}

int gathering_traverse(PyObject* obj, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<Gathering*>(obj);
  Py_VISIT(Py_TYPE(obj));
  Py_VISIT(self->event);
  Py_VISIT(self->failed.load(std::memory_order_relaxed));
  return 0;
}

int gathering_clear(PyObject* obj) {
  auto* self = reinterpret_cast<Gathering*>(obj);
  Py_CLEAR(self->event);
  Py_XDECREF(self->failed.exchange(nullptr, std::memory_order_relaxed));
  return 0;
}

void gathering_dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  PyObject_GC_UnTrack(obj);
  gathering_clear(obj);
  type->tp_free(obj);
  Py_DECREF(type);
}

PyGetSetDef g_gathering_getset[] = {
    {"failed", gathering_failed, nullptr, "The first child that failed, or None.", nullptr},
    {"event", gathering_event, nullptr, "Set when every child is done or one failed.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_gathering_methods[] = {
    {"results", gathering_results, METH_O,
     "results(tasks)\n--\n\nThe results of the gathered tasks, in order."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef g_gathering_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Gathering, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot g_gathering_slots[] = {
    {Py_tp_members, g_gathering_members},
    {Py_tp_methods, g_gathering_methods},
    {Py_tp_new, reinterpret_cast<void*>(gathering_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(gathering_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(gathering_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(gathering_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_getset, g_gathering_getset},
    {Py_tp_doc, const_cast<char*>("Gathering(count, event): the done callback of a "
                                  "gather's children.")},
    {0, nullptr},
};

PyType_Spec g_gathering_spec = {
    "velmora._taskcore.Gathering",
    sizeof(Gathering),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
    g_gathering_slots,
};

}  // namespace

PyTypeObject* make_gathering_type() {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_gathering_spec));
}

}  // namespace velmora::taskcore
