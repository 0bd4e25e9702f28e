// Which task the calling thread is stepping: velmora.current_task().
#pragma once

#include "binding/python.h"
#include "sync/fast_tls.h"

namespace velmora::taskcore {

// The task whose step the calling thread runs (borrowed: the engine holds
// the task while it steps it). A step runs on one thread from start to end,
// and steps do not nest, so a thread-local says it exactly, whatever context
// the step runs in, and costs no context-variable write per task.
inline thread_local PyObject* t_current_task VELMORA_FAST_TLS = nullptr;

// Marks the calling thread as running a step of `task` until it goes.
class RunningStep {
 public:
  explicit RunningStep(PyObject* task) : previous_(t_current_task) { t_current_task = task; }
  ~RunningStep() { t_current_task = previous_; }
  RunningStep(const RunningStep&) = delete;
  RunningStep& operator=(const RunningStep&) = delete;

 private:
  PyObject* previous_;
};

}  // namespace velmora::taskcore
