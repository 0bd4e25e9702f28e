// Conversion of Python arguments to native values. Every failure keeps the
// converter's own exception and adds the note "while processing '<name>'".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "binding/python.h"

namespace velmora {

// Adds the note "while processing '<param>'" to the current exception
// (a failing add_note is ignored). Returns false for chaining.
bool note_param(const char* param);

// OverflowError("out of range integral type conversion attempted"); returns nullptr.
PyObject* raise_out_of_range();

bool to_u64(PyObject* o, const char* param, uint64_t* out);
bool to_usize(PyObject* o, const char* param, size_t* out);
bool to_optional_usize(PyObject* o, const char* param, std::optional<size_t>* out);
bool to_u8(PyObject* o, const char* param, uint8_t* out);
bool to_i32(PyObject* o, const char* param, int32_t* out);
// Accepts only a Python bool (numpy booleans through their __bool__).
bool to_bool(PyObject* o, const char* param, bool* out);

// Sets TypeError("'<type>' object is not an instance of '<expected>'").
PyObject* raise_not_instance(PyObject* o, const char* expected);
// The cached collections.abc.Sequence type (borrowed), for messages.
PyObject* sequence_abc();

}  // namespace velmora
