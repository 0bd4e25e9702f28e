// velmora._taskcore: the native half of velmora.Task.
//
// A task was a Python object plus a driver generator standing between the
// engine and the task's coroutine; making both and stepping the generator
// cost several times what the engine spends on the step itself. Here are
// the task's fields and driver (TaskCore, the base class of velmora.Task,
// whose cancellation logic stays in Python), the await of a task, the
// registry of live tasks, the current task of each thread and the countdown
// of gather(). Files: task_core.h (the record), task_type.cc (the type),
// driver.cc (stepping), finish.cc (the end), task_await.cc, live_tasks.h,
// current_task.h, gathering.cc, ready.cc, stripe_lock.cc, permits.cc (the
// counts of Semaphore and Lock), names.h (interned names), collector_hold.h
// (live tasks are not tracked by the cyclic collector), engine_spawn.cc
// (the direct call into the engine's spawn).
// Python.h before any system header: it sets the feature macros they read.
#include "binding/python.h"

#include <atomic>

#include "binding/ref.h"
#include "collector_hold.h"
#include "current_task.h"
#include "engine_spawn.h"
#include "gathering.h"
#include "live_tasks.h"
#include "names.h"
#include "permits.h"
#include "ready.h"
#include "stripe_lock.h"
#include "task_core.h"

namespace velmora::taskcore {

Settings g_settings;
LiveTasks g_live_tasks;

namespace {

// velmora.Task: the class spawn() makes.
PyTypeObject* g_spawned_class = nullptr;

// configure(task_class, stripes, event_type, cancelled_error,
// check_coroutine, current_runtime, runtime_class): `task_class` is
// velmora.Task, whose steps the driver runs; `runtime_class` the engine's
// Runtime; the others are described in Settings.
PyObject* configure(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 7 || !PyType_Check(args[0]) ||
      !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(args[0]), g_task_type) ||
      !PyList_CheckExact(args[1]) || PyList_GET_SIZE(args[1]) == 0 || !PyType_Check(args[2]) ||
      !PyExceptionClass_Check(args[3]) || !PyCallable_Check(args[4]) ||
      !PyCallable_Check(args[5]) || !PyType_Check(args[6])) {
    PyErr_SetString(PyExc_TypeError,
                    "configure() needs a TaskCore subclass, a list of locks, a type and an "
                    "exception class, two callables and the Runtime class");
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args[1]); ++i) {
    if (Py_TYPE(PyList_GET_ITEM(args[1], i)) != g_stripe_lock_type) {
      PyErr_SetString(PyExc_TypeError, "configure() needs a list of StripeLock objects");
      return nullptr;
    }
  }
  auto* cls = reinterpret_cast<PyTypeObject*>(args[0]);
  if (cls->tp_as_async == nullptr) {
    PyErr_SetString(PyExc_TypeError, "configure() needs a heap subclass");
    return nullptr;
  }
  if (!bind_engine_spawn(reinterpret_cast<PyTypeObject*>(args[6]))) return nullptr;
  adopt_subclass(cls);
  Py_XSETREF(g_spawned_class, reinterpret_cast<PyTypeObject*>(Py_NewRef(cls)));
  Py_XSETREF(g_settings.stripes, Py_NewRef(args[1]));
  Py_XSETREF(g_settings.event_type, reinterpret_cast<PyTypeObject*>(Py_NewRef(args[2])));
  Py_XSETREF(g_settings.cancelled_error, Py_NewRef(args[3]));
  Py_XSETREF(g_settings.check_coroutine, Py_NewRef(args[4]));
  Py_XSETREF(g_settings.current_runtime, Py_NewRef(args[5]));
  Py_RETURN_NONE;
}

PyObject* current_task(PyObject*, PyObject*) {
  return Py_NewRef(t_current_task != nullptr ? t_current_task : Py_None);
}

// start(task, track, runtime): marks a new task started, adds it to the live
// tasks when `track` is true and hands it to the engine of `runtime`.
PyObject* start(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3 || !PyObject_TypeCheck(args[0], g_task_type)) {
    PyErr_SetString(PyExc_TypeError, "start(task, track, runtime)");
    return nullptr;
  }
  auto* task = as_task(args[0]);
  bool track = args[1] == Py_True;
  Py_SETREF(task->driver, Py_NewRef(Py_True));
  Py_SETREF(task->home, Py_NewRef(track ? Py_True : Py_False));
  if (track) {
    g_live_tasks.add(task);
    hide_from_collector(task);
  }
  if (!engine_spawn(args[2], args[0])) {
    g_live_tasks.remove(task);
    show_to_collector(task, false);
    return nullptr;
  }
  return Py_NewRef(args[0]);
}

PyObject* live_tasks(PyObject*, PyObject*) { return g_live_tasks.snapshot(); }

// share_task_refcounts(flag): whether new tasks count their references in
// the shared count (see alloc_task); off when one worker runs every task.
PyObject* share_task_refcounts(PyObject*, PyObject* flag) {
  const int on = PyObject_IsTrue(flag);
  if (on < 0) return nullptr;
  g_share_task_refcounts.store(on != 0, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

// new_started(cls, coro, track, runtime, name[, on_done]): a task of class
// `cls` for `coro`, named `name` (None: after its coroutine), with `on_done`
// as its first done callback (set before anyone else can see the task, on
// its own: no list until a second one comes), started (see start());
// __init__ is not run.
PyObject* new_started(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if ((nargs != 5 && nargs != 6) || !PyType_Check(args[0]) ||
      !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(args[0]), g_task_type)) {
    PyErr_SetString(PyExc_TypeError, "new_started(cls, coro, track, runtime, name[, on_done])");
    return nullptr;
  }
  auto* cls = reinterpret_cast<PyTypeObject*>(args[0]);
  Ref task = Ref::steal(reinterpret_cast<PyObject*>(alloc_task(cls)));
  if (!task) return nullptr;
  auto* core = as_task(task.get());
  Py_SETREF(core->coro, Py_NewRef(args[1]));
  Py_SETREF(core->name, Py_NewRef(args[4]));
  if (nargs == 6 && args[5] != Py_None) Py_SETREF(core->callbacks, Py_NewRef(args[5]));
  PyObject* start_args[] = {task.get(), args[2], args[3]};
  return start(module, start_args, 3);
}

// The process's Runtime. Once made it stays for the life of the process, so
// the first one found is kept (acquire/release: a thread that finds it set
// sees it whole).
PyObject* runtime() {
  static std::atomic<PyObject*> cached{nullptr};
  PyObject* found = cached.load(std::memory_order_acquire);
  if (found != nullptr) return found;
  Ref made = Ref::steal(PyObject_CallNoArgs(g_settings.current_runtime));
  if (!made) return nullptr;
  PyObject* expected = nullptr;
  PyObject* kept = made.release();
  if (!cached.compare_exchange_strong(expected, kept, std::memory_order_acq_rel)) {
    Py_DECREF(kept);  // another thread kept the same runtime first
    return expected;
  }
  return kept;
}

// spawn(coro, *, name=None): velmora.spawn.
PyObject* spawn(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  PyObject* name = Py_None;
  Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, i);
    if (PyUnicode_Compare(key, g_names.name) != 0) {
      PyErr_Format(PyExc_TypeError, "spawn() got an unexpected keyword argument '%U'", key);
      return nullptr;
    }
    name = args[nargs + i];
  }
  if (nargs != 1) {
    PyErr_Format(PyExc_TypeError, "spawn() takes 1 positional argument but %zd were given", nargs);
    return nullptr;
  }
  PyObject* coro = args[0];
  if (!PyCoro_CheckExact(coro) &&
      !call_function(g_settings.check_coroutine, coro, g_names.spawn_what)) {
    return nullptr;
  }
  if (name != Py_None && !PyUnicode_Check(name)) {
    // Never started: closed, so that there is no "never awaited" warning.
    Ref closed = call_method(coro, g_names.close);
    if (!closed) return nullptr;
    Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(name)));
    if (!type_name) return nullptr;
    PyErr_Format(PyExc_TypeError, "a task's name must be a str, not %U", type_name.get());
    return nullptr;
  }
  PyObject* rt = runtime();
  if (rt == nullptr) return nullptr;
  PyObject* new_args[] = {reinterpret_cast<PyObject*>(g_spawned_class), coro, Py_True, rt, name};
  return new_started(module, new_args, 5);
}

PyMethodDef g_methods[] = {
    {"configure", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(configure)),
     METH_FASTCALL,
     "configure(task_class, stripes, event_type, cancelled_error, check_coroutine, "
     "current_runtime, runtime_class)"},
    {"spawn", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(spawn)),
     METH_FASTCALL | METH_KEYWORDS,
     "spawn(coro, *, name=None)\n--\n\nStarts `coro` as a task on the runtime and returns the "
     "Task.\n`name` shows in repr(), dump_tasks() and all_tasks()."},
    {"current_task", current_task, METH_NOARGS,
     "current_task()\n--\n\nThe task running the calling coroutine, if any."},
    {"start", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(start)), METH_FASTCALL,
     "start(task, track, runtime)"},
    {"new_started", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(new_started)),
     METH_FASTCALL, "new_started(cls, coro, track, runtime, name[, on_done])"},
    {"share_task_refcounts", share_task_refcounts, METH_O,
     "share_task_refcounts(flag)\n--\n\nWhether new tasks count their references in the count "
     "every thread shares (on unless one worker runs every task)."},
    {"live_tasks", live_tasks, METH_NOARGS,
     "live_tasks()\n--\n\nEvery tracked task that has started and not finished."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
  static PyTypeObject* gathering_type = nullptr;
  static PyTypeObject* permits_type = nullptr;
  if (g_task_type == nullptr) {
    if (!intern_names() || make_task_type() == nullptr || make_await_type() == nullptr ||
        make_stripe_lock_type() == nullptr) {
      return -1;
    }
    gathering_type = make_gathering_type();
    if (gathering_type == nullptr) return -1;
    permits_type = make_permits_type();
    if (permits_type == nullptr) return -1;
  }
  if (PyModule_AddObjectRef(module, "Permits", reinterpret_cast<PyObject*>(permits_type)) < 0) {
    return -1;
  }
  if (PyModule_AddObjectRef(module, "Gathering", reinterpret_cast<PyObject*>(gathering_type)) < 0) {
    return -1;
  }
  if (!make_ready() || PyModule_AddObjectRef(module, "READY", g_ready) < 0 ||
      PyModule_AddObjectRef(module, "READY_TRUE", g_ready_true) < 0) {
    return -1;
  }
  if (PyModule_AddObjectRef(module, "StripeLock", reinterpret_cast<PyObject*>(g_stripe_lock_type)) <
      0) {
    return -1;
  }
  return PyModule_AddObjectRef(module, "TaskCore", reinterpret_cast<PyObject*>(g_task_type));
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef g_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "velmora._taskcore",
    .m_doc = "The native half of velmora.Task: its fields and its driver.",
    .m_size = 0,
    .m_methods = g_methods,
    .m_slots = g_slots,
};

}  // namespace

}  // namespace velmora::taskcore

PyMODINIT_FUNC PyInit__taskcore() { return PyModuleDef_Init(&velmora::taskcore::g_module); }
