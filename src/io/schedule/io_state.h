// The readiness record of one registered descriptor. Its address is the epoll
// token, so the run loop reaches it without a lookup.
#pragma once

#include <atomic>
#include <cstdint>

#include "binding/ref.h"
#include "sync/shared.h"

namespace velmora {

namespace readiness {
inline constexpr uint32_t READABLE = 1;
inline constexpr uint32_t WRITABLE = 2;
inline constexpr uint32_t READ_CLOSED = 4;
inline constexpr uint32_t WRITE_CLOSED = 8;
inline constexpr uint32_t ERROR = 16;
inline constexpr uint32_t CLOSED = 32;
inline constexpr uint32_t READ_INTEREST = READABLE | READ_CLOSED | ERROR;    // 21
inline constexpr uint32_t WRITE_INTEREST = WRITABLE | WRITE_CLOSED | ERROR;  // 26
inline constexpr uint32_t TICK_SHIFT = 6;
inline constexpr uint32_t TICK_MASK = 0xffu << TICK_SHIFT;
inline uint8_t tick_of(uint32_t word) { return static_cast<uint8_t>(word >> TICK_SHIFT); }
}  // namespace readiness

// Which open file a descriptor number named when it was registered. A
// number can be closed and reused behind a registration's back; the file's
// device and inode tell the two apart.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};

class alignas(128) IoState final : public RefCounted {
 public:
  IoState(int32_t fd, FileId file) : fd(fd), file(file) {}

  uintptr_t token() const { return reinterpret_cast<uintptr_t>(this); }

  PyMutex waiter_mutex{};  // guards the four slots
  // What a wake of the direction resumes: the Event of an arm's Waiter, or
  // the engine's IoWait (see wake_armed).
  Ref read_wake;
  Ref write_wake;
  Ref read_callback;
  Ref write_callback;
  const int32_t fd;
  const FileId file;
  std::atomic<uint32_t> readiness{0};
  // Written by arming calls on any thread, read by clear_*.
  std::atomic<uint8_t> read_tick{0};
  std::atomic<uint8_t> write_tick{0};

 private:
  ~IoState() override;
};

}  // namespace velmora
