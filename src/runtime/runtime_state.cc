#include "runtime/runtime_state.h"

#include <unistd.h>

#include <cerrno>

namespace velmora {

RuntimeState::RuntimeState(RuntimeConfig config)
    : RuntimeState(std::move(config), make_channel<BlockingJobPtr>()) {}

RuntimeState::RuntimeState(RuntimeConfig config,
                           std::pair<Sender<BlockingJobPtr>, Receiver<BlockingJobPtr>> ch)
    : threads(config.threads),
      threads_blocking(config.threads_blocking),
      threads_blocking_timeout{config.threads_blocking_timeout, 0},
      context(config.context),
      signals(std::move(config.signals)),
      start_instant(monotonic_now()),
      blocking_sender(std::move(ch.first)),
      blocking_receiver(std::move(ch.second)),
      blocking_threads_alive(std::make_shared<std::atomic<size_t>>(0)),
      blocking_demand(std::make_shared<std::atomic<ssize_t>>(0)) {
  io_release_list.reserve(8);
}

RuntimeState::~RuntimeState() {
  injector.drain([](Task* task) { drop_task(task); });
  // Jobs still queued stay in the channel: blocking threads that hold a
  // receiver run them once the channel has no sender left; without such a
  // thread the channel, and the jobs in it, go with the record's own ends.
  {
    std::vector<TimerEntry> timers = timer_queue.heap.take_all();
  }
  signal_events.take_all();
  io_registry.take_all();
  io_release_list.clear();
}

void RuntimeState::wake_loop() const {
  wake_fd.with([](SharedFd* fd) {
    if (fd == nullptr) return;
    const uint64_t one = 1;
    if (::write(fd->fd(), &one, sizeof one) == sizeof one) return;
    if (errno != EAGAIN) return;
    // The counter is saturated: reset it and try once more.
    uint64_t drained;
    (void)!::read(fd->fd(), &drained, sizeof drained);
    (void)!::write(fd->fd(), &one, sizeof one);
  });
}

}  // namespace velmora
