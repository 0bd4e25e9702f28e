/*
 * Builds the Python class Event, whose instances are a bare object header with no fields of their
 * own; event_type() creates the class on first use and hands out the same borrowed pointer
 * afterwards.
 */
#include "binding/once.h"
#include "binding/type_spec.h"
#include "module/class_types.h"

namespace velmora {
namespace {
struct EventObject {
  PyObject_HEAD
};
PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_dealloc, reinterpret_cast<void*>(free_instance)},
    {Py_tp_doc, const_cast<char*>("Event()\n--\n\n")},
    {0, nullptr},
};
PyType_Spec g_spec = {"velmora._velmora.Event", sizeof(EventObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE, g_slots};
}  // namespace
PyObject* event_type() {
  static OnceObject cell;
  return cell.get([] { return PyType_FromSpec(&g_spec); });
}
}  // namespace velmora
