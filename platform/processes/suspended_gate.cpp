#include "platform/processes/detail/suspended_gate.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvn::platform::detail {

namespace {

// The number in the `gate_digits` digits at `text`, or -1.
int read_descriptor(const char* text) {
  int value = 0;
  for (std::size_t i = 0; i < gate_digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

void run_suspended_gate_if_asked(int argc, char** argv, char** envp) {
  if (argc < 3 || argv == nullptr || argv[0] == nullptr || std::strcmp(argv[0], suspended_gate_marker) != 0) return;
  const char* descriptors = argv[1];
  if (std::strlen(descriptors) != sizeof gate_descriptors_template - 1) ::_exit(127);
  const int gate = read_descriptor(descriptors);
  const int image = read_descriptor(descriptors + gate_digits + 1);
  const bool script = descriptors[2 * gate_digits + 2] == '1';
  if (gate < 0 || image < 0) ::_exit(127);

  char go = 0;
  ssize_t got;
  do got = ::read(gate, &go, 1);
  while (got < 0 && errno == EINTR);
  if (got != 1) ::_exit(1);  // the thread handle went away without ResumeThread
  ::close(gate);
  // The interpreter of a script opens it through /dev/fd: its descriptor stays open.
  if (!script) ::fcntl(image, F_SETFD, FD_CLOEXEC);
  // The image starts as the child would have: every signal at its default action (an
  // ignored one stays ignored across an exec), none blocked.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP) ::sigaction(signal_number, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::syscall(SYS_execveat, image, "", argv + 2, envp, AT_EMPTY_PATH);
  ::_exit(127);
}

}  // namespace kvn::platform::detail
