#include "io/schedule/io_registry.h"

#include <sys/epoll.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "binding/fault.h"
#include "binding/os_error.h"
#include "io/schedule/readiness.h"
#include "sync/tsan_annotations.h"
#include "work/schedule.h"
#include "work/task_kinds.h"

namespace velmora {

Shared<IoState> register_io(IoRegistry& registry, int32_t fd) {
  Shared<SharedFd> poll = registry.poll_fd.load();
  if (!poll) {
    raise_fault("runtime is not running");
    return {};
  }
  FileId file;
  if (!file_of(fd, &file)) {
    raise_runtime_os_error(errno);
    return {};
  }
  Shared<IoState> io = Shared<IoState>::make(fd, file);
  const uintptr_t token = io->token();
  // Entered first, so the record is reachable (and closed at shutdown) from
  // the moment epoll can report it.
  registry.entries.insert(token, io);
  if (!add_to_poll(poll->fd(), *io)) {
    const int err = errno;
    registry.entries.remove(token);
    raise_runtime_os_error(err);
    return {};
  }
  return io;
}

bool file_of(int fd, FileId* out) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  *out = FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return true;
}

bool add_to_poll(int poll_fd, const IoState& io) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = io.token();
  // The kernel hands the state's address to the polling thread, out of the
  // race detector's sight: deliver_readiness acquires this.
  tsan_release(&io);
  return epoll_ctl(poll_fd, EPOLL_CTL_ADD, io.fd, &ev) == 0;
}

void close_io(IoRegistry& registry, RunQueues& queues, IoState& io, bool in_poll) {
  // Not waiting for readers here: the entry's share goes later, possibly on
  // the reclamation thread, and IoState copes with that.
  if (!registry.entries.remove_deferred(io.token())) return;  // closed before, or shut down
  // Seq_cst, pairing with the fence of a start-up that re-adds kept
  // registrations after publishing poll_fd: either it sees this removal and
  // takes the descriptor out itself, or the load below sees poll_fd.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (in_poll) {
    registry.poll_fd.with([&io](SharedFd* poll) {
      if (poll != nullptr) epoll_ctl(poll->fd(), EPOLL_CTL_DEL, io.fd, nullptr);  // errors ignored
    });
  }
  // Acq_rel: published before the slots are emptied, so an arm racing with
  // us either sees CLOSED or has its waiter taken below.
  io.readiness.fetch_or(readiness::CLOSED, std::memory_order_acq_rel);
  TakenWaiters taken = take_waiters(io, readiness::READ_INTEREST | readiness::WRITE_INTEREST);
  if (taken.read_wake) {
    schedule_deferred_wake(queues, new WakeArmedTask(std::move(taken.read_wake)));
  }
  if (taken.write_wake) {
    schedule_deferred_wake(queues, new WakeArmedTask(std::move(taken.write_wake)));
  }
  if (taken.read_callback) {
    schedule_deferred_wake(queues, new CallbackTask(std::move(taken.read_callback)));
  }
  if (taken.write_callback) {
    schedule_deferred_wake(queues, new CallbackTask(std::move(taken.write_callback)));
  }
  // The run loop may hold an event for this token from its current wait: it
  // keeps the record alive until its next iteration begins.
  io.acquire();
  Shared<IoState> share = Shared<IoState>::adopt(&io);
  PyMutex_Lock(&registry.release_lock);
  registry.release_list.push_back(std::move(share));
  PyMutex_Unlock(&registry.release_lock);
  registry.release_pending.store(true, std::memory_order_release);
}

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
  registry.entries.for_each(
      [&kept](const uintptr_t&, const Shared<IoState>& io) { kept.push_back(io); });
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
