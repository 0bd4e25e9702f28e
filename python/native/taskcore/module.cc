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
// current_task.h, gathering.cc, names.h (interned names).
// Python.h before any system header: it sets the feature macros they read.
#include "binding/python.h"

#include "binding/ref.h"
#include "current_task.h"
#include "gathering.h"
#include "live_tasks.h"
#include "names.h"
#include "task_core.h"

namespace velmora::taskcore {

Settings g_settings;
LiveTasks g_live_tasks;

namespace {

// configure(task_class, stripes, event_type, cancelled_error): `task_class`
// is velmora.Task, whose steps the driver runs; `stripes` is the list of
// locks of the tasks' done states; `event_type` the engine's Event, which a
// task's callbacks hold for the tasks awaiting it; `cancelled_error` the
// exception of a cancelled task.
PyObject* configure(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 4 || !PyType_Check(args[0]) ||
      !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(args[0]), g_task_type) ||
      !PyList_CheckExact(args[1]) || PyList_GET_SIZE(args[1]) == 0 || !PyType_Check(args[2]) ||
      !PyExceptionClass_Check(args[3])) {
    PyErr_SetString(PyExc_TypeError,
                    "configure() needs a TaskCore subclass, a list of locks, a type and an "
                    "exception class");
    return nullptr;
  }
  auto* cls = reinterpret_cast<PyTypeObject*>(args[0]);
  if (cls->tp_as_async == nullptr) {
    PyErr_SetString(PyExc_TypeError, "configure() needs a heap subclass");
    return nullptr;
  }
  adopt_subclass(cls);
  Py_XSETREF(g_settings.stripes, Py_NewRef(args[1]));
  Py_XSETREF(g_settings.event_type, reinterpret_cast<PyTypeObject*>(Py_NewRef(args[2])));
  Py_XSETREF(g_settings.cancelled_error, Py_NewRef(args[3]));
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
  if (track) g_live_tasks.add(task);
  if (!call_method(args[2], g_names.spawn_coro, args[0])) {
    g_live_tasks.remove(task);
    return nullptr;
  }
  return Py_NewRef(args[0]);
}

PyObject* live_tasks(PyObject*, PyObject*) { return g_live_tasks.snapshot(); }

// new_started(cls, coro, track, runtime, name[, on_done]): a task of class
// `cls` for `coro`, named `name` (None: after its coroutine), with `on_done`
// as its first done callback (set before anyone else can see the task),
// started (see start()); __init__ is not run.
PyObject* new_started(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if ((nargs != 5 && nargs != 6) || !PyType_Check(args[0]) ||
      !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(args[0]), g_task_type)) {
    PyErr_SetString(PyExc_TypeError, "new_started(cls, coro, track, runtime, name[, on_done])");
    return nullptr;
  }
  auto* cls = reinterpret_cast<PyTypeObject*>(args[0]);
  Ref task = Ref::steal(cls->tp_alloc(cls, 0));
  if (!task) return nullptr;
  auto* core = as_task(task.get());
  set_defaults(core);
  Py_SETREF(core->coro, Py_NewRef(args[1]));
  Py_SETREF(core->name, Py_NewRef(args[4]));
  if (nargs == 6 && args[5] != Py_None) {
    PyObject* callbacks = PyList_New(1);
    if (callbacks == nullptr) return nullptr;
    PyList_SET_ITEM(callbacks, 0, Py_NewRef(args[5]));
    Py_SETREF(core->callbacks, callbacks);
  }
  PyObject* start_args[] = {task.get(), args[2], args[3]};
  return start(module, start_args, 3);
}

PyMethodDef g_methods[] = {
    {"configure", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(configure)),
     METH_FASTCALL, "configure(task_class, stripes, event_type, cancelled_error)"},
    {"current_task", current_task, METH_NOARGS,
     "current_task()\n--\n\nThe task running the calling coroutine, if any."},
    {"start", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(start)), METH_FASTCALL,
     "start(task, track, runtime)"},
    {"new_started", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(new_started)),
     METH_FASTCALL, "new_started(cls, coro, track, runtime, name[, on_done])"},
    {"live_tasks", live_tasks, METH_NOARGS,
     "live_tasks()\n--\n\nEvery tracked task that has started and not finished."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
  static PyTypeObject* gathering_type = nullptr;
  if (g_task_type == nullptr) {
    if (!intern_names() || make_task_type() == nullptr || make_await_type() == nullptr) return -1;
    gathering_type = make_gathering_type();
    if (gathering_type == nullptr) return -1;
  }
  if (PyModule_AddObjectRef(module, "Gathering", reinterpret_cast<PyObject*>(gathering_type)) < 0) {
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
    PyModuleDef_HEAD_INIT,
    "velmora._taskcore",
    "The native half of velmora.Task: its fields and its driver.",
    0,
    g_methods,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace velmora::taskcore

PyMODINIT_FUNC PyInit__taskcore() { return PyModuleDef_Init(&velmora::taskcore::g_module); }
