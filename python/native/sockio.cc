// velmora._sockio: send and recv on non-blocking sockets for velmora.net.
//
// The socket module's methods release the interpreter around every system
// call and report EAGAIN by raising BlockingIOError. On a non-blocking socket
// the call never waits, so releasing buys nothing, while on a GIL build it
// hands the interpreter to any thread that is waiting for it (the run loop,
// typically) and the caller then waits to get it back: a handover per call.
// And a would-block outcome is the normal case for an event-driven stream,
// not an error worth an exception. These two functions keep the interpreter
// and return None instead.
// Python.h before any system header: it sets the feature macros they read.
#include "binding/python.h"

#include <sys/socket.h>

#include <cerrno>

#include "binding/ref.h"

namespace {

using velmora::Ref;

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

bool check_arity(const char* name, Py_ssize_t nargs) {
  if (nargs == 2) return true;
  PyErr_Format(PyExc_TypeError, "%s expected 2 arguments, got %zd", name, nargs);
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
  const void* data() const { return view_.buf; }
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
  if (!check_arity("recv", nargs)) return nullptr;
  int fd;
  if (!to_fd(args[0], &fd)) return nullptr;
  Py_ssize_t n = PyLong_AsSsize_t(args[1]);
  if (n == -1 && PyErr_Occurred()) return nullptr;
  if (n < 0) {
    PyErr_SetString(PyExc_ValueError, "negative buffersize in recv");
    return nullptr;
  }
  Ref buf = Ref::steal(PyBytes_FromStringAndSize(nullptr, n));
  if (!buf) return nullptr;
  ssize_t got;
  for (;;) {
    got = ::recv(fd, PyBytes_AS_STRING(buf.get()), static_cast<size_t>(n), 0);
    if (got >= 0) break;
    const int err = errno;
    if (err == EINTR) {
      if (PyErr_CheckSignals() < 0) return nullptr;
      continue;
    }
    buf.reset();
    if (would_block(err)) Py_RETURN_NONE;
    errno = err;
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  PyObject* bytes = buf.release();
  // On failure the resize releases the object itself.
  if (got != n && _PyBytes_Resize(&bytes, got) < 0) return nullptr;
  return bytes;
}

// send(fd, data, /): the number of bytes sent; None if none fitted.
PyObject* sockio_send(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!check_arity("send", nargs)) return nullptr;
  int fd;
  if (!to_fd(args[0], &fd)) return nullptr;
  BufferView view;
  if (!view.get(args[1])) return nullptr;
  ssize_t sent;
  int err = 0;
  for (;;) {
    sent = ::send(fd, view.data(), view.size(), 0);
    if (sent >= 0) break;
    err = errno;
    if (err != EINTR) break;
    if (PyErr_CheckSignals() < 0) return nullptr;
  }
  view.release();
  if (sent >= 0) return PyLong_FromSsize_t(sent);
  if (would_block(err)) Py_RETURN_NONE;
  errno = err;
  return PyErr_SetFromErrno(PyExc_OSError);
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
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot g_slots[] = {
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "velmora._sockio",
    "send and recv for non-blocking sockets, without exceptions for EAGAIN.",
    0,
    g_methods,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__sockio() { return PyModuleDef_Init(&g_module); }
