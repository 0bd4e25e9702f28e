// Growth of a liburcu hash table by the threads that insert into it.
//
// liburcu can resize its tables itself, but only from a process-long worker
// thread that the first auto-resizing table starts: constructing a Runtime
// would start a thread long before any `_run`. Instead the entries are
// counted approximately, in per-CPU counters committed in batches (so
// inserting bumps no shared count), and the insert that finds the table
// loaded past its threshold doubles it in place.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct cds_lfht;

namespace velmora {

class TableGrowth {
 public:
  // `buckets` is the table's initial size, a power of two.
  explicit TableGrowth(unsigned long buckets) : buckets_(buckets) {}
  TableGrowth(const TableGrowth&) = delete;
  TableGrowth& operator=(const TableGrowth&) = delete;

  // One new entry is in `table`; grows it when it is loaded past the
  // threshold. Never inside a read-side section.
  void added(cds_lfht* table);
  // Entries have left the table.
  void removed(size_t n = 1);

  // The table's current size in buckets.
  unsigned long buckets() const { return buckets_.load(std::memory_order_relaxed); }

 private:
  // Average chain length at which the table grows to one bucket per entry.
  static constexpr int64_t kLoad = 4;
  // Counter updates committed to `entries_` at once: the count lags by at
  // most kCounters * kBatch, a few chains' worth at the smallest table.
  static constexpr uint32_t kBatch = 32;
  static constexpr unsigned kCounters = 16;

  struct alignas(64) Counter {
    std::atomic<uint32_t> added{0};
    std::atomic<uint32_t> removed{0};
  };

  Counter& counter();
  void grow(cds_lfht* table, int64_t entries);

  Counter counters_[kCounters];
  std::atomic<int64_t> entries_{0};  // committed batches
  std::atomic<unsigned long> buckets_;
  std::atomic<bool> growing_{false};
};

}  // namespace velmora
