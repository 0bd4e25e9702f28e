// What wakers and stealers see of a running pool: the steal ends, parkers and
// idle flags of the workers, plus the sleeping/searching counters; and the
// readiness set its idle workers poll.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "sync/shared.h"
#include "work/io_polling.h"
#include "work/local_queue.h"
#include "work/parker.h"
#include "work/task.h"

namespace velmora {

class WorkerRegistry final : public RefCounted {
 public:
  WorkerRegistry(std::vector<Stealer<Task>> stealers, std::vector<std::shared_ptr<Parker>> parkers,
                 IoPollFds io_fds = {})
      : stealers(std::move(stealers)),
        parkers(std::move(parkers)),
        idle(new std::atomic<bool>[this->parkers.size()]),
        io(io_fds) {
    for (size_t i = 0; i < this->parkers.size(); ++i) idle[i].store(false);
  }

  size_t size() const { return parkers.size(); }

  const std::vector<Stealer<Task>> stealers;
  const std::vector<std::shared_ptr<Parker>> parkers;
  // True from a worker's announcement that it is about to sleep until the
  // worker withdraws it or a waker claims it (one CAS true->false each).
  const std::unique_ptr<std::atomic<bool>[]> idle;
  // Announcements not yet withdrawn or claimed.
  std::atomic<size_t> sleeping{0};
  // Workers woken by a waker that have not yet found a task or given up.
  std::atomic<size_t> searching{0};
  IoPolling io;

 private:
  ~WorkerRegistry() override = default;
};

// Counts live workers so that shutdown can wait for the last one.
struct LiveWorkers {
  explicit LiveWorkers(size_t n) : count(n) {}
  std::mutex mutex;
  std::condition_variable exited;
  size_t count;
};

}  // namespace velmora
