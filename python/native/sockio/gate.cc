#include "gate.h"

#include "settings.h"

namespace velmora::sockio {

namespace {

constexpr int kFree = 0;
constexpr int kHeld = 1;
constexpr int kHeldAwaited = 2;

}  // namespace

Ref gate_enter(Gate* gate) {
  Ref fresh;  // a turn made before locking: nothing Python happens under the mutex
  for (;;) {
    // Acq_rel: taking the gate orders this holder after the previous one
    // (its arm and clear of the direction happened before its leave).
    int state = kFree;
    if (gate->state.compare_exchange_strong(state, kHeld, std::memory_order_acq_rel)) {
      return Ref::none();
    }
    if (!fresh) {
      fresh = Ref::steal(PyObject_CallNoArgs(g_settings.event_type));
      if (!fresh) return Ref();
      continue;
    }
    PyMutex_Lock(&gate->mutex);
    state = gate->state.load(std::memory_order_acquire);
    // Held and not yet marked awaited: mark it, racing the holder's quick
    // leave (kHeld -> kFree). Losing means the gate is free: try again.
    if (state == kFree ||
        (state == kHeld && !gate->state.compare_exchange_strong(state, kHeldAwaited,
                                                                std::memory_order_acq_rel))) {
      PyMutex_Unlock(&gate->mutex);
      continue;
    }
    if (gate->turn == nullptr) gate->turn = fresh.release();
    Ref turn = Ref::borrow(gate->turn);
    PyMutex_Unlock(&gate->mutex);
    return turn;  // an unused `fresh` goes here, after the mutex
  }
}

bool gate_leave(Gate* gate) {
  int state = kHeld;
  // Nobody waits: one CAS. Release: the next holder sees this hold's work.
  if (gate->state.compare_exchange_strong(state, kFree, std::memory_order_acq_rel)) return true;
  // Someone marked it awaited under the mutex and installed the turn there.
  PyMutex_Lock(&gate->mutex);
  Ref turn = Ref::steal(gate->turn);
  gate->turn = nullptr;
  gate->state.store(kFree, std::memory_order_release);
  PyMutex_Unlock(&gate->mutex);
  if (!turn) return true;
  return Ref::steal(PyObject_CallMethodNoArgs(turn.get(), g_names.set)).get() != nullptr;
}

namespace {

PyObject* gate_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto* self = reinterpret_cast<Gate*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  new (&self->state) std::atomic<int>(kFree);
  self->mutex = PyMutex{};
  self->turn = nullptr;
  return reinterpret_cast<PyObject*>(self);
}

void gate_dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  Py_CLEAR(reinterpret_cast<Gate*>(obj)->turn);
  type->tp_free(obj);
  Py_DECREF(type);
}

PyObject* py_enter(PyObject* self, PyObject*) {
  return gate_enter(reinterpret_cast<Gate*>(self)).release();
}

PyObject* py_leave(PyObject* self, PyObject*) {
  if (!gate_leave(reinterpret_cast<Gate*>(self))) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef g_methods[] = {
    {"_enter", py_enter, METH_NOARGS,
     "_enter($self, /)\n--\n\n"
     "None when the caller now holds the gate (it must call _leave()); else\n"
     "the Event to wait on before trying again."},
    {"_leave", py_leave, METH_NOARGS,
     "_leave($self, /)\n--\n\nEnds the caller's hold and wakes those waiting for their turn."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(gate_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(gate_dealloc)},
    {Py_tp_methods, g_methods},
    {Py_tp_doc, const_cast<char*>("Lets several tasks wait for one direction of a descriptor.")},
    {0, nullptr},
};

PyType_Spec g_spec = {"velmora._sockio.Gate", sizeof(Gate), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, g_slots};

}  // namespace

PyTypeObject* gate_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_spec));
  return type;
}

}  // namespace velmora::sockio
