/*
 * Exposes a PyMutex to Python as an object whose acquire() and release() lock and unlock it in
 * place. The mutex is not reentrant and records no owner: a thread acquiring twice waits on
 * itself, and a thread other than the holder can release.
 */
#include "stripe_lock.h"

namespace velmora::taskcore {

PyTypeObject* g_stripe_lock_type = nullptr;

namespace {

PyObject* stripe_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // args is always a tuple here, but kwargs is null when no keywords are passed.
  if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "StripeLock() takes no arguments");
    return nullptr;
  }
  auto* self = reinterpret_cast<StripeLock*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  self->mutex = PyMutex{};
  return reinterpret_cast<PyObject*>(self);
}

PyObject* stripe_acquire(PyObject* obj, PyObject*) {
  PyMutex_Lock(&reinterpret_cast<StripeLock*>(obj)->mutex);
  Py_RETURN_TRUE;
}

PyObject* stripe_release(PyObject* obj, PyObject*) {
  PyMutex* mutex = &reinterpret_cast<StripeLock*>(obj)->mutex;
  // Unlocking a free PyMutex ends the process: refuse it instead.
  if ((__atomic_load_n(&mutex->_bits, __ATOMIC_RELAXED) & 1) == 0) {
    // Bit 0 of _bits is the locked flag: 0 ends up here, while 1 (held) and 3 (held, with waiters)
    // go on to unlock.
    PyErr_SetString(PyExc_RuntimeError, "release of an unlocked StripeLock");
    return nullptr;
  }
  PyMutex_Unlock(mutex);
  Py_RETURN_NONE;
}

void stripe_dealloc(PyObject* obj) {
  // Read before tp_free, which ends obj; the instance's reference to its heap type is dropped
  // last.
  PyTypeObject* type = Py_TYPE(obj);
  type->tp_free(obj);
  Py_DECREF(type);
}

PyMethodDef g_stripe_methods[] = {
    {"acquire", stripe_acquire, METH_NOARGS, "acquire(): waits for the lock and takes it."},
    {"release", stripe_release, METH_NOARGS, "release(): gives the lock back."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_stripe_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(stripe_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(stripe_dealloc)},
    {Py_tp_methods, g_stripe_methods},
    {Py_tp_doc, const_cast<char*>("A lock of the tasks' stripes (a PyMutex).")},
    {0, nullptr},
};

PyType_Spec g_stripe_spec = {
    "velmora._taskcore.StripeLock", sizeof(StripeLock), 0, Py_TPFLAGS_DEFAULT, g_stripe_slots,
};

}  // namespace

PyTypeObject* make_stripe_lock_type() {
  // On failure the global is null as well as the return value.
  g_stripe_lock_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_stripe_spec));
  return g_stripe_lock_type;
}

}  // namespace velmora::taskcore
