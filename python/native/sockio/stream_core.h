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
#include <cstdint>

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
  // System calls on `fd` in progress (see SocketCall).
  std::atomic<uint32_t> calls_in_flight;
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

// Holds a stream's socket open across one system call on it. close() marks
// the stream closed and then waits until no call is in progress before the
// socket is closed (set_closed), so a call never reaches a closed
// descriptor, nor a reused number that names another file by then. With a
// GIL the caller holds it from this check to the call's end, and a close
// cannot run in between: nothing is counted.
class SocketCall {
 public:
  explicit SocketCall(StreamCore* stream) : stream_(stream) {
#ifdef Py_GIL_DISABLED
    // Seq_cst, against set_closed's store then load: either this load sees
    // the stream closed, or the closer sees this call counted and waits.
    stream_->calls_in_flight.fetch_add(1, std::memory_order_seq_cst);
    open_ = !stream_->closed.load(std::memory_order_seq_cst);
#else
    open_ = !stream_->closed.load(std::memory_order_relaxed);
#endif
  }
  ~SocketCall() {
#ifdef Py_GIL_DISABLED
    // Release: the call is over before the closer, which acquires, closes.
    stream_->calls_in_flight.fetch_sub(1, std::memory_order_release);
#endif
  }
  SocketCall(const SocketCall&) = delete;
  SocketCall& operator=(const SocketCall&) = delete;

  // False once the stream is closed: make no call.
  bool open() const { return open_; }

 private:
  StreamCore* stream_;
  bool open_;
};

// An awaitable receiving up to n (> 0) bytes from a plain stream: the
// stream's spare Receive when nobody else holds it, else a new one.
PyObject* new_recv_op(PyObject* stream, Py_ssize_t n);

// Drops the stream's spare Receive, if any (attached).
void drop_spare_recv(StreamCore* stream);

// The types (built once at import; null with an exception set on failure).
PyTypeObject* make_stream_core_type();
PyTypeObject* make_recv_op_type();

}  // namespace velmora::sockio
