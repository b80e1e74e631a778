/*
 * Runs blocking pipe calls over a stream socket so that another thread can end them. A call that
 * may block takes a ticket from io_cancel, tries or inspects the socket without blocking, sleeps
 * in io_cancel::wait while it must, looks again, and gives the ticket back on its way out. One
 * event descriptor wakes the sleepers of an end, and the ticket's entry, read under the lock,
 * tells each whether it was ended. The mapped mark word helps pick the code for a connection that
 * is over.
 */
#include "platform/pipes/pipe_io.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"

namespace kvn::platform {

io_cancel::io_cancel() {
  event_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event_fd_ < 0) throw std::runtime_error("eventfd failed");
}

io_cancel::~io_cancel() { ::close(event_fd_); }

void io_cancel::add_handle(HANDLE handle) {
  std::lock_guard guard(lock_);
  handles_.push_back(handle);
}

// Forgets one entry of the handle and marks the calls made through it. It does not wait for them
// to leave, unlike cancel. A handle that was never added gives false and changes nothing.
bool io_cancel::close_handle(HANDLE handle) {
  std::lock_guard guard(lock_);
  const auto found = std::find(handles_.begin(), handles_.end(), handle);
  if (found == handles_.end()) return false;
  handles_.erase(found);
  if (handles_.empty()) closed_ = true;
  bool ended = false;
  for (auto& [ticket, each] : calls_) {
    if (each.through == handle) each.handle_closed = true;
    ended = ended || cancelled_locked(each);
  }
  if (ended) signal_locked();
  return closed_;
}

std::uint64_t io_cancel::begin() {
  const HANDLE through = io_call_through::handle();
  std::lock_guard guard(lock_);
  const std::uint64_t ticket = next_ticket_++;
  // A handle closed between the call's look-up and here ends it at once.
  const bool gone = through != nullptr && std::find(handles_.begin(), handles_.end(), through) == handles_.end();
  calls_.emplace(ticket, call{generation_, through, gone});
  return ticket;
}

// The entry goes before settle_locked looks, or this call, if ended, would keep the wake-up
// standing; left_ then lets a waiting cancel look again.
void io_cancel::end(std::uint64_t ticket) {
  std::lock_guard guard(lock_);
  calls_.erase(ticket);
  settle_locked();
  left_.notify_all();
}

bool io_cancel::cancelled_locked(const call& each) const {
  return closed_ || each.generation != generation_ || each.handle_closed;
}

bool io_cancel::cancelled(std::uint64_t ticket) const {
  std::lock_guard guard(lock_);
  const auto found = calls_.find(ticket);
  return found == calls_.end() || cancelled_locked(found->second);
}

bool io_cancel::closed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

// Raising the generation ends the calls begun before it: with generation_ at 4, calls that carry 4
// or less are ended and waited for, while one begun during the wait carries 5 and goes on. The
// wait releases the lock, which end needs. A thread must not call this between its own begin and
// end on the same object, as it would wait for itself.
bool io_cancel::cancel() {
  std::unique_lock guard(lock_);
  const bool any = !calls_.empty();
  const std::uint64_t cancelled_generation = generation_++;
  if (any) signal_locked();
  left_.wait(guard, [&] {
    return std::none_of(calls_.begin(), calls_.end(),
                        [&](const auto& each) { return each.second.generation <= cancelled_generation; });
  });
  return any;
}

// signalled_ allows one write for a standing wake-up, so one read in settle_locked clears it.
void io_cancel::signal_locked() {
  if (signalled_) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(event_fd_, &one, sizeof one);
  signalled_ = true;
}

void io_cancel::settle_locked() {
  // After the last close every call is ended: the wake-up stays for those still to come.
  if (!signalled_ || closed_) return;
  if (std::any_of(calls_.begin(), calls_.end(), [&](const auto& each) { return cancelled_locked(each.second); }))
    return;
  std::uint64_t value;
  [[maybe_unused]] auto got = ::read(event_fd_, &value, sizeof value);
  signalled_ = false;
}

io_cancel::wait_result io_cancel::wait(int fd, short events, int timeout_ms, std::uint64_t ticket) {
  // The eventfd wakes every blocked call: one that was not ended waits on its descriptor
  // alone, a few milliseconds at a time, until the ended calls have left and the
  // wake-up is taken back.
  bool others_woken = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    if (cancelled(ticket)) return wait_result::cancelled;
    int slice = timeout_ms;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      slice = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    // Short slices bring the call back to look whether the wake-up still stands: no time-out (-1)
    // becomes 5, 40 becomes 5, 3 stays 3.
    if (others_woken) slice = slice < 0 ? 5 : std::min(slice, 5);
    pollfd fds[2] = {{fd, events, 0}, {event_fd_, POLLIN, 0}};
    // While the wake-up stands for others the event descriptor is left out, since it stays
    // readable and poll would return at once each time.
    const int n = ::poll(fds, others_woken ? 1 : 2, slice);
    if (n < 0) {
      if (errno == EINTR) continue;
      return wait_result::cancelled;
    }
    if (n == 0 && !others_woken) return wait_result::timed_out;
    if (n == 0 && timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline) return wait_result::timed_out;
    // An end called off comes before what its descriptor reports (the last close shuts it).
    if (fds[1].revents != 0 || others_woken) {
      std::lock_guard guard(lock_);
      const auto found = calls_.find(ticket);
      if (found == calls_.end() || cancelled_locked(found->second)) return wait_result::cancelled;
      settle_locked();
      others_woken = signalled_;
    }
    if (fds[0].revents != 0) return wait_result::ready;
  }
}

// The size is set before the seals, as F_SEAL_GROW would refuse it afterwards. The new word reads
// zero, which stands for not disconnected.
int make_disconnect_mark() {
  const int fd = ::memfd_create("pipe-connection", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  // Sealed at its size: the client maps it, and a file cut under a mapping would fault.
  if (::ftruncate(fd, sizeof(std::uint32_t)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A mark that can't be used leaves mark_ null, and the connection works without one. The mapping
// stays valid after the caller closes mark_fd.
pipe_stream::pipe_stream(int fd, int mark_fd) : fd_(fd) {
  if (mark_fd < 0) return;
  // Only a file that can't shrink below the word is mapped (a peer's file is taken for
  // no mark otherwise).
  struct stat st {};
  const int seals = ::fcntl(mark_fd, F_GET_SEALS);
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || ::fstat(mark_fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < static_cast<off_t>(sizeof(std::uint32_t)))
    return;
  void* mapped = ::mmap(nullptr, sizeof(std::uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, mark_fd, 0);
  if (mapped != MAP_FAILED) mark_ = static_cast<std::uint32_t*>(mapped);
}

pipe_stream::~pipe_stream() {
  if (mark_ != nullptr) ::munmap(mark_, sizeof(std::uint32_t));
  ::close(fd_);
}

void pipe_stream::shut_down() { ::shutdown(fd_, SHUT_RDWR); }

void pipe_stream::close_end() {
  if (!handed_to_child_.load(std::memory_order_acquire)) shut_down();
}

int pipe_stream::hand_to_child() {
  handed_to_child_.store(true, std::memory_order_release);
  // The mode belongs to the open socket, not to one descriptor, so a child's copy gets it too;
  // read and write here pass MSG_DONTWAIT on each call instead.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  return fd_;
}

void pipe_stream::disconnect() {
  // Set before the shutdown: a client that meets its end of the stream finds it.
  if (mark_ != nullptr) std::atomic_ref<std::uint32_t>(*mark_).store(1, std::memory_order_seq_cst);
  shut_down();
}

bool pipe_stream::disconnected() const {
  return mark_ != nullptr && std::atomic_ref<std::uint32_t>(*mark_).load(std::memory_order_seq_cst) != 0;
}

// Unread bytes come before the peer's end: with 10 bytes waiting and a 4-byte buffer it copies 4
// and reports 10, even when the peer has closed. Only an empty socket is asked whether the peer is
// gone.
DWORD pipe_stream::peek(void* buffer, DWORD size, DWORD* copied, DWORD* available) {
  *copied = 0;
  *available = 0;
  if (disconnected()) return ERROR_PIPE_NOT_CONNECTED;
  int unread = 0;
  if (::ioctl(fd_, FIONREAD, &unread) != 0) return win32_error_from_errno(errno);
  if (unread > 0) {
    *available = static_cast<DWORD>(unread);
    if (buffer != nullptr && size != 0) {
      ssize_t got;
      do got = ::recv(fd_, buffer, size, MSG_PEEK | MSG_DONTWAIT);
      while (got < 0 && errno == EINTR);
      if (got > 0) *copied = static_cast<DWORD>(got);
    }
    return ERROR_SUCCESS;
  }
  pollfd peer{fd_, POLLRDHUP, 0};
  if (::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)))
    return disconnected() ? ERROR_PIPE_NOT_CONNECTED : ERROR_BROKEN_PIPE;
  return ERROR_SUCCESS;
}

DWORD pipe_stream::read(void* buffer, DWORD size, DWORD* transferred, io_cancel& cancel) {
  *transferred = 0;
  const std::uint64_t generation = cancel.begin();
  DWORD result = ERROR_SUCCESS;
  for (;;) {
    // What the server wrote before it disconnected is not read.
    if (disconnected()) {
      result = ERROR_PIPE_NOT_CONNECTED;
      break;
    }
    // A read of nothing succeeds here; a recv of zero bytes could return 0 and pass for the end of
    // the stream.
    if (size == 0) break;
    ssize_t got = ::recv(fd_, buffer, size, MSG_DONTWAIT);
    if (got > 0) {
      *transferred = static_cast<DWORD>(got);
      break;
    }
    if (got == 0 || errno == ECONNRESET || errno == ENOTCONN) {
      // Looked at again, since the server may have disconnected after the check at the top of the
      // loop.
      result = disconnected() ? ERROR_PIPE_NOT_CONNECTED : ERROR_BROKEN_PIPE;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      result = win32_error_from_errno(errno);
      break;
    }
    // Ready is only a hint: another reader of this end may take the bytes first, and then recv
    // says EAGAIN and the call waits again.
    if (cancel.wait(fd_, POLLIN, -1, generation) == io_cancel::wait_result::cancelled) {
      result = ERROR_OPERATION_ABORTED;
      break;
    }
  }
  cancel.end(generation);
  return result;
}

// Sends in pieces as room appears: of 10 bytes the socket may take 6, and the next send offers the
// 4 from offset 6. A cancelled or failed call leaves in `transferred` what was already sent.
DWORD pipe_stream::write(const void* buffer, DWORD size, DWORD* transferred, io_cancel& cancel) {
  *transferred = 0;
  const std::uint64_t generation = cancel.begin();
  DWORD result = ERROR_SUCCESS;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  if (disconnected()) result = ERROR_PIPE_NOT_CONNECTED;
  while (result == ERROR_SUCCESS && *transferred < size) {
    // Without MSG_NOSIGNAL a send to a closed peer would raise SIGPIPE, which ends the process by
    // default.
    ssize_t sent = ::send(fd_, bytes + *transferred, size - *transferred, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      *transferred += static_cast<DWORD>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno == EAGAIN) {
      if (cancel.wait(fd_, POLLOUT, -1, generation) == io_cancel::wait_result::cancelled) {
        result = ERROR_OPERATION_ABORTED;
        break;
      }
      continue;
    }
    result = (sent < 0 && errno != EPIPE && errno != ECONNRESET && errno != ENOTCONN) ? win32_error_from_errno(errno)
             : disconnected()                                                           ? ERROR_PIPE_NOT_CONNECTED
                                                                                        : ERROR_NO_DATA;
    break;
  }
  cancel.end(generation);
  return result;
}

DWORD pipe_stream::flush(io_cancel& cancel) {
  const std::uint64_t generation = cancel.begin();
  DWORD result = ERROR_SUCCESS;
  int delay_ms = 1;
  for (;;) {
    // Bytes written that the peer has not consumed yet.
    int unread = 0;
    if (::ioctl(fd_, SIOCOUTQ, &unread) != 0) {
      result = win32_error_from_errno(errno);
      break;
    }
    pollfd peer{fd_, POLLRDHUP, 0};
    bool peer_gone = ::poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR));
    if (peer_gone) {
      // The peer may have read everything before it closed, but a writer can't tell.
      result = ERROR_BROKEN_PIPE;
      break;
    }
    if (unread == 0) break;
    // The socket signals no event when the peer reads, so poll with a short, growing pause.
    pollfd none{-1, 0, 0};
    // poll ignores a descriptor of -1, so this is a pause that a cancel can cut short; after
    // timed_out the loop looks at the socket again.
    if (cancel.wait(none.fd, 0, delay_ms, generation) == io_cancel::wait_result::cancelled) {
      result = ERROR_OPERATION_ABORTED;
      break;
    }
    // The pauses run 1, 2, 4, 8, 16 and then stay at 16 ms.
    delay_ms = std::min(delay_ms * 2, 16);
  }
  cancel.end(generation);
  return result;
}

}  // namespace kvn::platform
