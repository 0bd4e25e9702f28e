// While a task is among the live tasks, the cyclic collector does not look
// at it.
//
// The live tasks hold a strong reference to every tracked task from its
// start to its end, so no cycle through such a task can be garbage before it
// ends: tracking it only made every collection traverse its fields (with
// 100,000 tasks spawned in a row, a good part of the cost of each). Objects
// it refers to stay tracked and count as referenced from outside, which is
// what they are. At its end, the task is shown to the collector again unless
// what it keeps from then on cannot lead back to it (see
// `may_close_a_cycle`): a result that is an int or a str, no exception.
//
// Tracking changes only on the thread that starts or ends the task, each of
// which holds a reference to it; the collector runs with every other thread
// stopped (free-threaded) or under the GIL.
#pragma once

#include "binding/python.h"
#include "task_core.h"

namespace velmora::taskcore {

// Whether a finished task may be part of a reference cycle: anything it
// still refers to that could refer back to it. A result that is not a
// container, or a tuple the collector has found to hold none (tuples cannot
// change), cannot; dictionaries can start holding containers later.
inline bool may_close_a_cycle(const TaskCore* task) {
  PyObject* result = task->result;
  if (result != nullptr && PyObject_IS_GC(result) &&
      !(PyTuple_CheckExact(result) && !PyObject_GC_IsTracked(result))) {
    return true;
  }
  // An exception's traceback reaches the frames that raised it.
  if (task->exception != Py_None) return true;
  // A finished native coroutine has let go of its frame; any other object
  // run as a task may refer to anything.
  if (task->coro == nullptr || !PyCoro_CheckExact(task->coro)) return true;
  if (task->name != Py_None && !PyUnicode_CheckExact(task->name)) return true;
  return task->scope != Py_None || task->cancel_hook != Py_None || task->callbacks != Py_None ||
         task->checkpoint != Py_None || task->pending != nullptr;
}

// On entering the live tasks.
inline void hide_from_collector(TaskCore* task) { PyObject_GC_UnTrack(task); }

// On leaving them (once its outcome and fields are final, when it ended).
inline void show_to_collector(TaskCore* task, bool finished) {
  PyObject* obj = as_object(task);
  if (PyObject_GC_IsTracked(obj)) return;
  if (!finished || may_close_a_cycle(task)) PyObject_GC_Track(obj);
}

}  // namespace velmora::taskcore
