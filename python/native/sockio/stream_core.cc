#include "stream_core.h"

#include <sched.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "binding/ref.h"
#include "gate.h"
#include "settings.h"
#include "syscalls.h"

namespace velmora::sockio {

void raise_closed(PyObject* stream) {
  // Worded as the Python side words it, naming the type.
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(stream)));
  if (!name) return;
  Ref message = Ref::steal(PyUnicode_FromFormat("%U is closed", name.get()));
  if (!message) return;
  Ref exc = Ref::steal(PyObject_CallFunction(PyExc_OSError, "iO", EBADF, message.get()));
  if (exc) PyErr_SetRaisedException(exc.release());
}

namespace {

// True when the fast paths may serve the stream: open, of the current run,
// plain. Otherwise the Python side decides (and words the error).
bool fast_path_open(StreamCore* self) {
  if (self->closed.load(std::memory_order_acquire)) return false;
  if (load_member(&self->tls) != Py_None) return false;
  PyObject* gate = load_member(&self->read_gate);
  if (gate == nullptr || !is_gate(gate)) return false;
  // Acquire: pairs with begin_run. The same object is the same run; any
  // other stream is checked, and refused if need be, by the Python side.
  return load_member(&self->run_id) == g_settings.current_run.load(std::memory_order_acquire);
}

// Calls the Python method `name` with the arguments as received.
PyObject* delegate(PyObject* self, PyObject* name, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
  std::vector<PyObject*> stack(static_cast<size_t>(total) + 1);
  stack[0] = self;
  for (Py_ssize_t i = 0; i < total; ++i) stack[static_cast<size_t>(i) + 1] = args[i];
  return PyObject_VectorcallMethod(name, stack.data(),
                                   static_cast<size_t>(nargs + 1),
                                   kwnames);
}

// The two arguments (first, timeout=None) of recv and send_all, when given
// plainly; false when the Python side must sort them out.
bool plain_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** first,
                PyObject** timeout) {
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nargs < 1 || nargs + nkw > 2) return false;
  *first = args[0];
  *timeout = Py_None;
  if (nargs == 2) {
    *timeout = args[1];
  } else if (nkw == 1) {
    if (!PyUnicode_Check(PyTuple_GET_ITEM(kwnames, 0)) ||
        PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "timeout") != 0) {
      return false;
    }
    *timeout = args[1];
  }
  return true;
}

PyObject* stream_recv(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  PyObject* n_obj;
  PyObject* timeout;
  if (plain_args(args, nargs, kwnames, &n_obj, &timeout) && timeout == Py_None &&
      PyLong_CheckExact(n_obj) && fast_path_open(as_stream(self))) {
    const Py_ssize_t n = PyLong_AsSsize_t(n_obj);
    if (n > 0) return new_recv_op(self, n);
    if (n == -1 && PyErr_Occurred()) PyErr_Clear();
  }
  return delegate(self, g_names.recv_slow, args, nargs, kwnames);
}

PyObject* stream_send_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  StreamCore* stream = as_stream(self);
  PyObject* data;
  PyObject* timeout;
  if (!plain_args(args, nargs, kwnames, &data, &timeout) || !PyBytes_CheckExact(data) ||
      !fast_path_open(stream)) {
    return delegate(self, g_names.send_all_slow, args, nargs, kwnames);
  }
  bool idle = false;
  // Acquire: this sender's writes follow the previous sender's.
  if (!stream->sending.compare_exchange_strong(idle, true, std::memory_order_acquire)) {
    // The Python side raises the error that names the stream.
    return delegate(self, g_names.send_all_slow, args, nargs, kwnames);
  }
  const Py_ssize_t size = PyBytes_GET_SIZE(data);
  Py_ssize_t sent;
  {
    SocketCall call(stream);
    if (!call.open()) {
      stream->sending.store(false, std::memory_order_release);
      raise_closed(self);
      return nullptr;
    }
    sent = send_some(stream->fd, PyBytes_AS_STRING(data), static_cast<size_t>(size));
  }
  if (sent == size || sent == kFailed) {
    stream->sending.store(false, std::memory_order_release);
    if (sent == kFailed) return nullptr;
    return Py_NewRef(g_settings.ready);
  }
  // The rest waits for room; _send_rest owns the sending claim from here on.
  Ref offset = Ref::steal(PyLong_FromSsize_t(sent == kWouldBlock ? 0 : sent));
  if (!offset) {
    stream->sending.store(false, std::memory_order_release);
    return nullptr;
  }
  PyObject* call[4] = {self, data, offset.get(), timeout};
  PyObject* rest = PyObject_VectorcallMethod(g_names.send_rest, call,
                                             4, nullptr);
  if (rest == nullptr) stream->sending.store(false, std::memory_order_release);
  return rest;
}

// _recv_some(n, /): what _sockio.recv returns, read from this stream's
// socket while it is held open; the closed error once it is closed.
PyObject* stream_recv_some(PyObject* self, PyObject* arg) {
  const Py_ssize_t n = PyLong_AsSsize_t(arg);
  if (n == -1 && PyErr_Occurred()) return nullptr;
  if (n < 0) {
    PyErr_SetString(PyExc_ValueError, "negative buffersize in recv");
    return nullptr;
  }
  StreamCore* stream = as_stream(self);
  SocketCall call(stream);
  if (!call.open()) {
    raise_closed(self);
    return nullptr;
  }
  return recv_bytes(stream->fd, n).release();
}

// _send_some(data, /): what _sockio.send returns, sent on this stream's
// socket while it is held open; the closed error once it is closed.
PyObject* stream_send_some(PyObject* self, PyObject* data) {
  Py_buffer view;
  if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) return nullptr;
  StreamCore* stream = as_stream(self);
  Py_ssize_t sent = kFailed;
  {
    SocketCall call(stream);
    if (call.open()) {
      sent = send_some(stream->fd, static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
    } else {
      raise_closed(self);
    }
  }
  PyBuffer_Release(&view);
  if (sent == kFailed) return nullptr;
  if (sent == kWouldBlock) Py_RETURN_NONE;
  return PyLong_FromSsize_t(sent);
}

PyObject* stream_claim_send(PyObject* self, PyObject*) {
  bool idle = false;
  return PyBool_FromLong(as_stream(self)->sending.compare_exchange_strong(
      idle, true, std::memory_order_acquire));
}

PyObject* stream_release_send(PyObject* self, PyObject*) {
  as_stream(self)->sending.store(false, std::memory_order_release);
  Py_RETURN_NONE;
}

PyObject* get_closed(PyObject* self, void*) {
  return PyBool_FromLong(as_stream(self)->closed.load(std::memory_order_acquire));
}

int set_closed(PyObject* self, PyObject* value, void*) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "cannot delete _closed");
    return -1;
  }
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  StreamCore* stream = as_stream(self);
#ifdef Py_GIL_DISABLED
  // Seq_cst: see SocketCall. The calls still in progress began before the
  // stream was closed; the socket is closed only once they have ended.
  // They never block (the socket is non-blocking) nor run Python code, so
  // the wait is short; detached, as any wait.
  stream->closed.store(truth == 1, std::memory_order_seq_cst);
  if (truth == 1 && stream->calls_in_flight.load(std::memory_order_seq_cst) != 0) {
    Py_BEGIN_ALLOW_THREADS
    while (stream->calls_in_flight.load(std::memory_order_acquire) != 0) sched_yield();
    Py_END_ALLOW_THREADS
  }
#else
  stream->closed.store(truth == 1, std::memory_order_release);
#endif
  return 0;
}

PyObject* stream_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto* self = reinterpret_cast<StreamCore*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  self->fd = -1;
  self->io = Py_NewRef(Py_None);
  self->run_id = Py_NewRef(Py_None);
  self->read_gate = Py_NewRef(Py_None);
  self->tls = Py_NewRef(Py_None);
  self->sock = nullptr;
  new (&self->closed) std::atomic<bool>(false);
  new (&self->calls_in_flight) std::atomic<uint32_t>(0);
  new (&self->sending) std::atomic<bool>(false);
  self->read_wait = nullptr;
  self->read_wait_io = nullptr;
  new (&self->spare_recv) std::atomic<PyObject*>(nullptr);
  return reinterpret_cast<PyObject*>(self);
}

int stream_traverse(PyObject* obj, visitproc visit, void* arg) {
  StreamCore* self = as_stream(obj);
  Py_VISIT(Py_TYPE(obj));
  Py_VISIT(self->io);
  Py_VISIT(self->run_id);
  Py_VISIT(self->read_gate);
  Py_VISIT(self->tls);
  Py_VISIT(self->sock);
  Py_VISIT(self->read_wait);
  PyObject* spare = self->spare_recv.load(std::memory_order_relaxed);
  Py_VISIT(spare);
  return 0;
}

int stream_clear(PyObject* obj) {
  StreamCore* self = as_stream(obj);
  Py_CLEAR(self->io);
  Py_CLEAR(self->run_id);
  Py_CLEAR(self->read_gate);
  Py_CLEAR(self->tls);
  Py_CLEAR(self->sock);
  Py_CLEAR(self->read_wait);
  drop_spare_recv(self);
  return 0;
}

void stream_dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  PyObject_GC_UnTrack(obj);
  stream_clear(obj);
  type->tp_free(obj);
  Py_DECREF(type);
}

PyMemberDef g_members[] = {
    {"_fd", Py_T_INT, offsetof(StreamCore, fd), 0, nullptr},
    {"_io", Py_T_OBJECT_EX, offsetof(StreamCore, io), 0, nullptr},
    {"_run_id", Py_T_OBJECT_EX, offsetof(StreamCore, run_id), 0, nullptr},
    {"_read_gate", Py_T_OBJECT_EX, offsetof(StreamCore, read_gate), 0, nullptr},
    {"_tls", Py_T_OBJECT_EX, offsetof(StreamCore, tls), 0, nullptr},
    {"_sock", Py_T_OBJECT_EX, offsetof(StreamCore, sock), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"_closed", get_closed, set_closed, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_methods[] = {
    {"recv", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stream_recv)),
     METH_FASTCALL | METH_KEYWORDS,
     "recv($self, n, timeout=None)\n--\n\n"
     "Up to n bytes; b\"\" once the peer has closed its side."},
    {"send_all", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stream_send_all)),
     METH_FASTCALL | METH_KEYWORDS,
     "send_all($self, data, timeout=None)\n--\n\n"
     "Sends every byte of a bytes-like object (a contiguous buffer of any\n"
     "item size)."},
    {"_recv_some", stream_recv_some, METH_O,
     "_recv_some($self, n, /)\n--\n\n"
     "Up to n bytes now: b\"\" at the end of the stream, None if nothing is there yet."},
    {"_send_some", stream_send_some, METH_O,
     "_send_some($self, data, /)\n--\n\n"
     "The number of bytes of data sent now; None if none fitted."},
    {"_claim_send", stream_claim_send, METH_NOARGS,
     "_claim_send($self, /)\n--\n\nTrue when the caller may send (until _release_send())."},
    {"_release_send", stream_release_send, METH_NOARGS, "_release_send($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(stream_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(stream_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(stream_clear)},
    {Py_tp_members, g_members},
    {Py_tp_getset, g_getset},
    {Py_tp_methods, g_methods},
    {Py_tp_doc, const_cast<char*>("The native base of velmora.net.Stream.")},
    {0, nullptr},
};

PyType_Spec g_spec = {"velmora._sockio.StreamCore", sizeof(StreamCore), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, g_slots};

}  // namespace

PyTypeObject* make_stream_core_type() {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_spec));
}

}  // namespace velmora::sockio
