// The two directions of a registration, each naming its readiness bits, its
// two waiter slots and the tick recorded when readiness was last reported.
#pragma once

#include <atomic>
#include <cstdint>

#include "binding/ref.h"
#include "io/schedule/io_state.h"

namespace velmora {

struct Direction {
  uint32_t interest;
  Ref IoState::*wake;
  Ref IoState::*callback;
  std::atomic<uint8_t> IoState::*tick;
};

inline constexpr Direction kRead{readiness::READ_INTEREST, &IoState::read_wake,
                                 &IoState::read_callback, &IoState::read_tick};
inline constexpr Direction kWrite{readiness::WRITE_INTEREST, &IoState::write_wake,
                                  &IoState::write_callback, &IoState::write_tick};

}  // namespace velmora
