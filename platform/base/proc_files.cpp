#include "platform/base/detail/proc_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kvn::platform::detail {

std::optional<std::string> read_small_file(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > limit) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

std::optional<std::string> read_proc_file(pid_t pid, const char* leaf) {
  return read_small_file("/proc/" + std::to_string(pid) + "/" + leaf);
}

}  // namespace kvn::platform::detail
