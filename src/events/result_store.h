// A fixed number of Python value slots under one lock: the body of `Result`
// and the completion store of waits on several events.
#pragma once

#include <cstddef>
#include <vector>

#include "binding/ref.h"

namespace velmora {

class ResultStore {
 public:
  explicit ResultStore(size_t size);
  ResultStore(const ResultStore&) = delete;
  ResultStore& operator=(const ResultStore&) = delete;

  size_t size() const { return slots_.size(); }
  // Puts `value` into slot `index`. Returns false, with the internal fault
  // set, when the index is out of range. The replaced value is released
  // after the lock is dropped, so its finalizer may use this store.
  bool store(size_t index, Ref value);
  // Slot 0 itself when the size is 1, otherwise a new list of every slot.
  Ref fetch();

  // For the cyclic collector. Visits without the lock: the collector runs
  // while no other thread can be inside store() or fetch() (they run
  // attached and never stop for the collector between lock and unlock).
  int traverse(visitproc visit, void* arg) const;
  // Puts None back into every slot; the old values are released after the
  // lock is dropped.
  void clear();

 private:
  PyMutex lock_{};
  std::vector<Ref> slots_;
};

}  // namespace velmora
