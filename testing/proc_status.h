// What /proc says of a process, for tests that watch a debugger attach and let go, and
// a child stopped as a whole.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kvn::testing {

// Whether this process may read the memory mappings of process `pid`: not those of
// another account's process, nor, in some containers, of pid 1 even as root.
inline bool may_read_mappings_of(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/maps").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char byte;
  const bool readable = ::read(fd, &byte, 1) == 1;
  ::close(fd);
  return readable;
}

// The thread that traces process `pid` (0: none), or -1 when its status can't be read.
inline int tracer_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("TracerPid:", 0) == 0) return std::stoi(line.substr(10));
  return -1;
}

// The four ids of a "Uid:" or "Gid:" line of the process's status (real, effective,
// saved, file-system); empty when it can't be read.
inline std::vector<long> ids_of(pid_t pid, const std::string& line_name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::vector<long> ids;
  while (std::getline(status, line)) {
    if (line.rfind(line_name + ":", 0) != 0) continue;
    std::istringstream words(line.substr(line_name.size() + 1));
    for (long id = 0; words >> id;) ids.push_back(id);
  }
  return ids;
}

// Stops child process `pid` with SIGSTOP and returns once the whole process has stopped:
// kill() returns before the process's other threads take part in the stop, and they may
// still run meanwhile. False when the child ended instead or can't be waited for.
inline bool stop_child(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WUNTRACED);
    if (got == pid) return WIFSTOPPED(status);
    if (got < 0 && errno != EINTR) return false;
  }
}

// The system call thread `tid` of process `pid` is in (the first field of
// /proc/<pid>/task/<tid>/syscall), or -1 while it runs or when that can't be read.
inline long system_call_of(pid_t pid, pid_t tid) {
  std::ifstream call("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return call >> number ? number : -1;
}

// Whether thread `tid` of process `pid` is in a futex call (asleep on a word, or about to).
inline bool in_futex_call(pid_t pid, pid_t tid) {
  const long number = system_call_of(pid, tid);
  return number == SYS_futex || number == SYS_futex_waitv;
}

}  // namespace kvn::testing
