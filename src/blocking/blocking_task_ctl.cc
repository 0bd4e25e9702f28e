#include "blocking/blocking_task_ctl.h"

#include <atomic>
#include <utility>

#include "binding/args.h"
#include "binding/native_object.h"
#include "binding/once.h"
#include "binding/type_spec.h"
#include "errors/exceptions.h"

namespace velmora {

namespace {

// The body of a BlockingTaskCtl object.
struct CtlBody {
  // Held by abort() from reading `thread_ident` until its exception is
  // pending, and by the blocking thread while it forgets the call: so an
  // abort lands either inside the call or not at all. A PyMutex, since both
  // sides are attached threads and a waiter must detach.
  PyMutex lock{};
  // Python identifier of the thread running the call; 0 before it starts and
  // once it has returned.
  std::atomic<unsigned long> thread_ident{0};
  // Set under `lock` when abort() made an exception pending for the call.
  bool raised = false;
};

CtlBody* ctl_of(PyObject* o) { return &native_of<CtlBody>(o); }

PyObject* abort_method(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_no_args("abort", nargs, kwnames)) return nullptr;
  PyObject* cancelled = cancelled_error_type();
  if (cancelled == nullptr) return nullptr;
  CtlBody* ctl = ctl_of(self);
  PyMutex_Lock(&ctl->lock);
  // Relaxed: the mutex orders this read with the thread's clear.
  unsigned long ident = ctl->thread_ident.load(std::memory_order_relaxed);
  if (ident != 0 && PyThreadState_SetAsyncExc(ident, cancelled) > 0) ctl->raised = true;
  PyMutex_Unlock(&ctl->lock);
  Py_RETURN_NONE;
}

PyMethodDef g_methods[] = {
    {"abort", as_cfunction(abort_method), METH_FASTCALL | METH_KEYWORDS, "abort($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_native<CtlBody>)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

// Only _spawn_blocking makes controls.
PyType_Spec g_spec = {"velmora._velmora.BlockingTaskCtl", sizeof(NativeObject<CtlBody>), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE |
                          Py_TPFLAGS_DISALLOW_INSTANTIATION,
                      g_slots};

}  // namespace

PyObject* blocking_task_ctl_type() {
  static OnceObject cell;
  return cell.get([] { return PyType_FromSpec(&g_spec); });
}

Ref new_blocking_task_ctl() {
  auto* type = reinterpret_cast<PyTypeObject*>(blocking_task_ctl_type());
  if (type == nullptr) return Ref();
  return Ref::steal(new_native<CtlBody>(type));
}

void ctl_call_started(PyObject* ctl, unsigned long ident) {
  // Relaxed: abort() needs only the value; if it reads 0 the job is treated
  // as not started, which is what it was a moment ago.
  ctl_of(ctl)->thread_ident.store(ident, std::memory_order_relaxed);
}

void ctl_call_ended(PyObject* o) {
  CtlBody* ctl = ctl_of(o);
  PyMutex_Lock(&ctl->lock);
  // Relaxed: the mutex orders this with abort()'s read-and-raise.
  const unsigned long ident = ctl->thread_ident.exchange(0, std::memory_order_relaxed);
  const bool raised = std::exchange(ctl->raised, false);
  PyMutex_Unlock(&ctl->lock);
  // An abort may have landed after the call's last check for asynchronous
  // exceptions: it would fire in whatever Python code this thread runs next.
  // Until now this thread has run no bytecode since the call returned, so
  // dropping the pending exception here is exact. Rare, so its cost (it
  // pauses the other threads) is paid only after an abort.
  if (raised && ident != 0) PyThreadState_SetAsyncExc(ident, nullptr);
}

}  // namespace velmora
