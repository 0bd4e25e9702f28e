// `Result`: a fixed number of value slots shared between threads.
#pragma once

#include <cstddef>

#include "binding/ref.h"

namespace velmora {

// The `Result` class (borrowed; built once per process, nullptr with an
// exception set on failure).
PyObject* result_type();
// A new Result with `size` slots holding None; empty with an exception set
// on failure (the "capacity overflow" fault for an oversized request).
Ref new_result(size_t size);
// Result.store(value, index) on a Python Result; false with the exception
// set (the out-of-range fault) when `index` is not below its size.
bool result_store(PyObject* result, size_t index, Ref value);

}  // namespace velmora
