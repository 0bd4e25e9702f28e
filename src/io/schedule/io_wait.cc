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
#include "runtime/runtime_object.h"
#include "runtime/runtime_state.h"

namespace velmora {

namespace {

// The IoWait itself, not an Event, sits in the direction's slot while a wait
// is armed: readiness, close and shutdown hand it to wake_armed, which
// resumes the pending wait directly. That skips an Event's lock, its queue of
// registrations and the references each registration holds, which a wait
// per received message would pay three times (re-arm, register, set).
struct IoWaitBody {
  IoWaitBody(Ref io, const Direction& dir) : io(std::move(io)), dir(dir) {}
  ~IoWaitBody() {
    // Attached (tp_dealloc): a wait left here by an abort may still hold
    // the runtime.
    if (WaitState* ws = pending.exchange(nullptr, std::memory_order_acquire)) {
      Shared<WaitState>::adopt(ws);
    }
  }
  const Ref io;  // the ScheduledIO: keeps its IoState
  const Direction& dir;
  // One share of the wait in progress, or of the last one if an abort ended
  // it; nullptr once a wake took it. Exchanged only, so whoever takes the
  // pointer owns that share. Acq_rel both ways: the waker reads the record
  // the awaiting step built, and the step that replaces a leftover releases
  // it after every write made through it.
  std::atomic<WaitState*> pending{nullptr};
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
  return new_native<IoWaitBody>(reinterpret_cast<PyTypeObject*>(type),
                                Ref::borrow(scheduled_io), kRead);
}

void await_io_wait(RuntimeState& rt, Coroutine coro, PyObject* io_wait) {
  IoWaitBody& w = as_io_wait(io_wait);
  Shared<WaitState> ws = start_wait(rt, std::move(coro), 1);
  if (!ws) return;  // aborted already, and failed
  // Pending before it is armed: from the arm on, readiness may wake it on
  // any thread. A wait an abort ended (nobody woke it) is dropped here.
  Shared<WaitState> leftover =
      Shared<WaitState>::adopt(w.pending.exchange(ws.leak(), std::memory_order_acq_rel));
  if (arm_wake(io_state_of(w.io.get()), w.dir, io_wait)) wake_io_wait(io_wait);
}

void wake_io_wait(PyObject* io_wait) {
  IoWaitBody& w = as_io_wait(io_wait);
  // A wake with nothing pending (a second report for one arm, or one that
  // came after an abort took the wait over) has nobody to resume.
  WaitState* taken = w.pending.exchange(nullptr, std::memory_order_acq_rel);
  if (taken == nullptr) return;
  Shared<WaitState> ws = Shared<WaitState>::adopt(taken);
  fire(runtime_state(ws->runtime.get()), *ws, 0);
}

void wake_armed(PyObject* armed) {
  if (is_io_wait(armed)) {
    wake_io_wait(armed);
  } else {
    event_set(armed);
  }
}

PyObject* new_io_wait_capsule() {
  return PyCapsule_New(&g_api, kIoWaitApiName, nullptr);
}

}  // namespace velmora
