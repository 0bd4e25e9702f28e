// The module's classes. Each type object is built once per process from its
// method, property and slot tables, the first time it is needed. Borrowed
// references; nullptr with an exception set on failure.
#pragma once

#include "binding/python.h"

namespace velmora {

PyObject* runtime_type();
PyObject* event_type();
PyObject* waiter_type();
PyObject* result_type();
PyObject* scheduled_io_type();
PyObject* blocking_task_ctl_type();

}  // namespace velmora
