/*
 * Builds the BlockingTaskCtl heap type from a spec whose one slot is a deallocator, and keeps it
 * in a function-local static cell so later calls get the same type object.
 */
#include "binding/once.h"
#include "binding/type_spec.h"
#include "module/class_types.h"

namespace velmora {
namespace {
struct BlockingTaskCtlObject {
  PyObject_HEAD
};
PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(free_instance)},
    {0, nullptr},
};
PyType_Spec g_spec = {"velmora._velmora.BlockingTaskCtl", sizeof(BlockingTaskCtlObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE, g_slots};
}  // namespace
PyObject* blocking_task_ctl_type() {
  static OnceObject cell;
  return cell.get([] { return PyType_FromSpec(&g_spec); });
}
}  // namespace velmora
