/*
 * Reads a file whole into a string, or gives nullopt with errno set. Both openers pass O_NONBLOCK,
 * so that a FIFO at the path can't stall the open, and hand the descriptor to one loop that reads
 * to the end and closes it.
 */
#include "platform/base/detail/proc_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kvn::platform::detail {

namespace {

// The rest of the open file `fd` (at most `limit` bytes); closes it.
std::optional<std::string> read_all(int fd, std::size_t limit) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // Checked after the append: exactly `limit` bytes pass, and the text outgrows the limit by at
    // most one chunk before it is refused.
    if (text.size() > limit) {
      ::close(fd);
      errno = EFBIG;
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

std::optional<std::string> read_small_file(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  return read_all(fd, limit);
}

std::optional<std::string> read_small_file_at(int dirfd, const std::string& name, std::size_t limit) {
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  // Asked of the open descriptor, so the answer holds for the file that is read even if the name
  // changes meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return std::nullopt;
  }
  return read_all(fd, limit);
}

std::optional<std::string> read_proc_file(pid_t pid, const char* leaf) {
  return read_small_file("/proc/" + std::to_string(pid) + "/" + leaf);
}

}  // namespace kvn::platform::detail
