#include "runtime/registrations.h"

#include <sys/epoll.h>

#include <atomic>
#include <vector>

#include "io/schedule/readiness.h"
#include "runtime/io_registration.h"
#include "io/schedule/io_registry.h"

namespace velmora {

void release_closed_registrations(IoRegistry& registry) {
  std::vector<Shared<IoState>> released;
  PyMutex_Lock(&registry.release_lock);
  released.swap(registry.release_list);
  PyMutex_Unlock(&registry.release_lock);
  // Dropped here, after the lock.
}

void close_registrations_at_shutdown(IoRegistry& registry, int poll_fd) {
  std::vector<Shared<IoState>> states = registry.entries.take_all();
  for (Shared<IoState>& io : states) {
    epoll_ctl(poll_fd, EPOLL_CTL_DEL, io->fd, nullptr);  // errors concern one descriptor only
    io->readiness.fetch_or(readiness::CLOSED, std::memory_order_acq_rel);
    TakenWaiters dropped = take_waiters(*io, readiness::READ_INTEREST | readiness::WRITE_INTEREST);
  }
  registry.release_pending.store(false, std::memory_order_release);
  release_closed_registrations(registry);
}

std::vector<Shared<IoState>> kept_registrations(IoRegistry& registry) {
  std::vector<Shared<IoState>> kept;
  registry.entries.for_each([&kept](const uintptr_t&, const Shared<IoState>& io) {
    kept.push_back(io);
  });
  return kept;
}

void carry_registrations_over(IoRegistry& registry, RunQueues& queues, int poll_fd,
                              std::vector<Shared<IoState>> kept) {
  for (Shared<IoState>& io : kept) {
    // A number closed behind the registration's back may name another file
    // by now: that file is not ours to watch, and whoever opened it must be
    // able to register it. Neither case is in this poll descriptor.
    FileId now;
    const bool same_file = file_of(io->fd, &now) && now == io->file;
    // Edge-triggered: adding reports the descriptor's current readiness, so
    // nothing that happened between the runs is missed.
    if (!same_file || !add_to_poll(poll_fd, *io)) {
      close_io(registry, queues, *io, /*in_poll=*/false);
      continue;
    }
    // poll_fd is published, so a close from now on removes the descriptor
    // itself; one that took the entry out before it could see poll_fd left
    // that to us. Seq_cst, pairing with close_io's fence between its removal
    // and its poll_fd load: one of the two sides sees the other. Our share
    // in `kept` keeps the address from naming another record meanwhile.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!registry.entries.find(io->token(), [](const Shared<IoState>&) {})) {
      epoll_ctl(poll_fd, EPOLL_CTL_DEL, io->fd, nullptr);  // errors concern one descriptor only
    }
  }
}

}  // namespace velmora
