// A descriptor owned until released: closed when the holder goes.
#pragma once

#include <unistd.h>

namespace kvn::platform::detail {

class fd_holder {
 public:
  explicit fd_holder(int fd = -1) : fd_(fd) {}
  fd_holder(const fd_holder&) = delete;
  fd_holder& operator=(const fd_holder&) = delete;
  fd_holder(fd_holder&& other) noexcept : fd_(other.release()) {}
  fd_holder& operator=(fd_holder&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~fd_holder() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes the descriptor held, if any, and holds `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace kvn::platform::detail
