#include "io/schedule/consume.h"

namespace velmora {

bool consume(IoState& io, const Direction& dir) {
  // Acq_rel on success: the removal is ordered with the run loop's updates
  // (both are read-modify-writes on the same word).
  uint32_t word = io.readiness.load(std::memory_order_acquire);
  while (word & dir.interest) {
    if (io.readiness.compare_exchange_weak(word, word & ~dir.interest, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
      return true;
    }
  }
  return false;
}

void clear(IoState& io, const Direction& dir) {
  const uint8_t reported = (io.*dir.tick).load(std::memory_order_relaxed);
  uint32_t word = io.readiness.load(std::memory_order_acquire);
  // A failed exchange reloads the word: a tick advanced meanwhile stops us.
  while (readiness::tick_of(word) == reported) {
    if (io.readiness.compare_exchange_weak(word, word & ~dir.interest, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
      return;
    }
  }
}

}  // namespace velmora
