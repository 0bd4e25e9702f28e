// A unit of work for the worker pool. The queues treat tasks as opaque.
#pragma once

namespace velmora {

class RuntimeState;

class Task {
 public:
  virtual ~Task() = default;
  // Executes the task and consumes it: a task either deletes itself or
  // queues itself again. Called on a worker with its thread state attached.
  virtual void run(RuntimeState& rt) = 0;
};

// Releases a task without running it (drops the Python references it owns:
// the thread must be attached).
inline void drop_task(Task* task) { delete task; }

}  // namespace velmora
