// The `Result` class over a ResultStore.
#include <optional>

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/fault.h"
#include "binding/native_object.h"
#include "binding/once.h"
#include "binding/type_spec.h"
#include "events/result.h"
#include "events/result_store.h"

namespace velmora {

namespace {

// The body of a Result object is its store.
ResultStore& store_of(PyObject* o) { return native_of<ResultStore>(o); }

PyObject* alloc_result(PyTypeObject* type, size_t size) {
  // The slot array must be describable: size * pointer size may not exceed
  // the largest signed word less (pointer size - 1).
  constexpr size_t kPtr = sizeof(void*);
  if (size > (static_cast<size_t>(PY_SSIZE_T_MAX) - (kPtr - 1)) / kPtr) {
    return raise_fault("capacity overflow");
  }
  try {
    return new_native<ResultStore>(type, size);
  } catch (const std::bad_alloc&) { return PyErr_NoMemory(); }
}

PyObject* result_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"size"};
  PyObject* a[1];
  if (!bind_args_dict({"Result", names, 1, 0}, args, kwargs, a)) return nullptr;
  size_t size = 1;
  if (a[0] != nullptr && !to_usize(a[0], "size", &size)) return nullptr;
  return alloc_result(type, size);
}

// A Result takes part in the cyclic collector: a stored exception whose
// traceback reaches the Result (through the frame that fetched it) is a
// cycle that only the collector can free.
int result_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return store_of(self).traverse(visit, arg);
}

int result_clear(PyObject* self) {
  store_of(self).clear();
  return 0;
}

PyObject* py_store(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"value", "index"};
  PyObject* a[2];
  if (!bind_args({"store", names, 2, 1}, args, nargs, kwnames, a)) return nullptr;
  std::optional<size_t> index;
  if (!to_optional_usize(a[1], "index", &index)) return nullptr;
  if (!store_of(self).store(index.value_or(0), Ref::borrow(a[0]))) return nullptr;
  Py_RETURN_NONE;
}

PyObject* py_fetch(PyObject* self, PyObject*) { return store_of(self).fetch().release(); }

PyMethodDef g_methods[] = {
    {"store", as_cfunction(py_store), METH_FASTCALL | METH_KEYWORDS,
     "store($self, value, index=None)\n--\n\n"},
    {"fetch", py_fetch, METH_NOARGS, "fetch($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(result_new)},
    // Releases every slot value.
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_native<ResultStore>)},
    {Py_tp_traverse, reinterpret_cast<void*>(result_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(result_clear)},
    {Py_tp_methods, g_methods},
    {Py_tp_doc, const_cast<char*>("Result(size=1)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "velmora._velmora.Result", sizeof(NativeObject<ResultStore>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    g_slots};

}  // namespace

PyObject* result_type() {
  static OnceObject cell;
  return cell.get([] { return PyType_FromSpec(&g_spec); });
}

Ref new_result(size_t size) {
  PyObject* type = result_type();
  if (type == nullptr) return Ref();
  return Ref::steal(alloc_result(reinterpret_cast<PyTypeObject*>(type), size));
}

bool result_store(PyObject* result, size_t index, Ref value) {
  return store_of(result).store(index, std::move(value));
}

}  // namespace velmora
