#include "io/schedule/io_wait.h"

#include "binding/native_object.h"
#include "binding/once.h"
#include "binding/ref.h"
#include "events/event.h"
#include "events/wait.h"
#include "io/schedule/arming.h"
#include "io/schedule/direction.h"
#include "io/schedule/io_wait_api.h"
#include "io/schedule/scheduled_io.h"
#include "runtime/runtime_state.h"

namespace velmora {

namespace {

struct IoWaitBody {
  IoWaitBody(Ref io, Ref event, const Direction& dir)
      : io(std::move(io)), event(std::move(event)), dir(dir) {}
  const Ref io;     // the ScheduledIO: keeps its IoState
  const Ref event;  // armed in the direction's slot by every wait
  const Direction& dir;
};

IoWaitBody& as_io_wait(PyObject* o) { return native_of<IoWaitBody>(o); }

PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_native<IoWaitBody>)},
    {0, nullptr},
};

PyType_Spec g_spec = {"velmora._velmora.IoWait", sizeof(NativeObject<IoWaitBody>), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
                          Py_TPFLAGS_DISALLOW_INSTANTIATION,
                      g_slots};

IoWaitApi g_api = {new_read_wait};

}  // namespace

PyObject* io_wait_type() {
  static OnceObject cell;
  return cell.get([] { return PyType_FromSpec(&g_spec); });
}

PyObject* new_read_wait(PyObject* scheduled_io) {
  PyObject* type = io_wait_type();
  if (type == nullptr) return nullptr;
  if (reinterpret_cast<PyObject*>(Py_TYPE(scheduled_io)) != scheduled_io_type()) {
    PyErr_SetString(PyExc_TypeError, "an IoWait needs a ScheduledIO");
    return nullptr;
  }
  Ref event = new_event();
  if (!event) return nullptr;
  return new_native<IoWaitBody>(reinterpret_cast<PyTypeObject*>(type),
                                Ref::borrow(scheduled_io), std::move(event), kRead);
}

void await_io_wait(RuntimeState& rt, Coroutine coro, PyObject* io_wait) {
  IoWaitBody& w = as_io_wait(io_wait);
  PyObject* event = w.event.get();
  // Whatever the last wait left behind (a set flag, or the registration of a
  // wait that was aborted) is dropped before the Event serves this one.
  event_rearm(event);
  Shared<WaitState> ws = start_wait(rt, std::move(coro), 1);
  if (!ws) return;  // aborted already, and failed
  // Registered before it is armed: from the arm on, readiness may set the
  // Event on any thread.
  event_register(event, rt, rt.object, ws, 0);
  if (arm_with_event(io_state_of(w.io.get()), w.dir, event)) event_set(event);
}

PyObject* new_io_wait_capsule() {
  return PyCapsule_New(&g_api, kIoWaitApiName, nullptr);
}

}  // namespace velmora
