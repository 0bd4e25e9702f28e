// The `ScheduledIO` class: registration, arming and readiness methods.
#include "binding/args.h"
#include "binding/convert.h"
#include "binding/once.h"
#include "binding/type_spec.h"
#include "errors/exceptions.h"
#include "io/schedule/arming.h"
#include "io/schedule/consume.h"
#include "io/schedule/io_registry.h"
#include "io/schedule/scheduled_io.h"
#include "module/registry.h"
#include "runtime/runtime_state.h"

namespace velmora {

namespace {

// Unregisters `io` from the registered runtime, if there is one.
void close_registered(IoState& io) {
  // With no runtime registered this does nothing. A second close is harmless too, since close_io
  // returns as soon as it finds the entry already gone from the registry.
  if (RuntimeState* rt = registered_state()) close_io(rt->io_registry, rt->work, io);
}

// The descriptor is registered before the Python object exists, so a failure up to register_io
// leaves nothing to undo, and only a failed allocation has to unregister.
PyObject* scheduled_io_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"fd"};
  PyObject* a[1];
  if (!bind_args_dict({"ScheduledIO", names, 1, 1}, args, kwargs, a)) return nullptr;
  int32_t fd;
  if (!to_i32(a[0], "fd", &fd)) return nullptr;
  RuntimeState* rt = registered_state();
  if (rt == nullptr) {
    if (PyObject* not_initialized = runtime_not_initialized_type()) PyErr_SetNone(not_initialized);
    return nullptr;
  }
  Shared<IoState> io = register_io(rt->io_registry, fd);
  if (!io) return nullptr;
  // Passed without a move, because the failure path below still dereferences io.
  PyObject* self = new_native<ScheduledIOBody>(type, io);
  // Nothing will ever close it: unregister before giving up.
  if (self == nullptr) close_io(rt->io_registry, rt->work, *io);
  return self;
}

// Dir is a reference template argument, so each direction gets its own function with the plain
// signature the method table needs. Comparing its address with kRead's picks the Python-visible
// name.
template <const Direction& Dir>
PyObject* arm(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"timeout"};
  const char* function = &Dir == &kRead ? "_arm_r" : "_arm_w";
  PyObject* a[1];
  if (!bind_args({function, names, 1, 0}, args, nargs, kwnames, a)) return nullptr;
  std::optional<size_t> timeout;
  // Converted before arming, so a bad timeout leaves the slot and any waiter already in it
  // untouched.
  if (!to_optional_usize(a[0], "timeout", &timeout)) return nullptr;
  return arm_event(io_state_of(self), Dir, timeout);
}

template <const Direction& Dir>
PyObject* arm_cb(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"cb"};
  const char* function = &Dir == &kRead ? "_arm_r_cb" : "_arm_w_cb";
  PyObject* a[1];
  if (!bind_args({function, names, 1, 1}, args, nargs, kwnames, a)) return nullptr;
  // True means cb was not kept and will not be called for this arm, so the caller must go on by
  // itself.
  return PyBool_FromLong(arm_callback(io_state_of(self), Dir, a[0]));
}

template <const Direction& Dir>
PyObject* consume_method(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_no_args(&Dir == &kRead ? "consume_r" : "consume_w", nargs, kwnames)) return nullptr;
  // With READABLE, WRITABLE and ERROR set (19), consume_r clears mask 21, leaves 2 and returns
  // True; a second call returns False. ERROR is in both masks, so either direction's consume takes
  // it, while CLOSED is in neither and stays.
  return PyBool_FromLong(consume(io_state_of(self), Dir));
}

template <const Direction& Dir>
PyObject* clear_method(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_no_args(&Dir == &kRead ? "clear_r" : "clear_w", nargs, kwnames)) return nullptr;
  // If the last arm recorded tick 7 and an event has since moved the word to 8, the bits stay, so
  // that newer edge is not lost.
  clear(io_state_of(self), Dir);
  Py_RETURN_NONE;
}

PyObject* close_method(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_no_args("close", nargs, kwnames)) return nullptr;
  close_registered(io_state_of(self));
  Py_RETURN_NONE;
}

// These flags fix the signature to self, args, nargs and kwnames, which every function listed
// below must have.
#define METHOD(name, fn, doc) \
  { name, as_cfunction(fn), METH_FASTCALL | METH_KEYWORDS, doc }

PyMethodDef g_methods[] = {
    METHOD("_arm_r", arm<kRead>, "_arm_r($self, timeout=None)\n--\n\n"),
    METHOD("_arm_w", arm<kWrite>, "_arm_w($self, timeout=None)\n--\n\n"),
    METHOD("_arm_r_cb", arm_cb<kRead>, "_arm_r_cb($self, cb)\n--\n\n"),
    METHOD("_arm_w_cb", arm_cb<kWrite>, "_arm_w_cb($self, cb)\n--\n\n"),
    METHOD("consume_r", consume_method<kRead>, "consume_r($self)\n--\n\n"),
    METHOD("consume_w", consume_method<kWrite>, "consume_w($self)\n--\n\n"),
    METHOD("clear_r", clear_method<kRead>, "clear_r($self)\n--\n\n"),
    METHOD("clear_w", clear_method<kWrite>, "clear_w($self)\n--\n\n"),
    METHOD("close", close_method, "close($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// Deallocation drops only the object's share; the registry entry holds another, so an unclosed
// descriptor stays registered.
PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(scheduled_io_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_native<ScheduledIOBody>)},
    {Py_tp_methods, g_methods},
    {Py_tp_doc, const_cast<char*>("ScheduledIO(fd)\n--\n\n")},
    {0, nullptr},
};

// Subclassing is allowed, but new_read_wait compares the exact type and rejects subclass instances
// with a TypeError.
PyType_Spec g_spec = {"velmora._velmora.ScheduledIO", sizeof(NativeObject<ScheduledIOBody>), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE, g_slots};

}  // namespace

PyObject* scheduled_io_type() {
  static OnceObject cell;
  return cell.get([] { return PyType_FromSpec(&g_spec); });
}

}  // namespace velmora
