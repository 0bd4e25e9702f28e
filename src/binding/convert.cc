/*
 * Turns Python arguments into native integers and booleans. Integers go through __index__, then a
 * C conversion, then a range check where the target is narrower. A failing step leaves its
 * exception set and returns through note_param, which adds the parameter's name. The output is
 * written only on success.
 */
#include "binding/convert.h"

#include <climits>
#include <cstring>

#include "binding/once.h"
#include "binding/ref.h"

namespace velmora {

// The exception is taken off the thread while add_note runs, because Python code should not be
// called with one pending, and is put back afterwards.
bool note_param(const char* param) {
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  if (!exc) return false;
  {
    Ref note = Ref::steal(PyUnicode_FromFormat("while processing '%s'", param));
    Ref added =
        note ? Ref::steal(PyObject_CallMethod(exc.get(), "add_note", "O", note.get())) : Ref();
    // Drops only the error of the failed note; the original exception is still held in exc.
    if (!added) PyErr_Clear();
  }
  PyErr_SetRaisedException(exc.release());
  return false;
}

PyObject* raise_out_of_range() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return nullptr;
}

bool to_u64(PyObject* o, const char* param, uint64_t* out) {
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return note_param(param);
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The error marker equals 2**64 - 1, a valid input, so only a pending exception tells failure
  // from that value.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return note_param(param);
  *out = v;
  return true;
}

bool to_usize(PyObject* o, const char* param, size_t* out) {
  uint64_t v = 0;
  if (!to_u64(o, param, &v)) return false;
  // Can be true only where size_t is narrower than 64 bits.
  if (v > SIZE_MAX) {
    raise_out_of_range();
    return note_param(param);
  }
  *out = static_cast<size_t>(v);
  return true;
}

bool to_optional_usize(PyObject* o, const char* param, std::optional<size_t>* out) {
  // Null is an omitted argument as bind_args leaves it; it and None both mean no value.
  if (o == nullptr || o == Py_None) {
    out->reset();
    return true;
  }
  size_t v = 0;
  if (!to_usize(o, param, &v)) return false;
  *out = v;
  return true;
}

static bool to_signed(PyObject* o, const char* param, long long lo, long long hi, long long* out) {
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) return note_param(param);
  long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) return note_param(param);
  // For to_u8 the bounds are 0 and 255, so 256 and a genuine -1 both end here with OverflowError.
  if (v < lo || v > hi) {
    raise_out_of_range();
    return note_param(param);
  }
  *out = v;
  return true;
}

bool to_u8(PyObject* o, const char* param, uint8_t* out) {
  long long v = 0;
  if (!to_signed(o, param, 0, UINT8_MAX, &v)) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}

bool to_i32(PyObject* o, const char* param, int32_t* out) {
  long long v = 0;
  if (!to_signed(o, param, INT32_MIN, INT32_MAX, &v)) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Compares type names, so numpy need not be imported; both spellings of its boolean type are
// accepted.
static bool is_numpy_bool(PyObject* o) {
  const char* name = Py_TYPE(o)->tp_name;
  return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

bool to_bool(PyObject* o, const char* param, bool* out) {
  if (PyBool_Check(o)) {
    *out = o == Py_True;
    return true;
  }
  if (is_numpy_bool(o)) {
    int r = PyObject_IsTrue(o);
    if (r < 0) return note_param(param);
    *out = r != 0;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'bool'",
               Py_TYPE(o)->tp_name);
  return note_param(param);
}

PyObject* raise_not_instance(PyObject* o, const char* expected) {
  PyErr_Format(PyExc_TypeError, "'%.200s' object is not an instance of '%s'", Py_TYPE(o)->tp_name,
               expected);
  return nullptr;
}

PyObject* sequence_abc() {
  static OnceObject cell;
  return cell.get([] {
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    // A failure is not cached: the cell stays empty and the next call tries the import again.
    if (!abc) return static_cast<PyObject*>(nullptr);
    return PyObject_GetAttrString(abc.get(), "Sequence");
  });
}

}  // namespace velmora
