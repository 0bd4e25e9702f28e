/*
 * Creates the fault exception type on first use and raises it with a given message.
 */
#include "binding/fault.h"

#include "binding/once.h"

namespace velmora {

PyObject* fault_type() {
  static OnceObject cell;
  return cell.get([] {
    return PyErr_NewExceptionWithDoc(
        "velmora._velmora.InternalFault",
        "Raised when an invariant of the runtime is broken; not meant to be caught.",
        PyExc_BaseException, nullptr);
  });
}

PyObject* raise_fault(const char* message) {
  PyObject* type = fault_type();
  // If creating the type failed, that error stays set instead.
  if (type != nullptr) PyErr_SetString(type, message);
  return nullptr;
}

}  // namespace velmora
