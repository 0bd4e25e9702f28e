// The live tasks: every tracked task that has started and not finished.
#pragma once

#include <cstdint>
#include <vector>

#include "task_core.h"

namespace velmora::taskcore {

// Every tracked task that has started and not finished, so that the end of
// a run can cancel what is left and all_tasks() can list them. Each holds a
// strong reference to its task. An intrusive list per shard rather than a
// dict: adding and removing a task is a few pointer writes, with no hashing
// and no table that grows with the number of live tasks. Sharded by the
// task's address, so that two workers spawning at once, or one spawning
// while another ends the tasks it spawned, rarely meet on one lock; a
// PyMutex, because its waiters detach from the interpreter.
class LiveTasks {
 public:
  static constexpr int kShards = 16;

  void add(TaskCore* task) {
    const int index = shard_of(task);
    Shard& shard = shards_[index];
    Py_INCREF(task);
    PyMutex_Lock(&shard.lock);
    task->live_shard = index;
    task->live_prev = nullptr;
    task->live_next = shard.first;
    if (shard.first != nullptr) shard.first->live_prev = task;
    shard.first = task;
    PyMutex_Unlock(&shard.lock);
  }

  // Only by the task's own finish, which runs once.
  void remove(TaskCore* task) {
    int index = task->live_shard;
    if (index < 0) return;
    Shard& shard = shards_[index];
    PyMutex_Lock(&shard.lock);
    if (task->live_prev != nullptr) {
      task->live_prev->live_next = task->live_next;
    } else {
      shard.first = task->live_next;
    }
    if (task->live_next != nullptr) task->live_next->live_prev = task->live_prev;
    task->live_prev = task->live_next = nullptr;
    task->live_shard = -1;
    PyMutex_Unlock(&shard.lock);
    Py_DECREF(task);  // not the last reference: the caller holds one
  }

  // A new list of the live tasks. The references are taken under each
  // shard's lock, the list is built after it.
  PyObject* snapshot() {
    std::vector<PyObject*> found;
    for (Shard& shard : shards_) {
      PyMutex_Lock(&shard.lock);
      for (TaskCore* task = shard.first; task != nullptr; task = task->live_next) {
        found.push_back(Py_NewRef(reinterpret_cast<PyObject*>(task)));
      }
      PyMutex_Unlock(&shard.lock);
    }
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(found.size()));
    if (list == nullptr) {
      for (PyObject* task : found) Py_DECREF(task);
      return nullptr;
    }
    for (size_t i = 0; i < found.size(); ++i) {
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), found[i]);
    }
    return list;
  }

 private:
  struct Shard {
    PyMutex lock{};
    TaskCore* first = nullptr;
  };
  Shard shards_[kShards];

  // Fibonacci hashing of the address: tasks allocated one after another
  // lie a fixed stride apart, which a plain modulus would map to few shards.
  static int shard_of(const TaskCore* task) {
    static_assert(kShards == 16, "the shift below takes four bits");
    const uint64_t spread = (reinterpret_cast<uintptr_t>(task) >> 4) * 0x9E3779B97F4A7C15ull;
    return static_cast<int>(spread >> 60);
  }
};

extern LiveTasks g_live_tasks;

}  // namespace velmora::taskcore
