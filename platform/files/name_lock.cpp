#include "platform/files/detail/name_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/detail/per_machine.h"
#include "platform/base/machine.h"

namespace kvn::platform::detail {

namespace {

std::recursive_mutex& process_lock() {
  static std::recursive_mutex lock;
  return lock;
}

// The gate file of the current machine, open while the process uses that machine.
struct gate_file {
  int fd = ::open((machine::current().folder("objects") + "/names.gate").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  gate_file() = default;
  gate_file(const gate_file&) = delete;
  gate_file& operator=(const gate_file&) = delete;
  ~gate_file() {
    if (fd >= 0) ::close(fd);
  }
};

int gate_fd() {
  static auto& gate = make_per_machine<gate_file>([] { return new gate_file(); });
  return gate.get().fd;
}

thread_local int t_depth = 0;

bool set_lock(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  while (fcntl(gate_fd(), type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &lock) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

name_lock::name_lock() : guard_(process_lock()) {
  if (t_depth++ == 0 && gate_fd() >= 0) held_ = set_lock(F_WRLCK);
}

name_lock::~name_lock() {
  if (--t_depth == 0 && held_) set_lock(F_UNLCK);
}

}  // namespace kvn::platform::detail
