/*
 * Sorts the arguments of a call into one slot per parameter, positionals first and then keywords
 * by name, and raises TypeError when they do not fit. The tuple-and-dict form is rearranged into
 * the vectorcall layout and goes through the same checks. The slots borrow from the caller's
 * arguments, which must outlive their use.
 */
#include "binding/args.h"

#include <cstring>
#include <vector>

#include "binding/ref.h"

namespace velmora {

bool bind_args(const Params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out) {
  if (nargs > p.count) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zd argument%s (%zd given)", p.function,
                 p.count, p.count == 1 ? "" : "s", nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < p.count; ++i) out[i] = i < nargs ? args[i] : nullptr;
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const char* name = PyUnicode_AsUTF8(key);
    if (name == nullptr) return false;
    Py_ssize_t slot = -1;
    for (Py_ssize_t i = 0; i < p.count; ++i) {
      if (std::strcmp(name, p.names[i]) == 0) {
        slot = i;
        break;
      }
    }
    if (slot < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", p.function,
                   key);
      return false;
    }
    // The slot may have been filled by a positional or by an earlier keyword.
    if (out[slot] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", p.function,
                   p.names[slot]);
      return false;
    }
    // Keyword values follow the positionals: for f(1, b=2), nargs is 1 and b's value is args[1].
    out[slot] = args[nargs + k];
  }
  // Runs after both passes, since a required parameter may be given by keyword.
  for (Py_ssize_t i = 0; i < p.required; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", p.function,
                   p.names[i], i + 1);
      return false;
    }
  }
  return true;
}

// An empty kwnames tuple counts as no keywords, like null.
bool bind_no_args(const char* function, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs != 0 || (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0)) {
    PyErr_Format(PyExc_TypeError, "%s() takes no arguments", function);
    return false;
  }
  return true;
}

bool bind_args_dict(const Params& p, PyObject* args, PyObject* kwargs, PyObject** out) {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
  if (nkw == 0) return bind_args(p, &PyTuple_GET_ITEM(args, 0), nargs, nullptr, out);
  // Lay the values out as vectorcall does: positionals, then keyword values.
  std::vector<PyObject*> stack(static_cast<size_t>(nargs + nkw));
  for (Py_ssize_t i = 0; i < nargs; ++i) stack[i] = PyTuple_GET_ITEM(args, i);
  Ref names = Ref::steal(PyTuple_New(nkw));
  if (!names) return false;
  Py_ssize_t pos = 0, k = 0;
  PyObject *key, *value;
  // The stack borrows its values from kwargs, so the bound slots stay valid after the stack and
  // the names are gone.
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    PyTuple_SET_ITEM(names.get(), k, Py_NewRef(key));
    stack[nargs + k] = value;
    ++k;
  }
  return bind_args(p, stack.data(), nargs, names.get(), out);
}

}  // namespace velmora
