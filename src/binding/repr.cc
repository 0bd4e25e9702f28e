/*
 * Tries the object's repr, then its type's name, then a fixed text.
 */
#include "binding/repr.h"

#include "binding/ref.h"

namespace velmora {

std::string safe_repr(PyObject* o) {
  Ref r = Ref::steal(PyObject_Repr(o));
  if (r) {
    Py_ssize_t n;
    if (const char* s = PyUnicode_AsUTF8AndSize(r.get(), &n)) return std::string(s, n);
  }
  PyErr_WriteUnraisable(o);
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(o)));
  if (name) {
    if (const char* s = PyUnicode_AsUTF8(name.get())) {
      return std::string("<unprintable ") + s + " object>";
    }
  }
  // A failed name lookup or UTF-8 conversion must not leave its exception pending.
  PyErr_Clear();
  return "<unprintable object>";
}

}  // namespace velmora
