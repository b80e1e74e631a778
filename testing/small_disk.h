// A small file system of a test child's own, to drive a full disk for real.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace kvn::testing {

// Mounts a tmpfs of `size` (as mount's "size=" option takes it) at `mount_point` in a
// mount namespace of this process's own, so nothing outside sees it, with the mount
// flags `flags` (MS_NOEXEC, ...). Returns why it could not (the test then skips with
// that reason), or nothing once it is mounted.
inline std::optional<std::string> mount_small_disk(const std::string& mount_point, const std::string& size,
                                                   unsigned long flags = 0) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("a mount namespace of its own: ") + std::strerror(errno);
  // Mounts made here stay here.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", mount_point.c_str(), "tmpfs", flags, ("size=" + size).c_str()) != 0)
    return std::string("mounting a small file system: ") + std::strerror(errno);
  return std::nullopt;
}

// Writes to `path` until the file system is full; false when it never says so.
inline bool fill_disk(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string chunk(65536, 'f');
  bool full = false;
  for (;;) {
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      full = errno == ENOSPC;
      break;
    }
  }
  ::close(fd);
  return full;
}

}  // namespace kvn::testing
