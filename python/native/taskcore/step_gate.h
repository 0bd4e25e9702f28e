// The step gate: who may touch a task's coroutine right now, the thread
// stepping the task or a thread reading its await chain (the live-task dump).
//
// A coroutine's frame is plain memory that its step rewrites without a lock.
// Reading cr_await, cr_frame or a frame's line from another thread while a
// worker steps it is a data race: on the free-threaded build a torn read of
// a value stack that is being rewritten, whose objects may be freed under
// the reader. So each side holds the task's gate while it touches the
// coroutine.
//
// The stepper's side is one compare-and-swap when the step starts and one
// store when it ends, on the task's own memory, which the step writes
// anyway. An inspector only tries: a task that is being stepped is reported
// as running, never waited for. A stepper that finds an inspector inside
// waits for it to leave, detached (the inspector may need the collector's
// stop-the-world pause, or the GIL on the default build), which can only
// happen while a dump runs.
//
// Orders: taking the gate is a CAS with acquire and leaving it a release
// store, on both sides: whoever takes the gate sees everything the last
// holder did with the coroutine (a step's writes, or the frame object an
// inspector made), and nothing it does now reaches the last holder's reads.
#pragma once

#include "binding/python.h"

#include <cstdint>

#include "current_task.h"
#include "task_core.h"

namespace velmora::taskcore {

inline constexpr uint8_t kGateFree = 0;
inline constexpr uint8_t kGateStepping = 1;
inline constexpr uint8_t kGateInspected = 2;

inline bool try_take_gate(TaskCore* task, uint8_t as) {
  uint8_t expected = kGateFree;
  return __atomic_compare_exchange_n(&task->gate, &expected, as, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED);
}

inline void leave_gate(TaskCore* task) { __atomic_store_n(&task->gate, kGateFree, __ATOMIC_RELEASE); }

// Waits, detached, until the gate is free, then takes it for a step
// (step_gate.cc).
void take_gate_for_step_slow(TaskCore* task);

// Holds the gate for one step of the task. A step the calling thread is
// already inside (throw() called on a task from its own coroutine) does
// not take it again, or it would wait for itself.
class SteppingTask {
 public:
  explicit SteppingTask(TaskCore* task)
      : task_(t_current_task == as_object(task) ? nullptr : task) {
    if (task_ != nullptr && !try_take_gate(task_, kGateStepping)) take_gate_for_step_slow(task_);
  }
  ~SteppingTask() {
    if (task_ != nullptr) leave_gate(task_);
  }
  SteppingTask(const SteppingTask&) = delete;
  SteppingTask& operator=(const SteppingTask&) = delete;

 private:
  TaskCore* const task_;
};

// The inspector's side, for Python (task_type.cc): _hold_still() takes the
// gate unless the task is being stepped (False then); _let_go() leaves it.
PyObject* task_hold_still(PyObject* obj, PyObject*);
PyObject* task_let_go(PyObject* obj, PyObject*);
// _stepping: whether a thread is stepping the task right now.
PyObject* task_stepping(PyObject* obj, void*);

}  // namespace velmora::taskcore
