#include "step_gate.h"

#include <sched.h>

namespace velmora::taskcore {

void take_gate_for_step_slow(TaskCore* task) {
  // An inspector reads a few frames and leaves: yielding the core is enough.
  Py_BEGIN_ALLOW_THREADS;
  while (!try_take_gate(task, kGateStepping)) sched_yield();
  Py_END_ALLOW_THREADS;
}

PyObject* task_hold_still(PyObject* obj, PyObject*) {
  return PyBool_FromLong(try_take_gate(as_task(obj), kGateInspected));
}

PyObject* task_let_go(PyObject* obj, PyObject*) {
  TaskCore* task = as_task(obj);
  uint8_t expected = kGateInspected;
  // Only the inspector's hold is let go here, never a step's.
  if (!__atomic_compare_exchange_n(&task->gate, &expected, kGateFree, false, __ATOMIC_RELEASE,
                                   __ATOMIC_RELAXED)) {
    PyErr_SetString(PyExc_RuntimeError, "the task is not held still");
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* task_stepping(PyObject* obj, void*) {
  return PyBool_FromLong(__atomic_load_n(&as_task(obj)->gate, __ATOMIC_RELAXED) == kGateStepping);
}

}  // namespace velmora::taskcore
