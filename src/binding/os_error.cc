#include "binding/os_error.h"

#include <cerrno>
#include <cstring>

namespace velmora {

PyObject* raise_os_error(int err) {
  errno = err;
  return PyErr_SetFromErrno(PyExc_OSError);
}

PyObject* raise_runtime_os_error(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer (which may not be buf).
  const char* msg = strerror_r(err, buf, sizeof buf);
  return PyErr_Format(PyExc_RuntimeError, "%s (os error %d)", msg, err);
}

}  // namespace velmora
