// The two system calls of a stream, on a non-blocking socket, keeping the
// interpreter: a call that cannot wait gains nothing from releasing it,
// while on a GIL build the release hands it to a waiting thread (the run
// loop, typically) and the caller then queues to get it back.
#pragma once

#include "binding/python.h"

#include <cstddef>

#include "binding/ref.h"

namespace velmora::sockio {

// Up to n bytes from fd (n >= 0): the bytes (b"" at end of stream), None
// when nothing is there yet, or null with an exception set.
Ref recv_bytes(int fd, Py_ssize_t n);

// Sends what fits of [data, data + size): the number of bytes sent, -1 when
// nothing fitted, or -2 with an exception set.
Py_ssize_t send_some(int fd, const char* data, size_t size);

inline constexpr Py_ssize_t kWouldBlock = -1;
inline constexpr Py_ssize_t kFailed = -2;

}  // namespace velmora::sockio
