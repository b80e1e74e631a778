/*
 * Moves bytes through a host pipe whose two ends are objects in the handle table. CreatePipe makes
 * the descriptors and hands each to an anonymous_pipe_end, which closes it when destroyed. A read
 * or write first waits through cancel_, then makes one host call and either finishes, fails or
 * waits again. Writes go through write_without_sigpipe, so a vanished reader shows up as an error
 * code rather than a signal.
 */
#include "platform/processes/anonymous_pipe.h"
#include "platform/processes/detail/pipe_write.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"

namespace kvn::platform {

namespace detail {

// Blocks SIGPIPE for the calling thread around the write, so a signal raised by a closed pipe
// stays pending and can be removed before the old mask returns. Other threads' masks and the
// process's signal handler are not touched.
ssize_t write_without_sigpipe(int fd, const void* data, std::size_t size) {
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  ssize_t sent = ::write(fd, data, size);
  // Saved because the sigtimedwait that finds nothing pending sets errno to EAGAIN;
  // anonymous_pipe_end::write would take that for a retry instead of ending with ERROR_NO_DATA.
  const int error = errno;
  if (sent < 0 && error == EPIPE) {
    timespec none{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
    }
  }
  // Must follow the draining above: a SIGPIPE still pending would be delivered as soon as it is
  // unblocked.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return sent;
}

}  // namespace detail

anonymous_pipe_end::anonymous_pipe_end(int fd, bool read_end) : fd_(fd), read_end_(read_end) {}

anonymous_pipe_end::~anonymous_pipe_end() { ::close(fd_); }

// The descriptors stay blocking, since a child gets them as its standard streams;
// every call here waits for readiness first, so it never blocks outside a wait that
// CancelIoEx and CloseHandle can end.
DWORD anonymous_pipe_end::read(void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) {
  *transferred = 0;
  if (overlapped != nullptr) return ERROR_NOT_SUPPORTED;
  if (!read_end_) return ERROR_ACCESS_DENIED;
  const std::uint64_t generation = cancel_.begin();
  DWORD result = ERROR_SUCCESS;
  for (;;) {
    if (cancel_.wait(fd_, POLLIN, -1, generation) == io_cancel::wait_result::cancelled) {
      result = ERROR_OPERATION_ABORTED;
      break;
    }
    // A zero-byte read still waits for readiness, then succeeds. Without this check ::read would
    // return 0, which the code below takes for a closed pipe.
    if (size == 0) break;
    ssize_t got = ::read(fd_, buffer, size);
    if (got > 0) {
      *transferred = static_cast<DWORD>(got);
      break;
    }
    if (got == 0) {
      result = ERROR_BROKEN_PIPE;
      break;
    }
    // Goes back to the wait, so a cancel is still noticed between attempts.
    if (errno == EINTR || errno == EAGAIN) continue;
    result = win32_error_from_errno(errno);
    break;
  }
  cancel_.end(generation);
  return result;
}

DWORD anonymous_pipe_end::write(const void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) {
  *transferred = 0;
  if (overlapped != nullptr) return ERROR_NOT_SUPPORTED;
  if (read_end_) return ERROR_ACCESS_DENIED;
  const std::uint64_t generation = cancel_.begin();
  DWORD result = ERROR_SUCCESS;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  // With PIPE_BUF at 4096, 10000 bytes go out as 4096, 4096 and 1808 if each chunk is taken whole.
  // On an error or cancel, *transferred keeps the count already sent. A size of 0 succeeds without
  // waiting.
  while (*transferred < size) {
    if (cancel_.wait(fd_, POLLOUT, -1, generation) == io_cancel::wait_result::cancelled) {
      result = ERROR_OPERATION_ABORTED;
      break;
    }
    // A pipe that reports room takes PIPE_BUF bytes without blocking.
    const DWORD chunk = std::min<DWORD>(size - *transferred, PIPE_BUF);
    ssize_t sent = detail::write_without_sigpipe(fd_, bytes + *transferred, chunk);
    if (sent > 0) {
      *transferred += static_cast<DWORD>(sent);
      continue;
    }
    if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    result = (sent < 0 && errno != EPIPE) ? win32_error_from_errno(errno) : ERROR_NO_DATA;
    break;
  }
  cancel_.end(generation);
  return result;
}

// The argument is ignored because read and write refuse overlapped calls, so there is no single
// request to pick out.
DWORD anonymous_pipe_end::cancel(OVERLAPPED*) { return cancel_.cancel() ? ERROR_SUCCESS : ERROR_NOT_FOUND; }

}  // namespace kvn::platform

BOOL CreatePipe(PHANDLE read_pipe, PHANDLE write_pipe, LPSECURITY_ATTRIBUTES attributes, DWORD size) {
  using namespace kvn::platform;
  if (read_pipe == nullptr || write_pipe == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  int fds[2];
  // Close-on-exec keeps unrelated children from holding a copy of the write end, which would stop
  // the reader from ever seeing the end of the pipe.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail_with(win32_error_from_errno(errno), FALSE);
  // A larger pipe when asked for; the host's limit caps it, and a refusal keeps the default.
  if (size > 0) ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(std::min<DWORD>(size, 1u << 20)));
  std::shared_ptr<anonymous_pipe_end> reader, writer;
  try {
    reader = std::make_shared<anonymous_pipe_end>(fds[0], true);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    return fail_with(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  }
  // From here the reader object owns fds[0] and closes it on return, so a failure closes only
  // fds[1] by hand.
  try {
    writer = std::make_shared<anonymous_pipe_end>(fds[1], false);
  } catch (...) {
    ::close(fds[1]);
    return fail_with(ERROR_NOT_ENOUGH_MEMORY, FALSE);
  }
  const bool inherit = attributes != nullptr && attributes->bInheritHandle;
  *read_pipe = handle_table::instance().insert(std::move(reader));
  *write_pipe = handle_table::instance().insert(std::move(writer));
  if (inherit) {
    handle_table::instance().set_inheritable(*read_pipe, true);
    handle_table::instance().set_inheritable(*write_pipe, true);
  }
  return TRUE;
}
