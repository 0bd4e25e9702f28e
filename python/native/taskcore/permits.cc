// Permits: see permits.h. Two counts decide everything the fast paths do:
//
//   free    permits nobody holds (a Lock: 1 free, 0 held);
//   queued  tasks that hold a ticket in the Python queue or are about to
//           (changed only under the Python mutex, read anywhere).
//
// A task may take a permit without queueing only while nobody is queued, so
// that queued tasks are served first (FIFO hand-over). A release with tasks
// queued hands its permit to the first of them under the mutex
// (`_release_queued`); `free` does not move.
//
// The race that matters: a releaser sees nobody queued and frees its permit
// while a task that found none is queueing. Each side writes its own count,
// then reads the other's, all sequentially consistent (a store->load
// pattern): the queuer raises `queued` and then tries `free` (`_join`); the
// releaser raises `free` and then reads `queued`. At least one sees the
// other: either the queuer takes the permit itself, or the releaser sees it
// queued and, under the mutex (so after its ticket is in), takes the permit
// back for the first ticket (`_after_release`). So no task is left queued
// behind a free permit.
#include "permits.h"

#include <atomic>
#include <new>

#include "names.h"
#include "ready.h"

namespace velmora::taskcore {

namespace {

struct Permits {
  PyObject_HEAD std::atomic<Py_ssize_t> free;
  std::atomic<Py_ssize_t> queued;
  // The most permits that may be free (a Lock: 1), -1: no bound. Set by
  // __init__, before the object is shared.
  Py_ssize_t bound;
};

Permits* as_permits(PyObject* obj) { return reinterpret_cast<Permits*>(obj); }

// Takes a free permit; false if none is free. seq_cst: acquiring, and the
// read half of the queuer's store->load in `_join`.
bool take(Permits* self) {
  Py_ssize_t n = self->free.load(std::memory_order_seq_cst);
  while (n > 0) {
    if (self->free.compare_exchange_weak(n, n - 1, std::memory_order_seq_cst)) return true;
  }
  return false;
}

// Frees a permit; false with RuntimeError set when that would exceed the
// bound (a Lock released while not held). seq_cst: releasing, and the
// write half of the releaser's store->load in release().
bool give(Permits* self) {
  if (self->bound < 0) {
    self->free.fetch_add(1, std::memory_order_seq_cst);
    return true;
  }
  Py_ssize_t n = self->free.load(std::memory_order_seq_cst);
  do {
    if (n >= self->bound) {
      PyErr_SetString(PyExc_RuntimeError, "Lock is not acquired");
      return false;
    }
  } while (!self->free.compare_exchange_weak(n, n + 1, std::memory_order_seq_cst));
  return true;
}

bool nobody_queued(Permits* self) {
  return self->queued.load(std::memory_order_seq_cst) == 0;
}

PyObject* permits_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto* self = as_permits(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  new (&self->free) std::atomic<Py_ssize_t>(0);
  new (&self->queued) std::atomic<Py_ssize_t>(0);
  self->bound = -1;
  return reinterpret_cast<PyObject*>(self);
}

// __init__(value, bound): `value` free permits, at most `bound` (None: any
// number) free at once.
int permits_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
  PyObject* value = nullptr;
  PyObject* bound = nullptr;
  static const char* keywords[] = {"value", "bound", nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:Permits", const_cast<char**>(keywords),
                                   &value, &bound)) {
    return -1;
  }
  Py_ssize_t n = PyNumber_AsSsize_t(value, PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) return -1;
  Py_ssize_t most = -1;
  if (bound != Py_None) {
    most = PyNumber_AsSsize_t(bound, PyExc_OverflowError);
    if (most == -1 && PyErr_Occurred()) return -1;
  }
  if (n < 0 || (bound != Py_None && (most < 1 || n > most))) {
    PyErr_SetString(PyExc_ValueError, "Permits need 0 <= value <= bound and bound >= 1");
    return -1;
  }
  auto* self = as_permits(obj);
  self->free.store(n, std::memory_order_relaxed);
  self->bound = most;
  return 0;
}

void permits_dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  type->tp_free(obj);
  Py_DECREF(type);
}

PyObject* permits_locked(PyObject* obj, PyObject*) {
  return PyBool_FromLong(as_permits(obj)->free.load(std::memory_order_seq_cst) == 0);
}

// release(): gives a permit back, or hands it to the first queued task.
PyObject* permits_release(PyObject* obj, PyObject*) {
  auto* self = as_permits(obj);
  if (!nobody_queued(self)) {
    if (self->bound >= 0 && self->free.load(std::memory_order_seq_cst) >= self->bound) {
      PyErr_SetString(PyExc_RuntimeError, "Lock is not acquired");
      return nullptr;
    }
    return call_method(obj, g_names.release_queued).release();
  }
  if (!give(self)) return nullptr;
  // Freed while a task may be queueing: see the header comment.
  if (!nobody_queued(self)) return call_method(obj, g_names.after_release).release();
  Py_RETURN_NONE;
}

// __aenter__(): a done awaitable when a permit is free and nobody is queued
// (a Lock's entry gives None, a Semaphore's True), else the queueing
// coroutine `_enter_queued()`.
PyObject* permits_aenter(PyObject* obj, PyObject*) {
  auto* self = as_permits(obj);
  if (nobody_queued(self) && take(self)) return Py_NewRef(self->bound == 1 ? g_ready : g_ready_true);
  return call_method(obj, g_names.enter_queued).release();
}

PyObject* permits_aexit(PyObject* obj, PyObject* const*, Py_ssize_t) {
  Ref released = Ref::steal(permits_release(obj, nullptr));
  if (!released) return nullptr;
  return Py_NewRef(g_ready);
}

// _try_acquire(): takes a permit if one is free and nobody is queued.
PyObject* permits_try_acquire(PyObject* obj, PyObject*) {
  auto* self = as_permits(obj);
  return PyBool_FromLong(nobody_queued(self) && take(self));
}

// The calls of the Python queueing path, all made under its mutex.

// _join(may_take): counts the caller as queued, then takes a free permit if
// `may_take` (nobody was in the queue) and one is free: True, and the
// caller is not queued after all. False: the caller must queue its ticket.
PyObject* permits_join(PyObject* obj, PyObject* may_take) {
  auto* self = as_permits(obj);
  self->queued.fetch_add(1, std::memory_order_seq_cst);
  if (PyObject_IsTrue(may_take) == 1 && take(self)) {
    self->queued.fetch_sub(1, std::memory_order_seq_cst);
    Py_RETURN_TRUE;
  }
  Py_RETURN_FALSE;
}

// _left(): a ticket left the queue (handed a permit, or cancelled).
PyObject* permits_left(PyObject* obj, PyObject*) {
  as_permits(obj)->queued.fetch_sub(1, std::memory_order_seq_cst);
  Py_RETURN_NONE;
}

// _take(): takes a free permit whoever is queued (for the first ticket).
PyObject* permits_take(PyObject* obj, PyObject*) { return PyBool_FromLong(take(as_permits(obj))); }

// _give(): frees a permit that found no ticket to go to.
PyObject* permits_give(PyObject* obj, PyObject*) {
  if (!give(as_permits(obj))) return nullptr;
  Py_RETURN_NONE;
}

template <typename F>
PyCFunction fn(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef g_permits_methods[] = {
    {"locked", permits_locked, METH_NOARGS, "locked(): True when no permit is free."},
    {"release", permits_release, METH_NOARGS, "release(): gives a permit back."},
    {"__aenter__", permits_aenter, METH_NOARGS, nullptr},
    {"__aexit__", fn(permits_aexit), METH_FASTCALL, nullptr},
    {"_try_acquire", permits_try_acquire, METH_NOARGS, nullptr},
    {"_join", permits_join, METH_O, nullptr},
    {"_left", permits_left, METH_NOARGS, nullptr},
    {"_take", permits_take, METH_NOARGS, nullptr},
    {"_give", permits_give, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_permits_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(permits_new)},
    {Py_tp_init, reinterpret_cast<void*>(permits_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(permits_dealloc)},
    {Py_tp_methods, g_permits_methods},
    {Py_tp_doc, const_cast<char*>("The permit counts of a Semaphore or Lock.")},
    {0, nullptr},
};

PyType_Spec g_permits_spec = {
    "velmora._taskcore.Permits", sizeof(Permits), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    g_permits_slots,
};

}  // namespace

PyTypeObject* make_permits_type() {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_permits_spec));
}

}  // namespace velmora::taskcore
