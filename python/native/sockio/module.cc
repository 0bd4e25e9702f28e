// velmora._sockio: the socket side of velmora.net streams.
//
// recv and send on non-blocking sockets that keep the interpreter across
// the system call and answer "would block" with None (syscalls.h), the Gate
// that lets several tasks wait for one direction of a descriptor, and
// StreamCore, the native base of velmora.net.Stream whose recv and send_all
// serve the common case without a Python frame.
// Python.h before any system header: it sets the feature macros they read.
#include "binding/python.h"

#include <cerrno>

#include "binding/ref.h"
#include "gate.h"
#include "io/schedule/io_wait_api.h"
#include "settings.h"
#include "stream_core.h"
#include "syscalls.h"

namespace velmora::sockio {

Settings g_settings;
Names g_names;

namespace {

bool check_arity(const char* name, Py_ssize_t nargs, Py_ssize_t expected) {
  if (nargs == expected) return true;
  PyErr_Format(PyExc_TypeError, "%s expected %zd arguments, got %zd", name, expected, nargs);
  return false;
}

// Returns false with an exception set when `fd` is not a usable number.
bool to_fd(PyObject* obj, int* fd) {
  int v = PyLong_AsInt(obj);
  if (v == -1 && PyErr_Occurred()) return false;
  if (v < 0) {
    errno = EBADF;
    PyErr_SetFromErrno(PyExc_OSError);
    return false;
  }
  *fd = v;
  return true;
}

// A simple buffer of an object, released when the view goes.
class BufferView {
 public:
  BufferView() = default;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() { release(); }

  bool get(PyObject* obj) {
    held_ = PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE) == 0;
    return held_;
  }
  const char* data() const { return static_cast<const char*>(view_.buf); }
  size_t size() const { return static_cast<size_t>(view_.len); }
  void release() {
    if (held_) PyBuffer_Release(&view_);
    held_ = false;
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// recv(fd, n, /): up to n bytes; b"" at end of stream; None if nothing is
// there yet.
PyObject* sockio_recv(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!check_arity("recv", nargs, 2)) return nullptr;
  int fd;
  if (!to_fd(args[0], &fd)) return nullptr;
  Py_ssize_t n = PyLong_AsSsize_t(args[1]);
  if (n == -1 && PyErr_Occurred()) return nullptr;
  if (n < 0) {
    PyErr_SetString(PyExc_ValueError, "negative buffersize in recv");
    return nullptr;
  }
  return recv_bytes(fd, n).release();
}

// send(fd, data, /): the number of bytes sent; None if none fitted.
PyObject* sockio_send(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!check_arity("send", nargs, 2)) return nullptr;
  int fd;
  if (!to_fd(args[0], &fd)) return nullptr;
  BufferView view;
  if (!view.get(args[1])) return nullptr;
  const Py_ssize_t sent = send_some(fd, view.data(), view.size());
  view.release();
  if (sent == kFailed) return nullptr;
  if (sent == kWouldBlock) Py_RETURN_NONE;
  return PyLong_FromSsize_t(sent);
}

// configure(event_type, scheduled_io_type, ready, /): what the fast paths
// use.
PyObject* sockio_configure(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!check_arity("configure", nargs, 3)) return nullptr;
  if (!PyType_Check(args[0]) || !PyType_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "configure: event_type and scheduled_io_type are types");
    return nullptr;
  }
  // Set once, at the import of velmora.net, before any stream exists.
  Py_XSETREF(g_settings.event_type, Py_NewRef(args[0]));
  Py_XSETREF(g_settings.scheduled_io_type, Py_NewRef(args[1]));
  Py_XSETREF(g_settings.ready, Py_NewRef(args[2]));
  Ref arm_r = Ref::steal(PyObject_GetAttr(args[1], g_names.arm_r));
  Ref clear_r = Ref::steal(PyObject_GetAttr(args[1], g_names.clear_r));
  if (!arm_r || !clear_r) return nullptr;
  Py_XSETREF(g_settings.arm_r, arm_r.release());
  Py_XSETREF(g_settings.clear_r, clear_r.release());
  auto* api = static_cast<IoWaitApi*>(PyCapsule_Import(kIoWaitApiName, 0));
  if (api == nullptr) return nullptr;
  g_settings.new_read_wait = api->new_read_wait;
  Py_RETURN_NONE;
}

// begin_run(run_id, /): the run id of the velmora.run() starting now.
PyObject* sockio_begin_run(PyObject*, PyObject* run_id) {
  // Release: a stream that sees the new id sees the run's set-up before it.
  // The old id is dropped only here: readers compare addresses, never
  // look inside.
  Py_XDECREF(g_settings.current_run.exchange(Py_NewRef(run_id), std::memory_order_acq_rel));
  Py_RETURN_NONE;
}

PyMethodDef g_methods[] = {
    {"recv", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sockio_recv)),
     METH_FASTCALL,
     "recv($module, fd, n, /)\n--\n\n"
     "Up to n bytes from the non-blocking socket fd; b'' at end of stream,\n"
     "None when nothing is there yet."},
    {"send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sockio_send)),
     METH_FASTCALL,
     "send($module, fd, data, /)\n--\n\n"
     "Sends what fits of data on the non-blocking socket fd: the number of\n"
     "bytes sent, or None when nothing fitted."},
    {"configure", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sockio_configure)),
     METH_FASTCALL,
     "configure($module, event_type, scheduled_io_type, ready, /)\n--\n\n"
     "Hands over the engine's Event and ScheduledIO types and a done awaitable."},
    {"begin_run", sockio_begin_run, METH_O,
     "begin_run($module, run_id, /)\n--\n\n"
     "Names the velmora.run() starting now (its velmora._runtime.run_id)."},
    {nullptr, nullptr, 0, nullptr},
};

bool intern_names() {
  struct Entry {
    PyObject** slot;
    const char* text;
  };
  const Entry entries[] = {
      {&g_names.clear_r, "clear_r"},
      {&g_names.arm_r, "_arm_r"},
      {&g_names.waiter, "waiter"},
      {&g_names.set, "set"},
      {&g_names.send, "send"},
      {&g_names.throw_, "throw"},
      {&g_names.recv_slow, "_recv_slow"},
      {&g_names.send_all_slow, "_send_all_slow"},
      {&g_names.spare_stop, "velmora._sockio.spare_stop"},
      {&g_names.send_rest, "_send_rest"},
  };
  for (const Entry& e : entries) {
    if (*e.slot != nullptr) continue;
    *e.slot = PyUnicode_InternFromString(e.text);
    if (*e.slot == nullptr) return false;
  }
  return true;
}

bool add_type(PyObject* module, PyTypeObject* type) {
  return type != nullptr && PyModule_AddType(module, type) == 0;
}

int sockio_exec(PyObject* module) {
  if (!intern_names()) return -1;
  if (!add_type(module, gate_type())) return -1;
  if (!add_type(module, make_stream_core_type())) return -1;
  if (make_recv_op_type() == nullptr) return -1;
  return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(sockio_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "velmora._sockio",
    "The socket side of velmora.net streams.",
    0,
    g_methods,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace velmora::sockio

PyMODINIT_FUNC PyInit__sockio() { return PyModuleDef_Init(&velmora::sockio::g_module); }
