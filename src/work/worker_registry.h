// What wakers and stealers see of a running pool: the steal ends and parkers
// of the workers, which of them sleep (work/idle.h), the readiness set its
// idle workers poll, and the batches they took that wait for a peer
// (work/backlog_spread.h).
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "sync/shared.h"
#include "work/backlog_spread.h"
#include "work/idle.h"
#include "work/io_polling.h"
#include "work/local_queue.h"
#include "work/parker.h"
#include "work/task.h"

namespace velmora {

class WorkerRegistry final : public RefCounted {
 public:
  WorkerRegistry(std::vector<Stealer<Task>> stealers, std::vector<std::shared_ptr<Parker>> parkers,
                 IoPollFds io_fds = {}, UniqueFd spread_timer = {})
      : stealers(std::move(stealers)),
        parkers(std::move(parkers)),
        idle(this->parkers.size()),
        io(std::move(io_fds)),
        spread(this->parkers.size(), std::move(spread_timer)) {}

  const std::vector<Stealer<Task>> stealers;
  const std::vector<std::shared_ptr<Parker>> parkers;
  IdleWorkers idle;
  IoPolling io;
  BacklogSpread spread;

 private:
  ~WorkerRegistry() override = default;
};

// Counts live workers so that shutdown can wait for the last one.
struct LiveWorkers {
  explicit LiveWorkers(size_t n) : count(n) {}
  std::mutex mutex;
  std::condition_variable exited;
  size_t count;
  // The started threads, joined by stop_workers. Written only by
  // start_workers, before any stop.
  std::vector<pthread_t> threads;
};

}  // namespace velmora
