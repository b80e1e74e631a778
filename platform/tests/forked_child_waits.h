// What the rows of forked children wait on: a child's end, bounded, and a thread of this
// process asleep on a mutex (the moment a fork waits for a lock another thread holds).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kvn::platform::tests {

// The child's exit code, or -1 when it did not end within 60 s (it was killed).
inline int wait_child(pid_t child) {
  using namespace std::chrono_literals;
  for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(2ms);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return -1;
}

// Whether thread `tid` of this process is asleep in a futex wait (a mutex's). Allocates
// nothing: its caller may hold the allocator's locks.
inline bool asleep_in_a_futex(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[32] = {};
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  return got > 0 && std::strtol(text, nullptr, 10) == SYS_futex;
}

}  // namespace kvn::platform::tests
