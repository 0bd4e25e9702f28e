// A reference-counted owner of a file descriptor, closed with its last share.
#pragma once

#include <unistd.h>

#include "sync/shared.h"

namespace velmora {

class SharedFd final : public RefCounted {
 public:
  explicit SharedFd(int fd) : fd_(fd) {}
  int fd() const { return fd_; }

 private:
  ~SharedFd() override { ::close(fd_); }
  int fd_;
};

}  // namespace velmora
