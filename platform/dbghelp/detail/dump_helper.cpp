#include "platform/dbghelp/detail/dump_helper.h"

#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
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

extern char** environ;

namespace kvn::platform::detail {

namespace {

constexpr const char* helper_marker = "kvn-minidump-helper";
constexpr int helper_file_fd = 3;
constexpr int helper_result_fd = 4;
// A dump of a large process takes a while; a helper that runs longer is stuck.
constexpr long helper_time_limit_ms = 120000;

constinit bool g_helper_available = false;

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
  int file_fd;
  int result_fd;
};

// Runs in the new process, which shares the caller's memory until it execs:
// only system calls on its own descriptor table, then exec.
__attribute__((no_sanitize("address", "undefined"))) int helper_child(void* argument) {
  const auto* l = static_cast<const launch*>(argument);
  const int file = fcntl(l->file_fd, F_DUPFD, 16);
  const int result = fcntl(l->result_fd, F_DUPFD, 16);
  if (file < 0 || result < 0 || dup2(file, helper_file_fd) < 0 || dup2(result, helper_result_fd) < 0) _exit(127);
  close_range(helper_result_fd + 1, ~0u, 0);
  execve("/proc/self/exe", l->argv, environ);
  _exit(127);
}

long milliseconds_until(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
}

void reap(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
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

int find_main_program(dl_phdr_info* info, std::size_t, void* data) {
  // The first object reported is the main program.
  const auto address = reinterpret_cast<ElfW(Addr)>(&run_dump_helper_if_asked);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    const ElfW(Addr) start = info->dlpi_addr + p.p_vaddr;
    if (p.p_type == PT_LOAD && address >= start && address < start + p.p_memsz) *static_cast<bool*>(data) = true;
  }
  return 1;
}

}  // namespace

void note_dump_helper_available() {
  bool in_main = false;
  dl_iterate_phdr(find_main_program, &in_main);
  g_helper_available = in_main;
}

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
  if (!g_helper_available) return ERROR_NOT_SUPPORTED;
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
  launch l{argv, fd, result_pipe[1]};
  // The new process runs on this until it execs (the caller waits meanwhile).
  alignas(16) char child_stack[16 * 1024];
  const pid_t pid = clone(helper_child, child_stack + sizeof child_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &l);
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
    kill(pid, SIGKILL);
    result = ERROR_TIMEOUT;
  }
  reap(pid);
  return result;
}

}  // namespace kvn::platform::detail
