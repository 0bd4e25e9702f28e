// Running the kinds of work: callbacks, Event sets, timer firings and
// coroutine steps.
#include "work/task_kinds.h"

#include <string>

#include "binding/once.h"
#include "binding/repr.h"
#include "events/event.h"
#include "events/wait.h"
#include "io/schedule/io_wait.h"
#include "runtime/runtime_state.h"
#include "work/schedule.h"
#include "work/stdout_writer.h"

namespace velmora {

static_assert(sizeof(SendTask) <= kRecycledBlockSize && sizeof(ThrowTask) <= kRecycledBlockSize,
              "a step's record must fit a recycled block");

namespace {

PyObject* throw_name() {
  static OnceObject cell;
  return cell.get([] { return PyUnicode_InternFromString("throw"); });
}

// Runs with `context` entered when there is one. Context errors are not
// examined, but must not leak into the step's own outcome.
class EnteredContext {
 public:
  explicit EnteredContext(PyObject* ctx) : ctx_(ctx) {
    if (ctx_ && PyContext_Enter(ctx_) < 0) PyErr_Clear();
  }
  ~EnteredContext() {
    // No thread state: this thread is being ended during finalization (see Ref).
    if (!ctx_ || Ref::thread_being_ended()) return;
    PyObject* pending = PyErr_GetRaisedException();
    if (PyContext_Exit(ctx_) < 0) PyErr_Clear();
    PyErr_SetRaisedException(pending);
  }
  // Leaves the context early, when the step is known to have ended without
  // an exception set: nothing to keep aside (two thread-state lookups
  // fewer per step).
  void leave_clean() {
    if (ctx_ && PyContext_Exit(ctx_) < 0) PyErr_Clear();
    ctx_ = nullptr;
  }
  EnteredContext(const EnteredContext&) = delete;
  EnteredContext& operator=(const EnteredContext&) = delete;

 private:
  PyObject* ctx_;
};

void report_unhandled(const char* prefix, PyObject* coroutine) {
  std::string line = prefix + safe_repr(coroutine) + "\n";
  write_stdout_line(line);
}

// The coroutine finished: drop the link its checkpoint keeps to the last wait.
void finished(const Ref& owner) {
  if (owner) release_owner_state(owner.get());
}

// Returns the TypeError to throw into the coroutine, or an empty Ref. Only a
// refused object leaves the coroutine with the caller.
Ref handle_yield(RuntimeState& rt, Coroutine& coro, PyObject* yielded) {
  if (yielded == Py_None) {
    schedule_yielded(rt.work, new SendTask(std::move(coro), Ref::none()));
    return Ref();
  }
  // The IoWait first: its check is one type comparison, while a Waiter's
  // (which admits subclasses) walks the IoWait's bases before it says no.
  if (is_io_wait(yielded)) {  // the engine's helpers only (see io_wait.h)
    await_io_wait(rt, std::move(coro), yielded);
    return Ref();
  }
  if (is_waiter(yielded)) {
    await_waiter(rt, std::move(coro), yielded);
    return Ref();
  }
  std::string msg = "cannot await " + safe_repr(yielded) +
                    " on the velmora runtime: coroutines may only yield velmora `Waiter` "
                    "objects (a stock `asyncio.Future` yields itself and is not drivable here)";
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(msg.data(), msg.size()));
  if (!text) return Ref();
  return Ref::steal(PyObject_CallOneArg(PyExc_TypeError, text.get()));
}

void after_yield(RuntimeState& rt, Coroutine& coro, Ref yielded) {
  Ref error = handle_yield(rt, coro, yielded.get());
  if (error) {
    throw_into(rt.work, std::move(coro), std::move(error));
  } else if (PyErr_Occurred()) {
    // The refusal's TypeError could not even be built.
    PyErr_WriteUnraisable(coro.object.get());
  }
}

}  // namespace

void throw_into(RunQueues& queues, Coroutine coro, Ref exception) {
  schedule(queues, new ThrowTask(std::move(coro), std::move(exception)));
}

void CallbackTask::run(RuntimeState&) {
  Ref result = Ref::steal(PyObject_CallNoArgs(callback_.get()));
  if (!result) PyErr_WriteUnraisable(nullptr);
  delete this;
}

void SetEventTask::run(RuntimeState&) {
  event_set(event_.get());
  delete this;
}

void WakeArmedTask::run(RuntimeState&) {
  wake_armed(armed_.get());
  delete this;
}

void TimerFireTask::run(RuntimeState& rt) {
  fire(rt, *wait_, 0);
  delete this;
}

void SendTask::run(RuntimeState& rt) {
  PyObject* out = nullptr;
  PySendResult status;
  {
    EnteredContext entered(coro_.context.get());
    status = PyIter_Send(coro_.object.get(), value_.get(), &out);
    if (status != PYGEN_ERROR) entered.leave_clean();
  }
  Ref yielded = Ref::steal(out);
  switch (status) {
    case PYGEN_RETURN:
      finished(coro_.owner);
      break;
    case PYGEN_ERROR: {
      PyObject* exc = PyErr_GetRaisedException();
      report_unhandled("UNHANDLED COROUTINE ERROR ", coro_.object.get());
      PyErr_DisplayException(exc);
      Py_DECREF(exc);
      finished(coro_.owner);
      break;
    }
    case PYGEN_NEXT:
      if (yielded.get() == Py_None) {
        // The fairness yield: the same task goes behind all global work and
        // sends its value again.
        schedule_yielded(rt.work, this);
        return;
      }
      after_yield(rt, coro_, std::move(yielded));
      break;
  }
  delete this;
}

void ThrowTask::run(RuntimeState& rt) {
  Ref yielded;
  {
    // Changes made by a throw step happen in a copy and are dropped with it.
    const Ref& context = coro_.context;
    Ref copy = context ? Ref::steal(PyContext_Copy(context.get())) : Ref();
    if (context && !copy) PyErr_Clear();
    EnteredContext entered(copy.get());
    PyObject* args[] = {coro_.object.get(), exception_.get()};
    yielded = Ref::steal(PyObject_VectorcallMethod(throw_name(), args, 2, nullptr));
  }
  if (yielded) {
    after_yield(rt, coro_, std::move(yielded));
  } else if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyErr_Clear();
    finished(coro_.owner);
  } else {
    // Displayed, never "printed": printing treats SystemExit as a request
    // to end the process, which a coroutine on a worker must not make.
    PyObject* exc = PyErr_GetRaisedException();
    report_unhandled("UNHANDLED COROUTINE THROW ", coro_.object.get());
    PyErr_DisplayException(exc);
    Py_DECREF(exc);
    finished(coro_.owner);
  }
  delete this;
}

}  // namespace velmora
