#include "syscalls.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "sync/fast_tls.h"

namespace velmora::sockio {

namespace {

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Reads land here first and are then copied into a bytes object of their
// exact size. Reading straight into a bytes object of the size asked
// (servers ask for 64 KiB) costs an allocation of that size and a shrinking
// reallocation per call, which for the small messages of a request/response
// protocol is dearer than the copy. One buffer per thread: workers read in
// parallel on the free-threaded build.
constexpr size_t kScratchSize = 64 * 1024;
// Below this the bytes object itself is small and cheap to shrink.
constexpr Py_ssize_t kDirectBelow = 512;

// Every read finds the buffer through a plain pointer in the initial-exec
// model (one load; a thread-local with a destructor costs a __tls_get_addr
// call per read); a separate owner, made with the buffer, frees it when the
// thread ends.
thread_local char* t_scratch VELMORA_FAST_TLS = nullptr;

struct ScratchOwner {
  ~ScratchOwner() {
    delete[] t_scratch;
    t_scratch = nullptr;
  }
};

char* scratch() {
  if (t_scratch != nullptr) return t_scratch;
  thread_local ScratchOwner owner;
  (void)owner;
  t_scratch = new char[kScratchSize];
  return t_scratch;
}

// recv(2), retried after EINTR once signal handlers have run. Returns the
// count, or -1 with errno set.
ssize_t recv_retrying(int fd, char* into, size_t n, bool* failed) {
  for (;;) {
    const ssize_t got = ::recv(fd, into, n, 0);
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
    if (PyErr_CheckSignals() < 0) {
      *failed = true;
      return -1;
    }
  }
}

Ref fail_or_none(int err) {
  if (would_block(err)) return Ref::none();
  errno = err;
  PyErr_SetFromErrno(PyExc_OSError);
  return Ref();
}

Ref recv_direct(int fd, Py_ssize_t n) {
  Ref buf = Ref::steal(PyBytes_FromStringAndSize(nullptr, n));
  if (!buf) return Ref();
  bool failed = false;
  const ssize_t got = recv_retrying(fd, PyBytes_AS_STRING(buf.get()), static_cast<size_t>(n),
                                    &failed);
  if (failed) return Ref();
  if (got < 0) return fail_or_none(errno);
  if (got == n) return buf;
  PyObject* bytes = buf.release();
  // On failure the resize releases the object itself.
  if (_PyBytes_Resize(&bytes, got) < 0) return Ref();
  return Ref::steal(bytes);
}

}  // namespace

Ref recv_bytes(int fd, Py_ssize_t n) {
  if (n < kDirectBelow) return recv_direct(fd, n);
  char* buf = scratch();
  const size_t first = static_cast<size_t>(n) < kScratchSize ? static_cast<size_t>(n)
                                                               : kScratchSize;
  bool failed = false;
  const ssize_t got = recv_retrying(fd, buf, first, &failed);
  if (failed) return Ref();
  if (got < 0) return fail_or_none(errno);
  if (static_cast<size_t>(got) < first || first == static_cast<size_t>(n)) {
    return Ref::steal(PyBytes_FromStringAndSize(buf, got));
  }
  // The scratch buffer filled up and more was asked for: the rest goes
  // straight into the result, as much as is there now.
  Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, n));
  if (!out) return Ref();
  char* dst = PyBytes_AS_STRING(out.get());
  std::memcpy(dst, buf, first);
  const ssize_t more = recv_retrying(fd, dst + first, static_cast<size_t>(n) - first, &failed);
  if (failed) return Ref();
  // Would block, or an error the next call will report: what came is kept.
  const Py_ssize_t total = static_cast<Py_ssize_t>(first) + (more > 0 ? more : 0);
  if (total == n) return out;
  PyObject* bytes = out.release();
  if (_PyBytes_Resize(&bytes, total) < 0) return Ref();
  return Ref::steal(bytes);
}

Py_ssize_t send_some(int fd, const char* data, size_t size) {
  for (;;) {
    const ssize_t sent = ::send(fd, data, size, 0);
    if (sent >= 0) return sent;
    const int err = errno;
    if (err == EINTR) {
      if (PyErr_CheckSignals() < 0) return kFailed;
      continue;
    }
    if (would_block(err)) return kWouldBlock;
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    return kFailed;
  }
}

}  // namespace velmora::sockio
