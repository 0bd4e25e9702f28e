// The `Runtime` class: constructor, properties and teardown.
#include <memory>

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/fault.h"
#include "binding/native_object.h"
#include "binding/once.h"
#include "runtime/runtime_methods.h"
#include "runtime/runtime_object.h"
#include "runtime/runtime_state.h"

namespace velmora {

namespace {

// The body of a Runtime object owns its record, which is large and whose
// queues are over-aligned: it lives on the heap.
using RuntimeBody = std::unique_ptr<RuntimeState>;

// Adds one signal number; a value that does not fit in 0 to 255 fails the conversion. Duplicates
// collapse in the set.
bool add_signal(PyObject* item, std::unordered_set<uint8_t>& out) {
  uint8_t number;
  if (!to_u8(item, "signals", &number)) return false;
  out.insert(number);
  return true;
}

// Fills `out` from bytes, a bytearray or another sequence of integers: b"\x02\x0f" and [2, 15]
// both give {2, 15}. On failure `out` may be partly filled, which is harmless because runtime_new
// then drops the whole config.
bool convert_signals(PyObject* o, std::unordered_set<uint8_t>& out) {
  auto add_bytes = [&out](const char* data, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) out.insert(static_cast<uint8_t>(data[i]));
  };
  // Bytes objects are immutable, so they can be read without the critical section the bytearray
  // needs.
  if (PyBytes_Check(o)) {
    add_bytes(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o));
    return true;
  }
  if (PyByteArray_Check(o)) {
    // Another thread may resize the bytearray: copy under its critical section.
    Py_BEGIN_CRITICAL_SECTION(o);
    add_bytes(PyByteArray_AS_STRING(o), PyByteArray_GET_SIZE(o));
    Py_END_CRITICAL_SECTION();
    // The return has to follow the end macro: leaving from inside the section would skip its
    // release.
    return true;
  }
  // A str passes PySequence_Check, so it has to be refused before that. Otherwise an empty one
  // would be taken as an empty set of signals.
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "a 'str' is not accepted as a sequence of signal numbers");
    return note_param("signals");
  }
  if (!PySequence_Check(o)) {
    sequence_abc();  // cached for the message; its failure does not matter
    PyErr_Clear();
    raise_not_instance(o, "Sequence");
    return note_param("signals");
  }
  // The size only pre-sizes the set. A sequence whose length cannot be read is still accepted, so
  // the error is cleared and the hint falls back to 0.
  Py_ssize_t hint = PySequence_Size(o);
  if (hint < 0) {
    PyErr_Clear();
    hint = 0;
  }
  out.reserve(static_cast<size_t>(hint));
  Ref iter = Ref::steal(PyObject_GetIter(o));
  if (!iter) return note_param("signals");
  while (true) {
    Ref item = Ref::steal(PyIter_Next(iter.get()));
    // PyIter_Next returns null both at the end and on an error; only the pending exception tells
    // them apart.
    if (!item) return !PyErr_Occurred() || note_param("signals");
    if (!add_signal(item.get(), out)) return false;
  }
}

// Converts all five arguments before building the record, so a bad argument never leaves a
// half-made Runtime.
PyObject* runtime_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"threads", "threads_blocking", "threads_blocking_timeout",
                                      "context", "signals"};
  PyObject* a[5];
  if (!bind_args_dict({"Runtime", names, 5, 5}, args, kwargs, a)) return nullptr;
  RuntimeConfig config;
  // The chain stops at the first failure, so the exception concerns the first bad argument in
  // parameter order.
  if (!to_usize(a[0], "threads", &config.threads) ||
      !to_usize(a[1], "threads_blocking", &config.threads_blocking) ||
      !to_u64(a[2], "threads_blocking_timeout", &config.threads_blocking_timeout) ||
      !to_bool(a[3], "context", &config.context) || !convert_signals(a[4], config.signals)) {
    return nullptr;
  }
  PyObject* self = new_native<RuntimeBody>(type, std::make_unique<RuntimeState>(std::move(config)));
  // The back pointer can only be set once the object exists. It takes no reference, since an
  // object owned by its own record would never be freed.
  if (self != nullptr) runtime_state(self).object = self;
  return self;
}

RuntimeState& st(PyObject* self) { return runtime_state(self); }

// Properties.

PyObject* get_clock(PyObject* self, void*) {
  // The full 16 bytes are converted, so a value beyond 64 bits is not cut off.
  u128 now = st(self).clock();
  return PyLong_FromUnsignedNativeBytes(&now, sizeof now, Py_ASNATIVEBYTES_NATIVE_ENDIAN);
}

PyObject* get_context(PyObject* self, void*) { return PyBool_FromLong(st(self).context); }

// Builds a new list on each read, in the set's unspecified order. The set is const after
// construction, so no lock is needed.
PyObject* get_sigset(PyObject* self, void*) {
  const auto& signals = st(self).signals;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(signals.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (uint8_t s : signals) {
    PyObject* n = PyLong_FromLong(s);
    if (n == nullptr) return nullptr;
    // The list takes over the reference to `n`. If a later number fails, dropping the list frees
    // the items stored so far; slots still null are allowed.
    PyList_SET_ITEM(list.get(), i++, n);
  }
  return list.release();
}

// Python calls a setter with a null value for `del obj.attr`; the setters below turn that into
// this error.
int no_deleter() {
  PyErr_SetString(PyExc_AttributeError, "property has no deleter");
  return -1;
}

template <std::atomic<bool> RuntimeState::*Flag>
PyObject* get_flag(PyObject* self, void*) {
  // Pairs with the release store in set_flag: a thread that sees the new value also sees what the
  // writer did before setting it.
  return PyBool_FromLong((st(self).*Flag).load(std::memory_order_acquire));
}

template <std::atomic<bool> RuntimeState::*Flag>
int set_flag(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) return no_deleter();
  bool v;
  if (!to_bool(value, "val", &v)) return -1;
  (st(self).*Flag).store(v, std::memory_order_release);
  return 0;
}

// The flag is stored before the wake. In the opposite order the loop could wake, still read the
// old value and go back to waiting. A store of False wakes it too.
int set_stopping(PyObject* self, PyObject* value, void* closure) {
  if (set_flag<&RuntimeState::stopping>(self, value, closure) < 0) return -1;
  st(self).wake_loop();
  return 0;
}

template <SwapCell<PyHolder> RuntimeState::*Slot>
PyObject* get_slot(PyObject* self, void*) {
  // The local holder keeps the object alive until the new reference is taken, even if another
  // thread replaces the slot meanwhile. An empty slot reads as None.
  Shared<PyHolder> holder = (st(self).*Slot).load();
  return Py_NewRef(holder ? holder->get() : Py_None);
}

// Each store makes a fresh holder and swaps it in whole, so readers get either the old object or
// the new one. Assigning None stores a holder of None, which reads the same as an empty slot.
template <SwapCell<PyHolder> RuntimeState::*Slot>
int set_slot(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) return no_deleter();
  (st(self).*Slot).store(Shared<PyHolder>::make(Ref::borrow(value)));
  return 0;
}

#define FLAG(name, field) \
  { name, get_flag<&RuntimeState::field>, set_flag<&RuntimeState::field>, nullptr, nullptr }
#define SLOT(name, field) \
  { name, get_slot<&RuntimeState::field>, set_slot<&RuntimeState::field>, nullptr, nullptr }

// Entries with a null setter are read-only from Python. `_stopping` is written out instead of
// using FLAG because its setter must also wake the loop.
PyGetSetDef g_getset[] = {
    {"_clock", get_clock, nullptr, nullptr, nullptr},
    {"_context", get_context, nullptr, nullptr, nullptr},
    FLAG("_closed", closed),
    {"_stopping", get_flag<&RuntimeState::stopping>, set_stopping, nullptr, nullptr},
    FLAG("_sig_listening", sig_listening),
    SLOT("_sig_wfd", sig_wfd),
    SLOT("_ssock_r", ssock_r),
    SLOT("_ssock_w", ssock_w),
    {"_sigset", get_sigset, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The flags must match the VELMORA_METHOD signature, since the casts hide any mismatch from the
// compiler. Going through `void (*)()` avoids the warning about casting between incompatible
// function types.
#define METHOD(name, fn, doc)                                              \
  {                                                                        \
    name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), \
        METH_FASTCALL | METH_KEYWORDS, doc                                 \
  }

// The text before `--` in each docstring is what Python exposes as the signature; `$self` marks
// the bound argument. The null entry ends the table.
PyMethodDef g_methods[] = {
    METHOD("_spawn_coro", runtime_spawn_coro, "_spawn_coro($self, coro)\n--\n\n"),
    METHOD("_call_soon", runtime_call_soon, "_call_soon($self, callback)\n--\n\n"),
    METHOD("_call_soon_deferred", runtime_call_soon_deferred,
           "_call_soon_deferred($self, callback)\n--\n\n"),
    METHOD("_spawn_blocking", runtime_spawn_blocking,
           "_spawn_blocking($self, f, *args, **kwargs)\n--\n\n"),
    METHOD("_sig_add", runtime_sig_add, "_sig_add($self, sig)\n--\n\n"),
    METHOD("_sig_rem", runtime_sig_rem, "_sig_rem($self, sig)\n--\n\n"),
    METHOD("_run", runtime_run, "_run($self)\n--\n\n"),
    METHOD("_metrics", runtime_metrics, "_metrics($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(runtime_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_native<RuntimeBody>)},
    {Py_tp_getset, g_getset},
    {Py_tp_methods, g_methods},
    {Py_tp_doc, const_cast<char*>("Runtime(threads, threads_blocking, threads_blocking_timeout, "
                                  "context, signals)\n--\n\n")},
    {0, nullptr},
};

// Subclasses are allowed, which is why runtime_new allocates from the `type` it is given. The
// immutable flag stops Python code from replacing attributes on the class itself.
PyType_Spec g_spec = {
    "velmora._velmora.Runtime",
    sizeof(NativeObject<RuntimeBody>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    g_slots,
};

}  // namespace

// The object's body is the unique_ptr, so this dereferences it. The reference is valid only while
// the Runtime object lives.
RuntimeState& runtime_state(PyObject* runtime) { return *native_of<RuntimeBody>(runtime); }

PyObject* runtime_type() {
  static OnceObject cell;
  return cell.get([] { return PyType_FromSpec(&g_spec); });
}

}  // namespace velmora
