// Binding of vectorcall arguments (positional plus keyword names) to the
// named parameters of a native function, with CPython's error wording.
#pragma once

#include "binding/python.h"

namespace velmora {

struct Params {
  const char* function;      // for messages, e.g. "_spawn_coro"
  const char* const* names;  // parameter names in order
  Py_ssize_t count;          // number of parameters
  Py_ssize_t required;       // the first `required` ones have no default
};

// Fills out[0..count) with borrowed references (nullptr for an omitted
// optional parameter). Returns false with TypeError set on a missing,
// duplicated or unexpected argument.
bool bind_args(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out);

// For functions without parameters.
bool bind_no_args(const char* function, Py_ssize_t nargs, PyObject* kwnames);

// bind_args for the (tuple, dict) calling convention of tp_new.
bool bind_args_dict(const Params& params, PyObject* args, PyObject* kwargs, PyObject** out);

}  // namespace velmora
