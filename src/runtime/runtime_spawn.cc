// Handing coroutines and callbacks to the workers.
#include "binding/args.h"
#include "binding/shared_refcount.h"
#include "runtime/runtime_methods.h"
#include "runtime/runtime_object.h"
#include "runtime/runtime_state.h"
#include "work/schedule.h"
#include "work/task_kinds.h"

namespace velmora {

namespace {

// Binds one required argument, given by position or as the keyword `name`. On null the exception
// is already set, so callers just return; otherwise the pointer is borrowed from the caller's
// arguments.
PyObject* single_arg(const char* function, const char* name, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames) {
  const char* const names[] = {name};
  PyObject* out[1];
  if (!bind_args({function, names, 1, 1}, args, nargs, kwnames, out)) return nullptr;
  return out[0];
}

}  // namespace

// The context is copied on the calling thread, before queuing, so the task carries the caller's
// context variables as they were at the spawn. With `context` off the Ref stays empty.
VELMORA_METHOD(runtime_spawn_coro) {
  PyObject* coro = single_arg("_spawn_coro", "coro", args, nargs, kwnames);
  if (coro == nullptr) return nullptr;
  RuntimeState& rt = runtime_state(self);
  Ref context;
  if (rt.context) {
    context = Ref::steal(PyContext_CopyCurrent());
    if (!context) return nullptr;
    // With another worker to take the step, the copy is usually dropped
    // there (see binding/shared_refcount.h).
    if (rt.threads > 1) share_refcount_of_fresh(context.get());
  }
  // The task outlives this call, so it takes the coroutine through Ref::borrow, not Ref::steal.
  // The value to send is None, the only one a coroutine that has not started accepts.
  schedule_spawned(
      rt.work, new SendTask(Coroutine{Ref::borrow(coro), std::move(context), Ref()}, Ref::none()));
  Py_RETURN_NONE;
}

// Unlike `_spawn_coro`, no context is copied here, whatever the runtime's `context` setting.
VELMORA_METHOD(runtime_call_soon) {
  PyObject* callback = single_arg("_call_soon", "callback", args, nargs, kwnames);
  if (callback == nullptr) return nullptr;
  schedule(runtime_state(self).work, new CallbackTask(Ref::borrow(callback)));
  Py_RETURN_NONE;
}

// Differs from `_call_soon` only in queuing through schedule_deferred.
VELMORA_METHOD(runtime_call_soon_deferred) {
  PyObject* callback = single_arg("_call_soon_deferred", "callback", args, nargs, kwnames);
  if (callback == nullptr) return nullptr;
  schedule_deferred(runtime_state(self).work, new CallbackTask(Ref::borrow(callback)));
  Py_RETURN_NONE;
}

}  // namespace velmora
