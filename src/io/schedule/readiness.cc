#include "io/schedule/readiness.h"

#include <sys/epoll.h>

#include "sync/tsan_annotations.h"

namespace velmora {

using namespace readiness;

uint32_t readiness_from_epoll(uint32_t e) {
  uint32_t r = 0;
  if (e & (EPOLLIN | EPOLLPRI)) r |= READABLE;
  if (e & EPOLLOUT) r |= WRITABLE;
  if ((e & EPOLLHUP) || ((e & EPOLLIN) && (e & EPOLLRDHUP))) r |= READ_CLOSED;
  if ((e & EPOLLHUP) || ((e & EPOLLOUT) && (e & EPOLLERR)) || e == EPOLLERR) r |= WRITE_CLOSED;
  if (e & EPOLLERR) r |= ERROR;
  return r;
}

TakenWaiters take_waiters(IoState& io, uint32_t mask) {
  TakenWaiters taken;
  PyMutex_Lock(&io.waiter_mutex);
  if (mask & READ_INTEREST) {
    taken.read_wake = std::move(io.read_wake);
    taken.read_callback = std::move(io.read_callback);
  }
  if (mask & WRITE_INTEREST) {
    taken.write_wake = std::move(io.write_wake);
    taken.write_callback = std::move(io.write_callback);
  }
  PyMutex_Unlock(&io.waiter_mutex);
  return taken;
}

TakenWaiters deliver_readiness(uintptr_t token, uint32_t events) {
  IoState& io = *reinterpret_cast<IoState*>(token);
  tsan_acquire(&io);  // pairs with add_to_poll's release
  const uint32_t bits = readiness_from_epoll(events);
  // Acq_rel: the new bits are published before the slots are taken (an arm
  // that re-checks under the mutex sees them), and the tick sequence stays
  // totally ordered with the clear_* CAS loops.
  uint32_t old = io.readiness.load(std::memory_order_acquire);
  for (;;) {
    uint32_t tick = (tick_of(old) + 1u) & 0xffu;
    uint32_t next = (old & ~TICK_MASK) | (tick << TICK_SHIFT) | bits;
    if (io.readiness.compare_exchange_weak(old, next, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
      break;
    }
  }
  return take_waiters(io, bits);
}

}  // namespace velmora
