// The awaitable of StreamCore.recv: receives, and while nothing is there
// waits for readiness as the Python side does (clear the recorded
// readiness, hold the read gate, arm the direction, await the engine's
// waiter), all without a frame. It passes the waiter it awaits up to the
// task's driver unchanged, as `await waiter` in a coroutine would.
#include "binding/python.h"

#include "binding/ref.h"
#include "binding/await_protocol.h"
#include "binding/sole_reference.h"
#include "gate.h"
#include "readiness_view.h"
#include "settings.h"
#include "stream_core.h"
#include "syscalls.h"

namespace velmora::sockio {

namespace {

PyTypeObject* g_recv_op_type = nullptr;

struct RecvOp {
  PyObject_HEAD
      PyObject* stream;  // null once finished
  PyObject* waiter;      // what is awaited now, if anything
  Py_ssize_t n;
  bool holds_gate;  // armed the read direction on the gate's behalf
  // `waiter` is the stream's IoWait, yielded: the next step is its wake.
  bool direct;
};

// Drops the waiter and leaves the gate. False with an exception set when
// waking the gate's other waiters failed.
bool settle(RecvOp* op) {
  Py_CLEAR(op->waiter);
  op->direct = false;
  if (!op->holds_gate) return true;
  op->holds_gate = false;
  // (A collected stream may have lost its gate already.)
  PyObject* gate = load_member(&as_stream(op->stream)->read_gate);
  if (gate == nullptr || !is_gate(gate)) return true;
  return gate_leave(reinterpret_cast<Gate*>(gate));
}

void finish(RecvOp* op) {
  if (!settle(op)) PyErr_WriteUnraisable(op->stream);
  Py_CLEAR(op->stream);
}

// Offers the finished `op` to `stream` as its spare, for the next recv()
// to reuse (see new_recv_op); kept only while the stream has none.
void offer_spare(StreamCore* stream, RecvOp* op) {
  auto* obj = reinterpret_cast<PyObject*>(op);
  PyObject* none = nullptr;
  // Release: whoever takes the spare sees it finished (stream and waiter
  // cleared).
  if (stream->spare_recv.load(std::memory_order_relaxed) == nullptr &&
      stream->spare_recv.compare_exchange_strong(none, Py_NewRef(obj), std::memory_order_release,
                                                 std::memory_order_relaxed)) {
    return;
  }
  Py_DECREF(obj);  // not the last reference: the caller holds one
}

// Ends the receive (the caller holds a reference to `op`) and offers it.
void finish_and_offer(RecvOp* op) {
  Ref stream = Ref::borrow(op->stream);
  finish(op);
  offer_spare(as_stream(stream.get()), op);
}

// A kept StopIteration that nothing else holds and nothing was attached to
// (a handler that caught it may have given it a traceback, a context, notes
// or attributes; then it is left alone).
bool reusable(PyObject* exc) {
  if (Py_TYPE(exc) != reinterpret_cast<PyTypeObject*>(PyExc_StopIteration) ||
      !sole_reference(exc)) {
    return false;
  }
  auto* stop = reinterpret_cast<PyStopIterationObject*>(exc);
  return stop->dict == nullptr && stop->notes == nullptr && stop->traceback == nullptr &&
         stop->context == nullptr && stop->cause == nullptr && !stop->suppress_context &&
         stop->args != nullptr && PyTuple_CheckExact(stop->args) &&
         PyTuple_GET_SIZE(stop->args) == 1 && sole_reference(stop->args);
}

// Raises StopIteration(data), as every await in C reports its value. Making
// and freeing that exception was about a tenth of the instructions an echo
// server spends per message, so each thread keeps the last one it raised
// here, in its thread-state dict (cleared with the thread), and raises it
// again once the await that took its value has let go of it (on the
// free-threaded build: once no other thread holds it or is dropping it,
// see sole_reference). It then keeps the last received bytes until the
// thread's next receive: bytes, which have no finalizer and take no weak
// reference, so nothing can tell but the memory, at most one receive's
// worth per thread.
void raise_received(PyObject* data) {
  PyObject* dict = PyThreadState_GetDict();  // borrowed
  if (dict == nullptr) {
    raise_stop_iteration(data);
    return;
  }
  PyObject* kept = PyDict_GetItemWithError(dict, g_names.spare_stop);  // borrowed
  if (kept != nullptr && reusable(kept)) {
    auto* stop = reinterpret_cast<PyStopIterationObject*>(kept);
    PyObject* old_arg = PyTuple_GET_ITEM(stop->args, 0);
    PyTuple_SET_ITEM(stop->args, 0, Py_NewRef(data));
    Py_XSETREF(stop->value, Py_NewRef(data));
    Py_XDECREF(old_arg);  // bytes: frees nothing that could run code
    PyErr_SetRaisedException(Py_NewRef(kept));
    return;
  }
  if (kept == nullptr && PyErr_Occurred()) return;
  raise_stop_iteration(data);
  PyObject* fresh = PyErr_GetRaisedException();
  if (fresh == nullptr) return;
  // Replacing a kept one that was not reusable may free it (and what was
  // attached to it): done before the exception is raised again.
  if (PyDict_SetItem(dict, g_names.spare_stop, fresh) < 0) PyErr_Clear();
  PyErr_SetRaisedException(fresh);
}

// Ends the await with `value` (bytes, never None) as its result.
PyObject* return_value(RecvOp* op, Ref value) {
  finish_and_offer(op);
  raise_received(value.get());
  return nullptr;
}

PyObject* fail(RecvOp* op) {
  PyObject* raised = PyErr_GetRaisedException();
  finish_and_offer(op);
  PyErr_SetRaisedException(raised);
  return nullptr;
}

Ref call_method(PyObject* obj, PyObject* name, PyObject* arg = nullptr) {
  if (arg == nullptr) return Ref::steal(PyObject_CallMethodNoArgs(obj, name));
  return Ref::steal(PyObject_CallMethodOneArg(obj, name, arg));
}

// io._arm_r(None) and io.clear_r(): through the ScheduledIO methods taken
// at configure, without looking them up per call (the engine's ScheduledIO
// is the only kind a stream makes; anything else is looked up).
Ref arm_read(PyObject* io) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(io)) != g_settings.scheduled_io_type) {
    return call_method(io, g_names.arm_r, Py_None);
  }
  PyObject* args[2] = {io, Py_None};
  return Ref::steal(PyObject_Vectorcall(g_settings.arm_r, args, 2, nullptr));
}

bool clear_read(PyObject* io) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(io)) != g_settings.scheduled_io_type) {
    return static_cast<bool>(call_method(io, g_names.clear_r));
  }
  PyObject* args[1] = {io};
  return static_cast<bool>(Ref::steal(PyObject_Vectorcall(g_settings.clear_r, args, 1, nullptr)));
}

enum class Armed { kReady, kWaiting, kFailed };

// Arms the read direction, the gate held: kReady when readiness is recorded
// (its tick noted for the next clear), kWaiting with `op->waiter` set, or
// kFailed with an exception set. On the engine's ScheduledIO the wait is
// the stream's IoWait, made once and yielded by every wait; elsewhere a
// Waiter from _arm_r.
Armed arm(RecvOp* op, StreamCore* stream, PyObject* io, IoState* state) {
  if (state != nullptr && g_settings.new_read_wait != nullptr) {
    if (note_read_ready(*state)) return Armed::kReady;
    if (stream->read_wait == nullptr || stream->read_wait_io != io) {
      // Only the gate's holder gets here: one at a time per stream.
      PyObject* made = g_settings.new_read_wait(io);
      if (made == nullptr) return Armed::kFailed;
      Py_XSETREF(stream->read_wait, made);
      stream->read_wait_io = io;
    }
    op->waiter = Py_NewRef(stream->read_wait);
    op->direct = true;
    return Armed::kWaiting;
  }
  Ref waiter = arm_read(io);
  if (!waiter) return Armed::kFailed;
  if (waiter.get() == Py_None) return Armed::kReady;
  op->waiter = waiter.release();
  return Armed::kWaiting;
}

// Advances the awaited waiter with `value` (None: a plain resume). Returns
// what it yields (to pass up), or null: finished when no exception is set.
PyObject* advance_waiter(RecvOp* op, PyObject* value) {
  if (value == Py_None) return Py_TYPE(op->waiter)->tp_iternext(op->waiter);
  PyObject* yielded = PyObject_CallMethodOneArg(op->waiter, g_names.send, value);
  if (yielded == nullptr && PyErr_ExceptionMatches(PyExc_StopIteration)) PyErr_Clear();
  return yielded;
}

// One step of the receive, resumed with `value`.
PyObject* step(RecvOp* op, PyObject* value) {
  if (op->stream == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse an awaited recv()");
    return nullptr;
  }
  StreamCore* stream = as_stream(op->stream);
  for (;;) {
    if (op->waiter != nullptr) {
      if (!op->direct) {
        PyObject* yielded = advance_waiter(op, value);
        if (yielded != nullptr) return yielded;
        if (PyErr_Occurred()) return fail(op);
      }
      // The wait is over (a wake of the IoWait resumes with None).
      op->direct = false;
      value = Py_None;
      Py_CLEAR(op->waiter);
      if (stream->closed.load(std::memory_order_acquire)) {
        raise_closed(op->stream);
        return fail(op);
      }
      if (op->holds_gate) {
        // Woken by an edge: arm again, which answers at once while the
        // edge is recorded and records its tick, so that the clear after
        // the read that drains the socket takes effect.
        PyObject* io = load_member(&stream->io);
        const Armed again = arm(op, stream, io, io_state_or_null(io));
        if (again == Armed::kFailed) return fail(op);
        if (again == Armed::kWaiting) {
          if (op->direct) return Py_NewRef(op->waiter);
          continue;
        }
      }
      if (!settle(op)) return fail(op);
    }
    PyObject* io = load_member(&stream->io);
    IoState* state = io_state_or_null(io);
    if (state == nullptr || read_may_find(*state)) {
      Ref data;
      {
        SocketCall call(stream);
        if (!call.open()) {
          raise_closed(op->stream);
          return fail(op);
        }
        data = recv_bytes(stream->fd, op->n);
      }
      if (!data) return fail(op);
      if (data.get() != Py_None) {
        if (state != nullptr && PyBytes_GET_SIZE(data.get()) < op->n) clear_drained(*state);
        return return_value(op, std::move(data));
      }
      // Nothing there: forget the recorded readiness unless a newer edge
      // arrived since it was recorded, then wait for the next.
      if (!clear_read(io)) return fail(op);
    }
    auto* gate = reinterpret_cast<Gate*>(load_member(&stream->read_gate));
    Ref turn = gate_enter(gate);
    if (!turn) return fail(op);
    if (turn.get() != Py_None) {
      // Another task has armed: wait for its turn to end, then try again.
      Ref waiter = call_method(turn.get(), g_names.waiter, Py_None);
      if (!waiter) return fail(op);
      op->waiter = waiter.release();
      continue;
    }
    op->holds_gate = true;
    const Armed armed = arm(op, stream, io, state);
    if (armed == Armed::kFailed) return fail(op);
    if (armed == Armed::kReady) {
      // Ready already (an edge came after the clear): try again at once.
      if (!settle(op)) return fail(op);
      continue;
    }
    if (op->direct) return Py_NewRef(op->waiter);
  }
}

PyObject* op_next(PyObject* self) { return step(reinterpret_cast<RecvOp*>(self), Py_None); }

PyObject* op_send(PyObject* self, PyObject* value) {
  return step(reinterpret_cast<RecvOp*>(self), value);
}

// An exception thrown in (a cancellation, typically) ends the receive: the
// gate is left and the exception raised from here, as from the waiter.
PyObject* op_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  auto* op = reinterpret_cast<RecvOp*>(self);
  if (op->stream != nullptr) finish_and_offer(op);
  return raise_thrown(args, nargs);
}

PyObject* op_close(PyObject* self, PyObject*) {
  auto* op = reinterpret_cast<RecvOp*>(self);
  if (op->stream != nullptr) finish_and_offer(op);
  Py_RETURN_NONE;
}

PyObject* op_await(PyObject* self) { return Py_NewRef(self); }

int op_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* op = reinterpret_cast<RecvOp*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(op->stream);
  Py_VISIT(op->waiter);
  return 0;
}

int op_clear(PyObject* self) {
  auto* op = reinterpret_cast<RecvOp*>(self);
  // A receive dropped while it held the gate must leave it: the others
  // would wait for their turn for ever.
  if (op->stream != nullptr) {
    PyObject* saved = PyErr_GetRaisedException();
    finish(op);
    PyErr_SetRaisedException(saved);
  }
  Py_CLEAR(op->waiter);
  return 0;
}

void op_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  op_clear(self);
  PyObject_GC_Del(self);
  Py_DECREF(type);
}

PyMethodDef g_methods[] = {
    {"send", op_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(op_throw)),
     METH_FASTCALL, nullptr},
    {"close", op_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(op_await)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(op_next)},
    {Py_tp_traverse, reinterpret_cast<void*>(op_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(op_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(op_dealloc)},
    {Py_tp_methods, g_methods},
    {Py_tp_doc, const_cast<char*>("A receive in progress on a velmora stream.")},
    {0, nullptr},
};

PyType_Spec g_spec = {"velmora._sockio.Receive", sizeof(RecvOp), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                          Py_TPFLAGS_DISALLOW_INSTANTIATION,
                      g_slots};

}  // namespace

PyTypeObject* make_recv_op_type() {
  g_recv_op_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_spec));
  return g_recv_op_type;
}

namespace {

void start(RecvOp* op, PyObject* stream, Py_ssize_t n) {
  op->stream = Py_NewRef(stream);
  op->waiter = nullptr;
  op->n = n;
  op->holds_gate = false;
  op->direct = false;
}

}  // namespace

PyObject* new_recv_op(PyObject* stream, Py_ssize_t n) {
  // Acquire: pairs with offer_spare's release.
  PyObject* spare = as_stream(stream)->spare_recv.exchange(nullptr, std::memory_order_acquire);
  if (spare != nullptr) {
    // Ours is the last reference: nobody can await, inspect or free it any
    // more, so it may start again. (Nobody can take a new reference
    // meanwhile either: that needs one already, or a walk of the collector,
    // which stops this attached thread first.) Anyone else's reference
    // (an awaited receive kept by its caller) leaves it alone for good.
    if (Py_REFCNT(spare) == 1) {
      start(reinterpret_cast<RecvOp*>(spare), stream, n);
      return spare;
    }
    Py_DECREF(spare);
  }
  auto* op = PyObject_GC_New(RecvOp, g_recv_op_type);
  if (op == nullptr) return nullptr;
  start(op, stream, n);
  PyObject_GC_Track(op);
  return reinterpret_cast<PyObject*>(op);
}

void drop_spare_recv(StreamCore* stream) {
  Py_XDECREF(stream->spare_recv.exchange(nullptr, std::memory_order_acquire));
}

}  // namespace velmora::sockio
