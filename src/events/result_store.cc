#include "events/result_store.h"

#include <string>

#include "binding/fault.h"

namespace velmora {

ResultStore::ResultStore(size_t size) {
  slots_.reserve(size);
  for (size_t i = 0; i < size; ++i) slots_.push_back(Ref::none());
}

bool ResultStore::store(size_t index, Ref value) {
  PyMutex_Lock(&lock_);
  if (index >= slots_.size()) {
    PyMutex_Unlock(&lock_);
    std::string msg = "index out of bounds: the len is " + std::to_string(slots_.size()) +
                      " but the index is " + std::to_string(index);
    raise_fault(msg.c_str());
    return false;
  }
  std::swap(slots_[index], value);
  PyMutex_Unlock(&lock_);
  return true;  // `value` now holds the replaced object and is released here
}

Ref ResultStore::fetch() {
  // The list is built before taking the lock: allocation may run the
  // collector, whose finalizers might use this store.
  if (slots_.size() == 1) {
    PyMutex_Lock(&lock_);
    Ref v = slots_[0].clone();
    PyMutex_Unlock(&lock_);
    return v;
  }
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(slots_.size())));
  if (!list) return list;
  PyMutex_Lock(&lock_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), slots_[i].clone().release());
  }
  PyMutex_Unlock(&lock_);
  return list;
}

int ResultStore::traverse(visitproc visit, void* arg) const {
  for (const Ref& slot : slots_) Py_VISIT(slot.get());
  return 0;
}

void ResultStore::clear() {
  std::vector<Ref> old;
  old.reserve(slots_.size());
  for (size_t i = 0; i < slots_.size(); ++i) old.push_back(Ref::none());
  PyMutex_Lock(&lock_);
  slots_.swap(old);
  PyMutex_Unlock(&lock_);
}  // `old` is released here, outside the lock

}  // namespace velmora
