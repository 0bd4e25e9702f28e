// Owners of file descriptors: UniqueFd closes its descriptor when it goes;
// SharedFd is one shared between threads, closed with its last share.
#pragma once

#include <unistd.h>

#include <utility>

#include "sync/shared.h"

namespace velmora {

// Move-only; -1 stands for no descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

class SharedFd final : public RefCounted {
 public:
  explicit SharedFd(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  ~SharedFd() override = default;
  UniqueFd fd_;
};

}  // namespace velmora
