// Blocking I/O on the socket of a named-pipe connection that CancelIoEx and CloseHandle
// can interrupt. Differences from Windows: the pipe's buffer is the socket's (larger than
// the sizes given at creation), and a flush waits by watching the socket's unread bytes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "platform/base/win_types.h"

namespace kvn::platform {

// The cancellation state of one pipe end, whatever number of handles name it (a
// duplicate shares the end): CancelIoEx ends the calls blocked at that moment; the close
// of one handle ends the calls made through it (io_call_through), now and later; the
// close of the end's last handle ends every call, now and later. A call that names no
// handle ends only with the last close or a cancel.
class io_cancel {
 public:
  io_cancel();
  ~io_cancel();
  io_cancel(const io_cancel&) = delete;
  io_cancel& operator=(const io_cancel&) = delete;

  // Counts a handle made for the end.
  void add_handle(HANDLE handle);
  // At the close of `handle`: ends the calls made through it; true when it was the
  // end's last handle, whose close ends every call from now on.
  bool close_handle(HANDLE handle);

  // Brackets one blocking call, made through the thread's io_call_through handle;
  // `begin` returns the call's ticket.
  std::uint64_t begin();
  void end(std::uint64_t ticket);
  bool cancelled(std::uint64_t ticket) const;

  // Ends the calls blocked now and returns when they have left; false when none was.
  bool cancel();
  // Whether the end's last handle has closed.
  bool closed() const;

  enum class wait_result { ready, timed_out, cancelled };
  // Waits until `fd` reports one of `events` (poll flags), the timeout passes (-1: none)
  // or the call is cancelled.
  wait_result wait(int fd, short events, int timeout_ms, std::uint64_t ticket);
  // Waits on the condition until `ready` holds or the call is cancelled; false when cancelled.
  template <typename Predicate>
  bool wait_condition(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::uint64_t ticket,
                      Predicate ready) {
    for (;;) {
      if (ready()) return true;
      if (cancelled(ticket)) return false;
      cv.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

 private:
  struct call {
    std::uint64_t generation;  // of cancel(): a later cancel ends the call
    HANDLE through;            // null: none named
    bool handle_closed;
  };
  bool cancelled_locked(const call& each) const;
  // Wakes the blocked calls, which look whether they were ended.
  void signal_locked();
  // Takes the wake-up back once no call it was for is left, so that the calls that go
  // on block again.
  void settle_locked();

  int event_fd_ = -1;
  mutable std::mutex lock_;
  std::condition_variable left_;
  std::uint64_t generation_ = 0;
  std::uint64_t next_ticket_ = 0;
  bool closed_ = false;
  bool signalled_ = false;
  std::vector<HANDLE> handles_;
  std::map<std::uint64_t, call> calls_;
};

// One end of a connected pipe: a stream socket, and the connection's disconnect mark: a
// word in a small sealed memory file that the listener makes for each connection and
// hands to the client with its grant. The server's DisconnectNamedPipe sets the word
// before it shuts the socket, so a client that meets the end of the stream, or any call
// after, tells a disconnect (233) from the server's close or end (109, 232), which
// never set it. A connection without a mark (none could be made) answers as after a close.
class pipe_stream {
 public:
  // Takes ownership of the connected socket; `mark_fd` (not taken; -1: none) is the
  // connection's mark file, mapped here.
  explicit pipe_stream(int fd, int mark_fd = -1);
  ~pipe_stream();
  pipe_stream(const pipe_stream&) = delete;
  pipe_stream& operator=(const pipe_stream&) = delete;

  int fd() const { return fd_; }

  // Each returns ERROR_SUCCESS or the Win32 code of the failure:
  // reads what is there (at least one byte; blocks until then): 109 when the peer is gone,
  // 233 once the server disconnected (what was not read is left unread);
  DWORD read(void* buffer, DWORD size, DWORD* transferred, io_cancel& cancel);
  // writes everything (blocks while the pipe is full): 232 when the peer is gone, 233
  // once the server disconnected;
  DWORD write(const void* buffer, DWORD size, DWORD* transferred, io_cancel& cancel);
  // copies what is there without taking it (never blocks), and counts it: 109 when the
  // peer is gone and nothing is left, 233 once the server disconnected;
  DWORD peek(void* buffer, DWORD size, DWORD* copied, DWORD* available);
  // returns when the peer has read everything written: 109 when the peer closed its end first.
  DWORD flush(io_cancel& cancel);
  // Ends the connection for both sides; calls on it fail from now on.
  void shut_down();
  // At the close of the handle that owns this end: ends the connection (shut_down) so
  // that no copy of the descriptor keeps it open, unless a child was given the end as a
  // standard stream, whose copy is its own handle: the connection then ends with its
  // last descriptor, as on Windows with the child's handle.
  void close_end();
  // Gives the socket to a child as a standard stream: returns the descriptor, now
  // blocking (the layer's own calls never wait through its mode), and marks the end as
  // the child's too (close_end).
  int hand_to_child();
  // The server's disconnect: sets the mark, then shuts the connection.
  void disconnect();

 private:
  bool disconnected() const;

  int fd_;
  std::atomic<bool> handed_to_child_{false};
  std::uint32_t* mark_ = nullptr;  // the mapped mark word, or null
};

// Makes a connection's mark file (sealed at its size, close-on-exec): its descriptor,
// or -1 when none can be made.
int make_disconnect_mark();

}  // namespace kvn::platform
