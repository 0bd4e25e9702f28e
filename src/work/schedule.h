// The ways to queue a task on a runtime's run queues. Each pushes, then wakes
// at most one parked worker through the registry currently published in
// `workers` (when no pool runs, the task only waits in the queue). None
// blocks or fails.
#pragma once

#include "work/task.h"

namespace velmora {

struct RunQueues;
struct WorkerStats;

// The caller's own local queue when it is a worker thread, else the global
// queue; normal wake.
void schedule(RunQueues& queues, Task* task);
// `schedule` for a newly spawned coroutine, counting it (statistics).
void schedule_spawned(RunQueues& queues, Task* task);
// A coroutine resumed by a worker's step: like `schedule`, but on the
// worker's own queue it wakes another worker only when tasks already wait
// there. With nothing queued, the worker runs the resumed coroutine itself
// as soon as its step ends; waking a second worker would only move it over
// (an Event or Queue ping-pong then bounced between two threads at a futex
// wake per hop).
void schedule_resume(RunQueues& queues, Task* task);
// Pushes to the global queue, counting it, and wakes nobody.
void push_global(RunQueues& queues, Task* task);
// Takes the oldest task of the global queue, if any; on the worker whose
// record `own` is.
Task* take_global(RunQueues& queues, WorkerStats& own);
// Always the global queue; normal wake.
void schedule_deferred(RunQueues& queues, Task* task);
// The fairness yield of a coroutine whose step just ended: behind all global
// work, normal wake. A worker with nothing in its own queue moves the oldest
// global task into it first and wakes nobody when there was none: it is free
// again at once and takes the yielded task back itself, where a worker woken
// for it would mostly find it gone and sleep again (a loop of `sleep(0)` then
// cost a wake-up and a sleep per turn).
void schedule_yielded(RunQueues& queues, Task* task);
// Always the global queue; wakes a parked worker even if one is searching.
void schedule_deferred_wake(RunQueues& queues, Task* task);

// Wakes one parked worker for the backlog of a worker's own queue (normal
// wake): from that worker, or from the run loop when a step holds it.
void wake_peer(RunQueues& queues);

// On a worker thread, while one is alive: `schedule` onto the worker's own
// queue wakes nobody. The worker runs a lone task itself next, so waking
// another for it would only have that one find nothing. When more than one
// task was queued so, the wake for them is put off (work/backlog_spread.h):
// a peer is woken only if they are still queued a while later.
class HeldLocalWakes {
 public:
  explicit HeldLocalWakes(RunQueues& queues);
  ~HeldLocalWakes();
  HeldLocalWakes(const HeldLocalWakes&) = delete;
  HeldLocalWakes& operator=(const HeldLocalWakes&) = delete;

 private:
  RunQueues& queues_;
  int previous_;
};

}  // namespace velmora
