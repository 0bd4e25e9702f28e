// The TaskCore type: its members (the fields velmora.Task reads and writes
// from Python), its life cycle and its slots.
#include "binding/python.h"

#include <cstddef>

#include "binding/shared_refcount.h"
#include "names.h"
#include "step_gate.h"
#include "task_core.h"

namespace velmora::taskcore {

PyTypeObject* g_task_type = nullptr;

namespace {

// Every member: the field and its name in Python.
#define VELMORA_FIELDS(X)                  \
  X(done, "_done")                         \
  X(coro, "_coro")                         \
  X(checkpoint, "_checkpoint")             \
  X(aborted, "_aborted")                   \
  X(result, "_result")                     \
  X(exception, "_exception")               \
  X(cancel_requested, "_cancel_requested") \
  X(retrieved, "_retrieved")               \
  X(callbacks, "_callbacks")               \
  X(driver, "_driver")                     \
  X(home, "_home")                         \
  X(cancel_hook, "_cancel_hook")           \
  X(name, "_name")                         \
  X(scope, "_scope")

void set_defaults(TaskCore* self) {
#define VELMORA_NONE(field, text) self->field = Py_NewRef(Py_None);
  VELMORA_FIELDS(VELMORA_NONE)
#undef VELMORA_NONE
  Py_SETREF(self->done, Py_NewRef(Py_False));
  Py_SETREF(self->aborted, Py_NewRef(Py_False));
  Py_SETREF(self->cancel_requested, Py_NewRef(Py_False));
  Py_SETREF(self->retrieved, Py_NewRef(Py_False));
  self->pending = nullptr;
  self->state = DriverState::kNotStarted;
  self->has_checkpoint = false;
  self->gate = kGateFree;
  self->live_prev = self->live_next = nullptr;
  self->live_shard = -1;
}

}  // namespace

std::atomic<bool> g_share_task_refcounts{true};

TaskCore* alloc_task(PyTypeObject* cls) {
  PyObject* obj = cls->tp_alloc(cls, 0);
  if (obj == nullptr) return nullptr;
  // Another worker may run the task to its end and drop its references
  // there: count them in the shared count from the start.
  if (g_share_task_refcounts.load(std::memory_order_relaxed)) share_refcount_of_fresh(obj);
  auto* self = reinterpret_cast<TaskCore*>(obj);
  set_defaults(self);
  return self;
}

namespace {

PyObject* task_new(PyTypeObject* type, PyObject*, PyObject*) {
  return reinterpret_cast<PyObject*>(alloc_task(type));
}

int task_traverse(PyObject* obj, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<TaskCore*>(obj);
  Py_VISIT(Py_TYPE(obj));
#define VELMORA_VISIT(field, text) Py_VISIT(self->field);
  VELMORA_FIELDS(VELMORA_VISIT)
#undef VELMORA_VISIT
  Py_VISIT(self->pending);
  return 0;
}

int task_clear(PyObject* obj) {
  auto* self = reinterpret_cast<TaskCore*>(obj);
#define VELMORA_CLEAR(field, text) Py_CLEAR(self->field);
  VELMORA_FIELDS(VELMORA_CLEAR)
#undef VELMORA_CLEAR
  Py_CLEAR(self->pending);
  return 0;
}

// A task that failed and whose exception nobody took is reported when it
// goes (by the Python side); a task that was cancelled is not.
void task_finalize(PyObject* obj) {
  auto* self = reinterpret_cast<TaskCore*>(obj);
  if (self->done != Py_True || self->exception == nullptr || self->exception == Py_None ||
      self->retrieved == Py_True) {
    return;
  }
  if (g_settings.cancelled_error != nullptr &&
      PyObject_TypeCheck(self->exception,
                         reinterpret_cast<PyTypeObject*>(g_settings.cancelled_error))) {
    return;
  }
  PyObject* saved = PyErr_GetRaisedException();
  Ref reported = call_method(as_object(self), g_names.report_unretrieved);
  if (!reported) PyErr_WriteUnraisable(obj);
  PyErr_SetRaisedException(saved);
}

void task_dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  PyObject_GC_UnTrack(obj);
  task_clear(obj);
  type->tp_free(obj);
  Py_DECREF(type);
}

PyMemberDef g_members[] = {
#define VELMORA_MEMBER(field, text) {text, Py_T_OBJECT_EX, offsetof(TaskCore, field), 0, nullptr},
    VELMORA_FIELDS(VELMORA_MEMBER)
#undef VELMORA_MEMBER
        {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef g_task_methods[] = {
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(task_throw)),
     METH_FASTCALL, "throw(exc): fails the task's current wait with exc."},
    {"_finish", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(task_finish)),
     METH_FASTCALL, "_finish(result, exception): ends the task."},
    {"_close_driver", task_close_driver, METH_NOARGS, "Ends the driver of an abandoned task."},
    {"_hold_still", task_hold_still, METH_NOARGS,
     "Keeps the task from being stepped until _let_go(); False (and nothing held) while a "
     "thread steps it."},
    {"_let_go", task_let_go, METH_NOARGS, "Ends what _hold_still() began."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"_driving", task_driving, nullptr, "True while the driver has yielded and not ended.",
     nullptr},
    {"_stepping", task_stepping, nullptr, "True while a thread is stepping the task.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_task_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(task_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(task_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(task_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(task_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(task_clear)},
    {Py_tp_members, g_members},
    {Py_tp_methods, g_task_methods},
    {Py_tp_getset, g_getset},
    {Py_am_send, reinterpret_cast<void*>(task_am_send)},
    {Py_am_await, reinterpret_cast<void*>(task_await)},
    {Py_tp_doc, const_cast<char*>("The fields and the driver of a velmora task.")},
    {0, nullptr},
};

PyType_Spec g_task_spec = {
    "velmora._taskcore.TaskCore",
    sizeof(TaskCore),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    g_task_slots,
};

}  // namespace

PyTypeObject* make_task_type() {
  g_task_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_task_spec));
  return g_task_type;
}

void adopt_subclass(PyTypeObject* cls) {
  // A class statement does not inherit am_send, and without it the engine
  // would step the task through a method call: give the subclass the
  // driver, and the native await with it.
  cls->tp_as_async->am_send = task_am_send;
  cls->tp_as_async->am_await = task_await;
}

}  // namespace velmora::taskcore
