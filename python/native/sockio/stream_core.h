// StreamCore: the native base of velmora.net.Stream.
//
// A stream's receive and its send of a whole buffer are what a server does
// per message, so their common case runs here, without a Python frame:
// recv() on a plain stream without a timeout (recv_op.cc), and a send_all()
// of bytes that fit into the socket at once. Everything else (TLS, a
// timeout, a partial send, a closed stream or one of an earlier run, odd
// arguments) goes to the Python methods of the subclass, `_recv_slow`,
// `_send_all_slow` and `_send_rest`, which hold the rules in full.
#pragma once

#include "binding/python.h"

#include <atomic>

namespace velmora::sockio {

struct StreamCore {
  PyObject_HEAD
      // Members, visible to Python under the names in stream_core.cc. Set
      // by the constructor of the Python side and not changed afterwards,
      // except `tls` (once, by start_tls, while nothing else uses the
      // stream).
      int fd;
  PyObject* io;         // the engine's ScheduledIO of the socket
  PyObject* run_id;     // the velmora.run() that opened it
  PyObject* read_gate;  // a Gate
  PyObject* tls;        // None while plain
  // The socket object (`_sock`), unused here. A member rather than an entry
  // of the instance's dict: with nothing in it, the dict is never made, and
  // the interpreter can specialise the calls of recv() and send_all() on a
  // Stream (it does not for an instance whose dict exists).
  PyObject* sock;
  // Set once by close(), read by every operation, on any thread.
  std::atomic<bool> closed;
  // One task at a time may send.
  std::atomic<bool> sending;
  // The IoWait of `io`'s read direction that native receives yield (made
  // on first use; `read_wait_io` is the `io` it was made for). Used only by
  // the read gate's holder.
  PyObject* read_wait;
  PyObject* read_wait_io;
  // A finished Receive kept for the next recv() (one strong reference, or
  // null): it holds nothing, and is reused only when this is its last
  // reference. Several tasks may receive at once, on any threads: taken and
  // offered with atomic exchanges only.
  std::atomic<PyObject*> spare_recv;
};

inline StreamCore* as_stream(PyObject* obj) { return reinterpret_cast<StreamCore*>(obj); }

// Reads a member that Python may have set on another thread.
// (CPython stores members with release order on the free-threaded build.)
inline PyObject* load_member(PyObject* const* field) {
  return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}

// OSError(EBADF, "<type> is closed"), raised.
void raise_closed(PyObject* stream);

// A system call on the stream's socket failed (an exception is set). When
// the stream was closed meanwhile, by a task on another worker, the failure
// is the close's doing (EBADF, typically): raise the closed error instead,
// as the Python side does.
void reraise_if_closed(PyObject* stream);

// An awaitable receiving up to n (> 0) bytes from a plain stream: the
// stream's spare Receive when nobody else holds it, else a new one.
PyObject* new_recv_op(PyObject* stream, Py_ssize_t n);

// Drops the stream's spare Receive, if any (attached).
void drop_spare_recv(StreamCore* stream);

// The types (built once at import; null with an exception set on failure).
PyTypeObject* make_stream_core_type();
PyTypeObject* make_recv_op_type();

}  // namespace velmora::sockio
