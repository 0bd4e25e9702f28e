// Runtime._spawn_blocking: hands a call to the blocking pool.
#include <memory>

#include "blocking/blocking_pool.h"
#include "blocking/blocking_task_ctl.h"
#include "events/event.h"
#include "events/result.h"
#include "runtime/runtime_methods.h"
#include "runtime/runtime_object.h"
#include "runtime/runtime_state.h"

namespace velmora {

namespace {

// The callable is the first positional argument or the keyword `f` (never
// passed on); other keywords go into a new dict, absent when there are none.
bool split_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** callable, Ref* kwargs) {
  *callable = nargs > 0 ? args[0] : nullptr;
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    PyObject* value = args[nargs + k];
    if (PyUnicode_EqualToUTF8(key, "f")) {
      if (*callable != nullptr) {
        PyErr_SetString(PyExc_TypeError, "_spawn_blocking() got multiple values for argument 'f'");
        return false;
      }
      *callable = value;
      continue;
    }
    if (!*kwargs) {
      *kwargs = Ref::steal(PyDict_New());
      if (!*kwargs) return false;
    }
    if (PyDict_SetItem(kwargs->get(), key, value) < 0) return false;
  }
  if (*callable == nullptr) {
    PyErr_SetString(PyExc_TypeError, "_spawn_blocking() missing required argument 'f' (pos 1)");
    return false;
  }
  return true;
}

Ref positional_tail(PyObject* const* args, Py_ssize_t nargs) {
  const Py_ssize_t n = nargs > 1 ? nargs - 1 : 0;
  Ref tuple = Ref::steal(PyTuple_New(n));
  if (!tuple) return tuple;
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i + 1]));
  return tuple;
}

}  // namespace

VELMORA_METHOD(runtime_spawn_blocking) {
  RuntimeState& rt = runtime_state(self);
  PyObject* callable;
  Ref kwargs;
  if (!split_arguments(args, nargs, kwnames, &callable, &kwargs)) return nullptr;
  if (rt.blocking.threads_blocking == 0) {
    // No thread could ever take the job: refuse it rather than hand back an
    // event that is never set.
    PyErr_SetString(PyExc_RuntimeError,
                    "_spawn_blocking() on a runtime with threads_blocking=0: no blocking "
                    "thread can ever run the call");
    return nullptr;
  }
  Ref rest = positional_tail(args, nargs);
  if (!rest) return nullptr;
  Ref context;
  if (rt.context) {
    context = Ref::steal(PyContext_CopyCurrent());
    if (!context) return nullptr;
  }
  Ref ctl = new_blocking_task_ctl();
  if (!ctl) return nullptr;
  Ref event = new_event();
  if (!event) return nullptr;
  Ref result = new_result(2);
  if (!result) return nullptr;
  // Built before queuing, so nothing can fail once the job is in the queue
  // except starting a thread (which leaves it queued).
  Ref reply = Ref::steal(PyTuple_Pack(3, ctl.get(), event.get(), result.get()));
  if (!reply) return nullptr;
  auto job = std::make_unique<BlockingJob>(
      BlockingJob{std::move(event), std::move(result), std::move(ctl), Ref::borrow(callable),
                  std::move(rest), std::move(kwargs), std::move(context)});
  if (!submit_blocking(rt.blocking, std::move(job))) return nullptr;
  return reply.release();
}

}  // namespace velmora
