// The elastic pool of blocking threads behind Runtime._spawn_blocking.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "blocking/blocking_job.h"
#include "blocking/channel.h"

namespace velmora {

struct Duration {
  uint64_t secs;
  uint32_t nanos;
};

// The blocking pool's part of a runtime: its limits, the job channel and the
// two counters its start and retire decisions share (blocking/pool_slots.h).
// Blocking threads get copies of the receiver and the counters, never the
// runtime itself.
class BlockingPool {
 public:
  BlockingPool(size_t threads_blocking, uint64_t timeout_secs)
      : BlockingPool(threads_blocking, timeout_secs, make_channel<BlockingJobPtr>()) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  const size_t threads_blocking;
  const Duration threads_blocking_timeout;
  Sender<BlockingJobPtr> sender;
  Receiver<BlockingJobPtr> receiver;
  const std::shared_ptr<std::atomic<size_t>> threads_alive;
  const std::shared_ptr<std::atomic<ssize_t>> demand;
  // Threads running a call now (statistics).
  const std::shared_ptr<std::atomic<size_t>> threads_running;

 private:
  BlockingPool(size_t threads_blocking, uint64_t timeout_secs,
               std::pair<Sender<BlockingJobPtr>, Receiver<BlockingJobPtr>> ch)
      : threads_blocking(threads_blocking),
        threads_blocking_timeout{timeout_secs, 0},
        sender(std::move(ch.first)),
        receiver(std::move(ch.second)),
        threads_alive(std::make_shared<std::atomic<size_t>>(0)),
        demand(std::make_shared<std::atomic<ssize_t>>(0)),
        threads_running(std::make_shared<std::atomic<size_t>>(0)) {}
};

// Queues `job` and starts a blocking thread when the start rule asks for one.
// Returns false with an exception set when the job cannot be queued (it is
// then released) or a thread cannot be started (the job stays queued).
bool submit_blocking(BlockingPool& pool, BlockingJobPtr job);

}  // namespace velmora
