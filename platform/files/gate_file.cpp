#include "platform/files/detail/gate_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/base/machine.h"

namespace kvn::platform::detail {

namespace {

constexpr std::chrono::milliseconds default_gate_wait{4000};
std::atomic<std::int64_t> g_gate_wait_ms{0};

// Logs a refused gate once per process and file: it is opened again on every use of a
// named object.
void log_refused_once(const std::string& path, const std::string& why) {
  static std::mutex mu;
  static auto* said = new std::set<std::string>;
  std::lock_guard lock(mu);
  if (said->size() >= 256) said->clear();
  if (said->insert(path).second) log_gate_line("objects", "the gate file " + path + " " + why + "; not used");
}

// Retries `attempt` until it succeeds, fails otherwise than by a held lock, or the
// deadline passes. There is no timed form of these waits: the pause between tries
// grows from 1 ms to 16 ms.
template <typename Attempt>
bool retry_until(Attempt attempt, gate_clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (attempt()) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES && errno != EWOULDBLOCK) return false;
    const auto now = gate_clock::now();
    if (now >= deadline) {
      errno = ETIMEDOUT;
      return false;
    }
    std::this_thread::sleep_for(std::min<gate_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
  }
}

}  // namespace

opened_gate open_gate_file(const char* name, mode_t mode) {
  opened_gate out;
  const machine& used = machine::current();
  const std::string path = used.root() + "/objects/" + name;
  const int dirfd = used.open_folder("objects");
  if (dirfd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      out.refused = true;
      log_refused_once(path, "is in an objects folder that is a link or not a folder");
    }
    return out;
  }
  constexpr int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  bool created = false;
  int fd = ::openat(dirfd, name, flags);
  if (fd < 0 && errno == ENOENT) {
    fd = ::openat(dirfd, name, flags | O_CREAT | O_EXCL, mode);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::openat(dirfd, name, flags);
  }
  const int error = errno;
  ::close(dirfd);
  if (fd < 0) {
    // A link (ELOOP), a socket (ENXIO) or a folder (EISDIR) at the name; anything else
    // (no rights, a read-only file system) leaves the gate unused.
    if (error == ELOOP || error == ENXIO || error == EISDIR) {
      out.refused = true;
      log_refused_once(path, "is a link or not a regular file");
    }
    errno = error;
    return out;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    out.refused = true;
    log_refused_once(path, "is not a regular file");
    return out;
  }
  // Every account of an opened machine opens the gate for writing: it is as open as the
  // machine folder (one this account made while the machine was closed too). A gate made
  // here as another uid than the machine's owner (a root service) would keep the owner's
  // own processes out of it.
  used.share(fd, shared_place::file);
  if (created) used.give_to_owner(fd);
  out.fd = fd;
  return out;
}

int open_in_objects(const std::string& name, int flags, mode_t mode) {
  const int dirfd = machine::current().open_folder("objects");
  if (dirfd < 0) return -1;
  const int fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  const int error = errno;
  ::close(dirfd);
  if (fd < 0) {
    errno = error;
    return -1;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = ENXIO;
    return -1;
  }
  return fd;
}

int unlink_in_objects(const std::string& name) {
  const int dirfd = machine::current().open_folder("objects");
  if (dirfd < 0) return -1;
  const int result = ::unlinkat(dirfd, name.c_str(), 0);
  const int error = errno;
  ::close(dirfd);
  errno = error;
  return result;
}

gate_clock::time_point gate_deadline() {
  const std::int64_t ms = g_gate_wait_ms.load();
  return gate_clock::now() + (ms > 0 ? std::chrono::milliseconds(ms) : default_gate_wait);
}

void set_gate_wait_limit_for_tests(std::chrono::milliseconds limit) { g_gate_wait_ms.store(limit.count()); }

bool lock_byte_until(int fd, short type, off_t byte, gate_clock::time_point deadline) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return retry_until([&] { return ::fcntl(fd, F_OFD_SETLK, &lock) == 0; }, deadline);
}

bool flock_until(int fd, gate_clock::time_point deadline) {
  return retry_until([&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }, deadline);
}

void log_gate_line(const char* area, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", area, text.c_str());
}

}  // namespace kvn::platform::detail
