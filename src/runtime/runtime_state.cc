#include "runtime/runtime_state.h"

#include <vector>

namespace velmora {

RuntimeState::RuntimeState(RuntimeConfig config)
    : threads(config.threads),
      context(config.context),
      signals(std::move(config.signals)),
      blocking(config.threads_blocking, config.threads_blocking_timeout),
      timer_queue(wake_fd) {}

RuntimeState::~RuntimeState() {
  work.injector.drain([](Task* task) { drop_task(task); });
  // Jobs still queued stay in the channel: blocking threads that hold a
  // receiver run them once the channel has no sender left; without such a
  // thread the channel, and the jobs in it, go with the record's own ends.
  { std::vector<TimerEntry> timers = timer_queue.heap.take_all(); }
  signal_table.signal_events.take_all();
  io_registry.entries.take_all();
  io_registry.release_list.clear();
}

}  // namespace velmora
