#include "runtime/io_registration.h"

#include <sys/epoll.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include "binding/fault.h"
#include "binding/os_error.h"
#include "errors/exceptions.h"
#include "io/schedule/readiness.h"
#include "module/registry.h"
#include "runtime/runtime_state.h"
#include "work/schedule.h"
#include "work/task_kinds.h"

namespace velmora {

Shared<IoState> register_io(int32_t fd) {
  RuntimeState* rt = registered_state();
  if (rt == nullptr) {
    if (PyObject* type = runtime_not_initialized_type()) PyErr_SetNone(type);
    return {};
  }
  IoRegistry& registry = rt->io_registry;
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

void close_io(IoState& io) {
  if (RuntimeState* rt = registered_state()) close_io(rt->io_registry, rt->work, io);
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
  if (taken.read_event) {
    schedule_deferred_wake(queues, new SetEventTask(std::move(taken.read_event)));
  }
  if (taken.write_event) {
    schedule_deferred_wake(queues, new SetEventTask(std::move(taken.write_event)));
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

}  // namespace velmora
