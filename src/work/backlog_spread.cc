#include "work/backlog_spread.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include "runtime/clock.h"

namespace velmora {

// Orders. The slots and `armed_` are sequentially consistent between a worker
// (store its slot, then swap `armed_` on) and the loop (clear `armed_`, then
// read the slots): either the loop sees the new backlog and arms the timer
// for it, or the worker sees the timer disarmed and arms it itself. Claims
// are exchanges and compare-and-swaps on the slot, so a backlog is settled
// once, by whichever side swaps it to 0 first.

BacklogSpread::BacklogSpread(size_t workers, UniqueFd timer)
    : slots_(new Slot[workers]), size_(workers), timer_(std::move(timer)) {}

bool BacklogSpread::put_off(size_t i) {
  std::atomic<int64_t>& since = slots_[i].since_ns;
  // Relaxed: only this worker starts its backlog; the loop only ends it.
  if (since.load(std::memory_order_relaxed) != 0) return false;
  const int64_t now = monotonic_ns();
  since.store(now, std::memory_order_seq_cst);
  if (timer_.get() >= 0 && !armed_.exchange(true, std::memory_order_seq_cst)) {
    arm(now + kSpreadNetAfterNs);
  }
  return true;
}

bool BacklogSpread::due(size_t i) {
  std::atomic<int64_t>& since = slots_[i].since_ns;
  const int64_t start = since.load(std::memory_order_relaxed);
  if (start == 0 || monotonic_ns() - start < kSpreadAfterNs) return false;
  // The loop may have claimed it in between: then it wakes the peer.
  int64_t expected = start;
  return since.compare_exchange_strong(expected, 0, std::memory_order_relaxed);
}

size_t BacklogSpread::expired() {
  armed_.store(false, std::memory_order_seq_cst);
  if (timer_.get() >= 0) {
    uint64_t expirations;
    (void)!::read(timer_.get(), &expirations, sizeof expirations);
  }
  const int64_t now = monotonic_ns();
  size_t claimed = 0;
  int64_t earliest = 0;
  for (size_t i = 0; i < size_; ++i) {
    std::atomic<int64_t>& since = slots_[i].since_ns;
    int64_t start = since.load(std::memory_order_seq_cst);
    if (start == 0) continue;
    if (now - start >= kSpreadNetAfterNs) {
      if (since.compare_exchange_strong(start, 0, std::memory_order_relaxed)) ++claimed;
    } else if (earliest == 0 || start < earliest) {
      earliest = start;
    }
  }
  if (earliest != 0 && timer_.get() >= 0 && !armed_.exchange(true, std::memory_order_seq_cst)) {
    arm(earliest + kSpreadNetAfterNs);
  }
  return claimed;
}

void BacklogSpread::arm(int64_t deadline_ns) {
  itimerspec when{};
  when.it_value.tv_sec = deadline_ns / 1'000'000'000;
  when.it_value.tv_nsec = deadline_ns % 1'000'000'000;
  timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

}  // namespace velmora
