// Recording readiness edges in an IoState and taking the armed waiters.
#pragma once

#include <cstdint>

#include "binding/ref.h"
#include "io/schedule/io_state.h"

namespace velmora {

struct TakenWaiters {
  Ref read_wake;
  Ref write_wake;
  Ref read_callback;
  Ref write_callback;
};

// Readiness bits for an epoll event mask.
uint32_t readiness_from_epoll(uint32_t events);

// Under the waiter mutex, empties the slots of every direction `mask` touches.
// The caller releases what it gets after the mutex is dropped.
TakenWaiters take_waiters(IoState& io, uint32_t mask);

// Merges one epoll event into the record (bits plus a tick) and takes the
// waiters of the directions it reported.
TakenWaiters deliver_readiness(uintptr_t token, uint32_t events);

}  // namespace velmora
