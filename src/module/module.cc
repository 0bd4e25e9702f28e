// Module creation: attributes, the two registry functions and the version.
#include <mutex>
#include <string>

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/once.h"
#include "binding/ref.h"
#include "blocking/blocking_task_ctl.h"
#include "errors/exceptions.h"
#include "events/event.h"
#include "events/result.h"
#include "events/waiter.h"
#include "io/schedule/io_wait.h"
#include "io/schedule/io_wait_api.h"
#include "io/schedule/scheduled_io.h"
#include "module/registry.h"
#include "runtime/runtime_object.h"

namespace velmora {

namespace {

// Describes the extension to the interpreter and fills it in: the entry points at the end hand
// over static tables whose exec slot runs module_exec on the new module object. That function
// publishes the version, the two functions, the exceptions and classes and a helper capsule,
// stopping at the first failure. get_runtime and set_runtime share the process-wide registry,
// which set_runtime can fill once and only while the GIL is off. The version string, rewritten
// from its hyphenated form to Python's short one, is built on first use and then kept.
const std::string& version_string() {
  static std::once_flag once;
  static std::string version;
  std::call_once(once, [] {
    version = "0.3.0-alpha.1";
    const std::pair<const char*, const char*> rules[] = {
        {"-alpha.", "a"}, {"-alpha", "a"}, {"-beta.", "b"},
        {"-beta", "b"},   {"-rc.", "rc"},  {"-rc", "rc"},
    };
    // Spellings with a trailing dot come before the bare ones: "0.3.0-alpha.1" matches "-alpha."
    // and becomes "0.3.0a1", while trying "-alpha" first would leave "0.3.0a.1".
    for (auto [from, to] : rules) {
      std::string out;
      // rest points into version, so the result grows in out and version is replaced only once the
      // scan has finished.
      std::string_view rest = version, needle = from;
      for (size_t at; (at = rest.find(needle)) != std::string_view::npos;) {
        out.append(rest.substr(0, at)).append(to);
        rest.remove_prefix(at + needle.size());
      }
      version = out.append(rest);
    }
  });
  return version;
}

// The registered object never dies: on the free-threaded layout it is marked
// with the interpreter's immortal reference count; elsewhere the registry keeps
// one reference that is never given back.
void make_immortal(PyObject* o) {
#ifdef Py_GIL_DISABLED
  // With UINT32_MAX in the local count, increments and decrements leave the object's counts alone,
  // so threads sharing it do not contend on them.
  o->ob_tid = 0;
  o->ob_ref_local = UINT32_MAX;
  o->ob_ref_shared = 0;
#else
  Py_INCREF(o);
#endif
}

PyObject* gil_enabled_name() {
  static OnceObject cell;
  return cell.get([] { return PyUnicode_InternFromString("_is_gil_enabled"); });
}

PyObject* sys_module() {
  static OnceObject cell;
  return cell.get([] { return PyImport_ImportModule("sys"); });
}

PyObject* get_runtime(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_no_args("get_runtime", nargs, kwnames)) return nullptr;
  PyObject* rt = registered_runtime();
  if (rt == nullptr) {
    if (PyObject* type = runtime_not_initialized_type()) PyErr_SetNone(type);
    return nullptr;
  }
  // The registry lends its pointer, but a Python-level call must return a reference its caller
  // owns.
  return Py_NewRef(rt);
}

PyObject* set_runtime(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"runtime"};
  PyObject* arg[1];
  if (!bind_args({"set_runtime", names, 1, 1}, args, nargs, kwnames, arg)) return nullptr;
  PyObject* runtime = arg[0];
  PyObject* type = runtime_type();
  if (type == nullptr) return nullptr;
  // Subclasses of Runtime pass too. The check has to precede registration because registered_state
  // later reads the object's state record without checking its type.
  if (!PyObject_TypeCheck(runtime, reinterpret_cast<PyTypeObject*>(type))) {
    raise_not_instance(runtime, "Runtime");
    note_param("runtime");
    return nullptr;
  }
  PyObject* sys = sys_module();
  PyObject* name = gil_enabled_name();
  if (sys == nullptr || name == nullptr) return nullptr;
  // Asks the running interpreter rather than the build: a free-threaded build can still run with
  // the GIL switched on, and then reports True here.
  Ref enabled = Ref::steal(PyObject_CallMethodNoArgs(sys, name));
  if (!enabled) return nullptr;
  bool gil;
  if (PyBool_Check(enabled.get())) {
    gil = enabled.get() == Py_True;
  } else if (!to_bool(enabled.get(), "_is_gil_enabled", &gil)) {
    return nullptr;
  }
  if (gil) {
    PyErr_SetString(PyExc_RuntimeError, "GIL detected");
    return nullptr;
  }
  // Comes before registration because readers may pick up the pointer the moment it is published,
  // and they use it without taking a reference.
  make_immortal(runtime);
  // The slot is filled only if it was empty, so of two racing calls one wins, and a repeated call
  // raises even when given the same object.
  if (!try_register_runtime(runtime)) {
    if (PyObject* t = runtime_already_initialized_type()) PyErr_SetNone(t);
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef g_functions[] = {
    {"get_runtime", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(get_runtime)),
     METH_FASTCALL | METH_KEYWORDS, "get_runtime()\n--\n\n"},
    {"set_runtime", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_runtime)),
     METH_FASTCALL | METH_KEYWORDS, "set_runtime(runtime)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Appends `name` to __all__ (creating the list) and sets the attribute.
bool add_attribute(PyObject* module, const char* name, PyObject* value) {
  // Lets callers pass the result of a creating call unchecked: a null value ends here, with the
  // exception that call set still pending.
  if (value == nullptr) return false;
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing __all__ is replaced by a new list; any other lookup error is passed on to the
    // importer.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  Ref key = Ref::steal(PyUnicode_FromString(name));
  if (!key || PyList_Append(all.get(), key.get()) < 0) return false;
  return PyObject_SetAttr(module, key.get(), value) == 0;
}

bool add_function(PyObject* module, PyMethodDef* def) {
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return false;
  // The function object keeps a pointer to def rather than a copy, so def must have static
  // lifetime, as the g_functions entries do. With no self given, both functions get null as their
  // first argument.
  Ref fn = Ref::steal(PyCFunction_NewEx(def, nullptr, name.get()));
  return add_attribute(module, def->ml_name, fn.get());
}

int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not an instance of 'module'",
                 Py_TYPE(module)->tp_name);
    return -1;
  }
  const std::string& version = version_string();
  Ref version_obj = Ref::steal(PyUnicode_FromStringAndSize(version.data(), version.size()));
  Ref profile = Ref::steal(PyUnicode_FromString("release"));
  // The && chain stops at the first failure, so no later call runs with an exception pending. Its
  // order is also the order of names in __all__.
  bool ok =
      add_attribute(module, "__version__", version_obj.get()) &&
      add_attribute(module, "__build_profile__", profile.get()) &&
      add_function(module, &g_functions[0]) && add_function(module, &g_functions[1]) &&
      add_attribute(module, "BlockingTaskCtl", blocking_task_ctl_type()) &&
      add_attribute(module, "CancelledError", cancelled_error_type()) &&
      add_attribute(module, "RuntimeAlreadyInitializedError", runtime_already_initialized_type()) &&
      add_attribute(module, "RuntimeNotInitializedError", runtime_not_initialized_type()) &&
      add_attribute(module, "Event", event_type()) &&
      add_attribute(module, "Waiter", waiter_type()) &&
      add_attribute(module, "Result", result_type()) &&
      add_attribute(module, "ScheduledIO", scheduled_io_type()) &&
      add_attribute(module, "Runtime", runtime_type());
  if (!ok) return -1;
  // Not in __all__: what the package's own native helpers borrow.
  Ref io_wait_api = Ref::steal(new_io_wait_capsule());
  if (!io_wait_api) return -1;
  return PyObject_SetAttrString(module, kIoWaitApiAttribute, io_wait_api.get());
}

// The GIL and ABI macros are defined further down, which works because they expand only where the
// slot tables use this one. Each brings its own trailing comma, so an empty one leaves a valid
// initializer.
#define VELMORA_COMMON_SLOTS \
  {Py_mod_exec, reinterpret_cast<void*>(module_exec)}, VELMORA_GIL_SLOT VELMORA_ABI_SLOT

#ifdef Py_mod_gil
// Without this slot, a free-threaded interpreter would turn the GIL back on when importing the
// module, and set_runtime would then refuse to register.
#define VELMORA_GIL_SLOT {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#else
#define VELMORA_GIL_SLOT
#endif

#if defined(PyABIInfo_VAR) && defined(Py_mod_abi)
PyABIInfo_VAR(g_abi_info);
#define VELMORA_ABI_SLOT {Py_mod_abi, &g_abi_info},
#else
#define VELMORA_ABI_SLOT
#endif

// Slots for the classic definition-based entry point.
PyModuleDef_Slot g_slots[] = {VELMORA_COMMON_SLOTS{0, nullptr}};

#ifdef Py_mod_name
// The export hook of newer interpreters describes the module by slots alone.
PyModuleDef_Slot g_export_slots[] = {
    {Py_mod_name, const_cast<char*>("_velmora")},
    {Py_mod_doc, const_cast<char*>("")},
    VELMORA_COMMON_SLOTS{0, nullptr},
};
#endif

// The zero is the per-module state size: what the module keeps lives in process-wide statics
// instead.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "_velmora", "", 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace velmora

// Multi-phase initialization: this returns the definition, not a module. The interpreter creates
// the module from it and runs module_exec afterwards.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__velmora() {
  return PyModuleDef_Init(&velmora::g_module);
}

#ifdef Py_mod_name
extern "C" __attribute__((visibility("default"))) PyModuleDef_Slot* PyModExport__velmora() {
  return velmora::g_export_slots;
}
#endif
