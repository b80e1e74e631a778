#include "platform/dbghelp/detail/dump_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/base/errors.h"
#include "platform/dbghelp/dbghelp.h"
#include "platform/dbghelp/detail/minidump_writer.h"
#include "platform/dbghelp/detail/target_process.h"
#include "platform/processes/detail/ptrace_permission.h"
#include "platform/processes/detail/sharing_child.h"

extern char** environ;

namespace kvn::platform::detail {

namespace {

constexpr const char* helper_marker = "kvn-minidump-helper";
constexpr int helper_file_fd = 3;
constexpr int helper_result_fd = 4;
// A dump of a large process takes a while; a helper that runs longer is stuck.
constexpr long helper_time_limit_ms = 120000;

// Formats `value` in base 16 or 10 into `out` (at least 24 bytes), without allocating.
void format_number(std::uint64_t value, unsigned base, char* out) {
  char digits[24];
  int count = 0;
  do {
    const unsigned digit = static_cast<unsigned>(value % base);
    digits[count++] = static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10);
    value /= base;
  } while (value != 0);
  for (int i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  out[count] = '\0';
}

struct launch {
  char* const* argv;
  char* const* envp;
  int file_fd;
  int result_fd;
};

// Runs in the new process, which shares the caller's memory until it execs: raw
// system calls only, on its own descriptor table, then exec.
KVN_CHILD_CODE int helper_child(void* argument) {
  const auto* l = static_cast<const launch*>(argument);
  child_reset_signals();
  const long file = child_syscall(SYS_fcntl, l->file_fd, F_DUPFD, 16);
  const long result = child_syscall(SYS_fcntl, l->result_fd, F_DUPFD, 16);
  if (file < 0 || result < 0 || child_syscall(SYS_dup2, file, helper_file_fd) < 0 ||
      child_syscall(SYS_dup2, result, helper_result_fd) < 0)
    child_syscall(SYS_exit_group, 127);
  child_syscall(SYS_close_range, helper_result_fd + 1, ~0u, 0);
  child_syscall(SYS_execve, reinterpret_cast<long>("/proc/self/exe"), reinterpret_cast<long>(l->argv),
                reinterpret_cast<long>(l->envp));
  child_syscall(SYS_exit_group, 127);
  return 127;
}

long milliseconds_until(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
}

// The helper's work: read the arguments out of the caller and write the dump.
DWORD write_for_caller(pid_t pid, DWORD type, std::uintptr_t exception_info, std::uintptr_t user_streams,
                       const char* machine_root) {
  minidump_request request;
  request.pid = pid;
  request.fd = helper_file_fd;
  request.type = type;
  request.machine_root = machine_root;
  if (exception_info != 0) {
    MINIDUMP_EXCEPTION_INFORMATION info{};
    if (read_process_memory(pid, exception_info, &info, sizeof info) != sizeof info) return ERROR_INVALID_PARAMETER;
    minidump_exception exception;
    if (info.ExceptionPointers == nullptr ||
        !read_exception_of(pid, info.ThreadId, reinterpret_cast<std::uintptr_t>(info.ExceptionPointers), exception))
      return ERROR_INVALID_PARAMETER;
    request.exception = exception;
  }
  if (user_streams != 0 && !read_user_streams_of(pid, user_streams, request.user_streams)) return ERROR_INVALID_PARAMETER;
  return write_minidump(request);
}

}  // namespace

void run_dump_helper_if_asked(int argc, char** argv) {
  if (argc != 6 || argv == nullptr || argv[0] == nullptr || std::strcmp(argv[0], helper_marker) != 0) return;
  DWORD result = ERROR_INVALID_PARAMETER;
  try {
    const auto pid = static_cast<pid_t>(std::strtol(argv[1], nullptr, 10));
    const auto type = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 16));
    const auto exception_info = static_cast<std::uintptr_t>(std::strtoull(argv[3], nullptr, 16));
    const auto user_streams = static_cast<std::uintptr_t>(std::strtoull(argv[4], nullptr, 16));
    if (pid > 0 && pid == getppid()) result = write_for_caller(pid, type, exception_info, user_streams, argv[5]);
  } catch (const std::bad_alloc&) {
    result = ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    result = ERROR_GEN_FAILURE;
  }
  [[maybe_unused]] const ssize_t written = write(helper_result_fd, &result, sizeof result);
  _exit(0);
}

DWORD dump_self_through_helper(int fd, DWORD type, std::uintptr_t exception_info, std::uintptr_t user_streams,
                               const char* machine_root) {
  if (!own_image_runs_helpers()) return ERROR_NOT_SUPPORTED;
  char pid_text[24], type_text[24], exception_text[24], streams_text[24];
  format_number(static_cast<std::uint64_t>(getpid()), 10, pid_text);
  format_number(type, 16, type_text);
  format_number(exception_info, 16, exception_text);
  format_number(user_streams, 16, streams_text);
  char marker[32];
  std::strcpy(marker, helper_marker);
  char* const argv[] = {marker, pid_text, type_text, exception_text, streams_text, const_cast<char*>(machine_root),
                        nullptr};

  int result_pipe[2];
  if (pipe2(result_pipe, O_CLOEXEC) != 0) return win32_error_from_errno(errno);
  allow_descendants_to_trace();
  launch l{argv, environ, fd, result_pipe[1]};
  int pidfd = -1;
  const pid_t pid = start_sharing_child(&helper_child, &l, pidfd);
  const int clone_error = errno;
  close(result_pipe[1]);
  if (pid < 0) {
    close(result_pipe[0]);
    return win32_error_from_errno(clone_error);
  }

  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += helper_time_limit_ms / 1000;
  DWORD result = ERROR_GEN_FAILURE;  // the helper ended without an answer
  bool timed_out = false;
  for (;;) {
    const long remaining = milliseconds_until(deadline);
    if (remaining <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{result_pipe[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(remaining));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    DWORD answer = 0;
    const ssize_t n = read(result_pipe[0], &answer, sizeof answer);
    if (n < 0 && errno == EINTR) continue;
    if (n == sizeof answer) result = answer;
    break;
  }
  close(result_pipe[0]);
  if (timed_out) {
    // By its pidfd: the helper is reaped only below, so this is still its process.
    syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    result = ERROR_TIMEOUT;
  }
  reap_sharing_child(pidfd);
  return result;
}

}  // namespace kvn::platform::detail
