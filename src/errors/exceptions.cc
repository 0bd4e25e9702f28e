/*
 * Creates the module's exception classes on first use: each accessor has its own static cell,
 * filled through one shared helper that replaces a creation error with a fault.
 */
#include "errors/exceptions.h"

#include "binding/fault.h"
#include "binding/once.h"

namespace velmora {

static PyObject* make_exception(const char* qualified, const char* doc, PyObject* base) {
  PyObject* type = PyErr_NewExceptionWithDoc(qualified, doc, base, nullptr);
  if (type == nullptr) {
    // Python's own error is dropped first, so the caller gets the fault in its place along with
    // the null return.
    PyErr_Clear();
    raise_fault("Failed to initialize new exception type.");
  }
  return type;
}

PyObject* cancelled_error_type() {
  static OnceObject cell;
  return cell.get([] {
    // Based on BaseException, so an `except Exception` inside the aborted call does not swallow
    // the abort.
    return make_exception("_velmora.CancelledError", "CancelledError", PyExc_BaseException);
  });
}

PyObject* runtime_already_initialized_type() {
  static OnceObject cell;
  return cell.get([] {
    return make_exception("_velmora.RuntimeAlreadyInitializedError",
                          "RuntimeAlreadyInitializedError", PyExc_RuntimeError);
  });
}

PyObject* runtime_not_initialized_type() {
  static OnceObject cell;
  return cell.get([] {
    return make_exception("_velmora.RuntimeNotInitializedError", "RuntimeNotInitializedError",
                          PyExc_RuntimeError);
  });
}

}  // namespace velmora
