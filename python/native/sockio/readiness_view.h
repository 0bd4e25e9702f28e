// A stream's view of its descriptor's recorded readiness.
//
// The engine records each descriptor's readiness edges in the IoState that
// its ScheduledIO shares (io/schedule/io_state.h). This module is built
// from the same tree in the same build, so it reads that record directly
// for what the ScheduledIO methods cannot do without a call each:
// - whether the read direction has anything recorded at all: if not, the
//   socket was drained since and no edge came, so a receive arms at once
//   instead of first making a read that would block;
// - after a read that returned less than asked (the kernel copies until
//   the receive queue is empty, so the socket is drained), clearing just
//   READABLE, under the same tick rule as clear_r, and only while no
//   hang-up or error is recorded: those stay for the next read to report
//   (an end of stream that arrived with the data must not be lost).
#pragma once

#include "binding/python.h"

#include "io/schedule/io_state.h"
#include "io/schedule/scheduled_io.h"
#include "settings.h"

namespace velmora::sockio {

// The IoState of `io`, or null when it is not the engine's ScheduledIO.
inline IoState* io_state_or_null(PyObject* io) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(io)) != g_settings.scheduled_io_type) return nullptr;
  return &io_state_of(io);
}

// Anything recorded for reading, or closed: a read may find something.
inline bool read_may_find(const IoState& io) {
  using namespace readiness;
  // Acquire: pairs with the poller's acq_rel update of the word.
  return (io.readiness.load(std::memory_order_acquire) & (READ_INTEREST | CLOSED)) != 0;
}

// What an arm of the read direction does when it finds readiness recorded:
// records the tick of the word that shows it (for the next clear) and says
// so; false when nothing is recorded (then arm for real). Saves a woken
// receive the call into the engine that would answer "ready" at once.
inline bool note_read_ready(IoState& io) {
  using namespace readiness;
  const uint32_t word = io.readiness.load(std::memory_order_acquire);
  if ((word & (READ_INTEREST | CLOSED)) == 0) return false;
  // Relaxed: only a later clear by the same receive compares it, and the
  // scheduler orders the steps of one receive.
  io.read_tick.store(tick_of(word), std::memory_order_relaxed);
  return true;
}

// Clears READABLE after a read that drained the socket (see above).
inline void clear_drained(IoState& io) {
  using namespace readiness;
  const uint8_t reported = io.read_tick.load(std::memory_order_relaxed);
  uint32_t word = io.readiness.load(std::memory_order_acquire);
  // Acq_rel, as the engine's own clears: ordered with the poller's updates
  // of the same word. A failed exchange reloads it: a newer tick, or a
  // hang-up recorded meanwhile, stops us.
  while (tick_of(word) == reported && (word & (READ_INTEREST | CLOSED)) == READABLE) {
    if (io.readiness.compare_exchange_weak(word, word & ~READABLE, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
      return;
    }
  }
}

}  // namespace velmora::sockio
