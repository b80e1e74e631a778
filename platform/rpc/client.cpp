// The client side: bindings, associations (one connection each, with one writer and one
// reader at a time: a queue of requests that a caller never waits behind the peer for,
// and a reader that hands replies to the waiting calls), synchronous and asynchronous
// calls, client context handles and the server-pid extension.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <type_traits>

#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/base/server_trust.h"
#include "platform/base/utf16.h"
#include "platform/rpc/accounts.h"
#include "platform/rpc/detail/rpc_internal.h"
#include "platform/sync/event.h"
#include "platform/threads/threadpool.h"

namespace kvn::platform::rpc {

namespace detail {

namespace {

constexpr int so_peerpidfd = 77;  // SO_PEERPIDFD, Linux 6.5

std::atomic<void (*)()> g_async_complete_hook{nullptr};
std::atomic<std::uint32_t> g_process_bound{0};
std::atomic<std::uint32_t> g_reader_linger_ms{0};
std::atomic<void (*)()> g_reader_idle_hook{nullptr};
std::atomic<void (*)(bool)> g_request_write_hook{nullptr};

void request_write_point(bool last_byte_written) {
  if (auto hook = g_request_write_hook.load(std::memory_order_relaxed)) hook(last_byte_written);
}

// The process's bound and its margin (call_bounds.h), unless a test lowered them.
std::size_t process_bound() {
  const std::uint32_t v = g_process_bound.load();
  return v == 0 ? process_call_bound : v;
}
std::size_t process_resume() {
  const std::uint32_t v = g_process_bound.load();
  // (At least 1: below a lowered bound of one call the count must be able to resume.)
  return v == 0 ? process_resume_below : std::max<std::size_t>(1, std::size_t{v} * 3 / 4);
}

std::chrono::milliseconds reader_linger() {
  const std::uint32_t v = g_reader_linger_ms.load();
  return std::chrono::milliseconds(v == 0 ? 30'000 : v);
}

// The pidfd of a connected peer: SO_PEERPIDFD where the kernel has it (no race with pid
// reuse), else pidfd_open of the SO_PEERCRED pid.
int peer_pidfd(int fd, pid_t pid) {
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, so_peerpidfd, &pidfd, &len) == 0 && pidfd >= 0) return pidfd;
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Completes a pending call once; returns true when this completion won.
bool complete(const std::shared_ptr<pending_call>& call, RPC_STATUS status, std::string reply) {
  std::function<void()> notify;
  {
    std::lock_guard lock(call->mu);
    if (call->done) return false;
    call->done = true;
    call->status = status;
    call->reply = std::move(reply);
    notify = std::move(call->on_done);
  }
  call->cv.notify_all();
  if (notify) {
    if (auto hook = g_async_complete_hook.load()) hook();
    notify();
  }
  return true;
}

// The caller's notification routine (given the caller's own state) runs on a thread of
// the layer's pool, never on the thread that completed the call: that thread may hold the
// connection's reader role (a routine there would hold up every reply on the connection)
// or be another caller's, inside its synchronous call. The pool's threads outlive every
// object of the process (nothing of theirs is destroyed at exit), and nothing waits for
// them.
void run_notification_routine(RPCNOTIFICATION_ROUTINE routine, PRPC_ASYNC_STATE state) {
  try {
    thread_pool::instance().submit([routine, state] { routine(state, nullptr, RpcCallComplete); });
  } catch (const std::exception& e) {
    // A routine queued when no further thread could start runs once a thread of the
    // pool is free.
    log_line(std::string("no thread of the pool for a notification routine: ") + e.what());
  }
}

// A duplicate of a caller's event, closed with the call's notification.
struct owned_event {
  explicit owned_event(HANDLE h) : handle(h) {}
  ~owned_event() { CloseHandle(handle); }
  owned_event(const owned_event&) = delete;
  owned_event& operator=(const owned_event&) = delete;
  HANDLE handle;
};

// One sendmsg of what is left of a frame of which `done` bytes went (MSG_DONTWAIT: never
// blocks).
ssize_t write_part(int fd, frame_header& header, std::string& payload, std::size_t done) {
  iovec parts[2];
  int count = 0;
  if (done < sizeof header) parts[count++] = {reinterpret_cast<char*>(&header) + done, sizeof header - done};
  const std::size_t payload_done = done > sizeof header ? done - sizeof header : 0;
  if (payload_done < payload.size()) parts[count++] = {payload.data() + payload_done, payload.size() - payload_done};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = static_cast<std::size_t>(count);
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

frame_header make_header(frame_type type, std::uint32_t call_id, std::uint32_t length) {
  frame_header h{};
  h.magic = frame_magic;
  h.version = frame_version;
  h.type = type;
  h.call_id = call_id;
  h.payload_length = length;
  return h;
}

}  // namespace

client_connection::~client_connection() {
  if (fd >= 0) ::close(fd);
  if (server_pidfd >= 0) ::close(server_pidfd);
}

void client_connection::shutdown() { ::shutdown(fd, SHUT_RDWR); }

bool client_connection::server_alive() const {
  if (server_pidfd < 0) return true;
  pollfd p{server_pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

void client_connection::fail_all() {
  std::unordered_map<std::uint32_t, call_entry> calls;
  std::vector<std::shared_ptr<client_connection>> release;
  {
    std::lock_guard lock(mu);
    broken = true;
    calls.swap(pending);
    // Left to its writer, which alone knows how much of its request went out.
    if (writer_call != 0) calls.erase(writer_call);
    held.clear();
    held_bytes = 0;
    // The queue is dropped by the writer role's holder, which may be writing its front.
    if (!writing) {
      out.clear();
      out_bytes = 0;
    }
    // No reply ends the calls of a closed connection: they no longer count.
    while (counted_calls > 0) uncount(release);
  }
  role_cv.notify_all();
  for (auto& other : release) other->release_held();
  for (auto& [id, entry] : calls) {
    if (!entry.call) continue;
    bool sent;
    {
      std::lock_guard lock(entry.call->mu);
      sent = entry.call->sent;
    }
    complete(entry.call, sent ? RPC_S_CALL_FAILED : RPC_S_CALL_FAILED_DNE, {});
  }
}

bool client_connection::admit(call_entry& entry) {
  if (held_for_connection) return false;
  std::lock_guard lock(process->mu);
  if (process->held || process->calls >= process_bound()) {
    process->held = true;
    if (!waiting_on_process) {
      waiting_on_process = true;
      process->waiting.push_back(weak_from_this());
    }
    return false;
  }
  entry.counted = true;
  if (++counted_calls >= connection_call_bound) held_for_connection = true;
  if (++process->calls >= process_bound()) process->held = true;
  return true;
}

void client_connection::uncount(std::vector<std::shared_ptr<client_connection>>& release) {
  --counted_calls;
  if (held_for_connection && counted_calls < connection_resume_below) {
    held_for_connection = false;
    if (!held.empty()) release.push_back(shared_from_this());
  }
  std::lock_guard lock(process->mu);
  --process->calls;
  if (process->held && process->calls < process_resume()) {
    process->held = false;
    for (auto& weak : process->waiting) {
      auto conn = weak.lock();
      if (!conn) continue;
      // Its mu is not taken here: the flag is guarded by the process's mu.
      conn->waiting_on_process = false;
      release.push_back(std::move(conn));
    }
    process->waiting.clear();
  }
}

void client_connection::release_held() {
  {
    std::lock_guard lock(mu);
    while (!held.empty() && !broken) {
      auto entry = pending.find(held.front().header.call_id);
      if (entry == pending.end() || !admit(entry->second)) break;
      queued_frame f = std::move(held.front());
      held.pop_front();
      const std::size_t total = sizeof f.header + f.payload.size();
      held_bytes -= total;
      out_bytes += total;
      const bool cancel_after = f.cancel_after;
      const std::uint32_t call_id = f.header.call_id;
      out.push_back(std::move(f));
      if (cancel_after) {
        out.push_back({make_header(frame_cancel, call_id, 0), {}, 0, nullptr});
        out_bytes += sizeof(frame_header);
      }
    }
    if (out.empty() || writing || broken) return;
    writing = true;
  }
  write_queue(false);
}

bool client_connection::withdraw(std::uint32_t id) {
  std::vector<std::shared_ptr<client_connection>> release;
  {
    std::lock_guard lock(mu);
    auto entry = pending.find(id);
    if (entry == pending.end()) return false;  // answered, or the connection broke
    bool taken_back = false;
    for (auto f = held.begin(); f != held.end() && !taken_back; ++f) {
      if (f->header.call_id != id) continue;
      held_bytes -= sizeof f->header + f->payload.size();
      held.erase(f);
      taken_back = true;
    }
    for (auto f = out.begin(); f != out.end() && !taken_back; ++f) {
      if (f->header.call_id != id || f->header.type != frame_request || f->started || f->voided) continue;
      // Left in place for the writer, which skips it.
      f->voided = true;
      if (writer_call == id) writer_call = 0;
      out_bytes -= sizeof f->header + f->payload.size();
      taken_back = true;
    }
    if (!taken_back) {
      // Counted on until its late reply is read (by the connection's reader) or the
      // connection closes.
      entry->second.call = nullptr;
      return true;
    }
    if (entry->second.counted) uncount(release);
    pending.erase(entry);
  }
  for (auto& conn : release) conn->release_held();
  return false;
}

RPC_STATUS client_connection::send(frame_header header, std::string& payload, const std::shared_ptr<pending_call>& call,
                                   bool bounded, std::uint32_t* id) {
  const std::size_t total = sizeof header + payload.size();
  header.payload_length = static_cast<std::uint32_t>(payload.size());
  {
    std::lock_guard lock(mu);
    if (broken) return RPC_S_CALL_FAILED_DNE;
    const std::size_t queued = out_bytes + held_bytes;
    if (bounded && queued > 0 && queued + total > max_queued_request_bytes) return RPC_S_SERVER_TOO_BUSY;
    if (call) {
      *id = next_id++;
      if (next_id == 0) next_id = 1;
      header.call_id = *id;
      call_entry& entry = pending[*id];
      entry.call = call;
      // Beyond the server's bounds (or behind requests held back for them) the request
      // waits unwritten.
      if (!held.empty() || !admit(entry)) {
        held.push_back({header, std::move(payload), 0, call});
        held_bytes += total;
        return RPC_S_OK;
      }
    } else if (header.type == frame_cancel) {
      // A cancel of a request still held back follows that request.
      for (auto& f : held) {
        if (f.header.call_id != header.call_id) continue;
        f.cancel_after = true;
        return RPC_S_OK;
      }
    }
    if (writing) {  // the role's holder writes it after the frames before it
      out.push_back({header, std::move(payload), 0, call});
      out_bytes += total;
      return RPC_S_OK;
    }
    writing = true;
    if (call) writer_call = *id;
  }
  // Nothing waits: the frame is written at once, as far as the socket takes it. Its
  // bytes are this function's from here: once the request is written the call may
  // complete, and its caller's state (where `payload` lives) go.
  std::string bytes = std::move(payload);
  std::size_t done = 0;
  bool failed = false;
  if (call) request_write_point(false);
  while (done < total) {
    const ssize_t n = write_part(fd, header, bytes, done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    failed = !(n < 0 && errno == EAGAIN);
    break;
  }
  if (call && done == total) request_write_point(true);
  // This writer decides how the call fares: a fail_all meanwhile left it alone.
  bool lost = false;  // the connection broke: no reply will end the call
  if (failed) {
    shutdown();
    fail_all();
  }
  {
    std::lock_guard lock(mu);
    if (done == total) {
      writer_call = 0;
      lost = broken;
      if (call) {
        std::lock_guard call_lock(call->mu);
        call->sent = true;
      }
    } else if (!broken) {
      // The socket is full: the rest waits in front of what others queued meanwhile,
      // still this writer's call. Of a frame the socket refused outright nothing went:
      // its call may still take it back.
      queued_frame rest{header, std::move(bytes), done, call};
      rest.started = done > 0;
      rest.write_point_passed = true;
      out.push_front(std::move(rest));
      out_bytes += total;
    } else {
      writer_call = 0;
      out.clear();
      out_bytes = 0;
      writing = false;
      lost = true;
    }
  }
  if (lost && done < total) {
    if (!call) return RPC_S_OK;
    // A server that ended since the last call: nothing was written, so the call is taken
    // back (its entry and count went with the connection's) and the caller may connect
    // afresh. Part of it written: the server can't have run it.
    if (done == 0) {
      payload = std::move(bytes);
      return RPC_S_CALL_FAILED_DNE;
    }
    complete(call, RPC_S_CALL_FAILED_DNE, {});
    return RPC_S_OK;
  }
  if (lost && call) complete(call, RPC_S_CALL_FAILED, {});
  if (done == total) give_buffer(std::move(bytes));
  write_queue(false);
  return RPC_S_OK;
}

void client_connection::write_queue(bool wait) {
  auto last_progress = clock::now();
  for (;;) {
    queued_frame* f;
    ssize_t n;
    int error;
    {
      std::unique_lock lock(mu);
      while (!out.empty() && out.front().voided) out.pop_front();  // its bytes were taken off the count
      if (out.empty() || broken) {
        // A request of which this writer wrote part (or none, as the front) was left to it.
        std::shared_ptr<pending_call> lost;
        if (writer_call != 0 && !out.empty() && out.front().header.call_id == writer_call) lost = out.front().call;
        writer_call = 0;
        out.clear();
        out_bytes = 0;
        writing = false;
        lock.unlock();
        if (lost) complete(lost, RPC_S_CALL_FAILED_DNE, {});
        return;
      }
      f = &out.front();  // stays in place: only this thread removes frames
      if (f->call) writer_call = f->header.call_id;
      if (f->call && !f->write_point_passed) {
        // The hook may end the call: the queue is looked at afresh after it.
        f->write_point_passed = true;
        lock.unlock();
        request_write_point(false);
        continue;
      }
      if (!f->started) {
        // Nothing of it went, so its call may take it back until a byte goes: written
        // under mu, so that withdraw never voids it while it is being written.
        n = write_part(fd, f->header, f->payload, f->done);
        error = errno;
        if (n > 0) f->started = true;
      } else {
        lock.unlock();
        n = write_part(fd, f->header, f->payload, f->done);
        error = errno;
      }
    }
    const std::size_t total = sizeof f->header + f->payload.size();
    if (n > 0) {
      last_progress = clock::now();
      const bool whole = f->done + static_cast<std::size_t>(n) == total;
      if (whole && f->call) request_write_point(true);
      std::shared_ptr<pending_call> lost;  // written in full on a connection that broke
      {
        std::lock_guard lock(mu);
        f->done += static_cast<std::size_t>(n);
        if (whole) {
          if (f->call) {
            writer_call = 0;
            {
              std::lock_guard call_lock(f->call->mu);
              f->call->sent = true;
            }
            if (broken) lost = std::move(f->call);
          }
          give_buffer(std::move(f->payload));
          out_bytes -= total;
          out.pop_front();
        }
      }
      if (lost) complete(lost, RPC_S_CALL_FAILED, {});
      continue;
    }
    if (n < 0 && error == EINTR) continue;
    if (n < 0 && error == EAGAIN) {
      if (!wait) {
        // The socket is full: a thread of the connection writes on as it drains, so that
        // the caller does not wait on the peer.
        try {
          std::thread([conn = shared_from_this()] { conn->write_queue(true); }).detach();
          return;
        } catch (const std::exception&) {
          log_line("no thread to write to server process " + std::to_string(server_pid) + "; connection closed");
        }
      } else {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              last_progress + std::chrono::milliseconds(send_limit_ms()) - clock::now())
                              .count();
        if (left > 0) {
          pollfd p{fd, POLLOUT, 0};
          const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 3'600'000)));
          if (r >= 0 || errno == EINTR) continue;  // writable, hung up (the send says), or time to look again
        }
        log_line("requests to server process " + std::to_string(server_pid) +
                 " made no progress within the send limit; connection closed");
      }
    }
    // Broken, out of time or no thread: the connection closes and its calls fail; the
    // front request, left to this writer, with it (not written in full).
    shutdown();
    fail_all();
    std::shared_ptr<pending_call> lost;
    {
      std::lock_guard lock(mu);
      if (writer_call != 0 && !out.empty() && out.front().header.call_id == writer_call) lost = out.front().call;
      writer_call = 0;
      out.clear();
      out_bytes = 0;
      writing = false;
    }
    if (lost) complete(lost, RPC_S_CALL_FAILED_DNE, {});
    return;
  }
}

ssize_t client_connection::receive(void* out_bytes_, std::size_t size, clock::time_point deadline) {
  for (;;) {
    if (!maybe_more_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) return 0;
      pollfd pfd{fd, POLLIN | POLLRDHUP, 0};
      const int r = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left + 1, 3'600'000)));
      if (r < 0 && errno != EINTR) return -1;
      if (r <= 0) continue;
    }
    const ssize_t n = ::recv(fd, out_bytes_, size, MSG_DONTWAIT);
    if (n > 0) {
      maybe_more_ = static_cast<std::size_t>(n) == size;
      return n;
    }
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return -1;
    maybe_more_ = false;
  }
}

bool client_connection::read_one_frame(clock::time_point deadline, bool for_call) {
  constexpr std::size_t in_room = 64 * 1024;
  if (in.size() < in_room) in.resize(in_room);
  if (!frame_started) {
    if (in_begin == in_end) {
      in_begin = in_end = 0;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      pollfd pfd{fd, POLLIN | POLLRDHUP, 0};
      const int r = ::poll(&pfd, 1, left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 3'600'000)));
      if (r == 0 || (r < 0 && errno == EINTR)) return true;
      maybe_more_ = true;  // something is there (or the end of the stream)
    }
    frame_started = true;
    frame_progress = clock::now();
  } else {
    maybe_more_ = true;  // what arrived while no one read counts as progress
  }
  // A started frame must keep arriving: it may make no progress for the frame limit, so
  // that a large reply from a server starved of processor time is not cut off while it
  // progresses. A holder reading for a call of its own stops at that call's limit and
  // leaves what it has of the frame to the next holder.
  const auto frame_limit = std::chrono::milliseconds(frame_limit_ms());
  bool ok = true;        // false: the connection closes
  bool stopped = false;  // at the call's limit, the frame left as it is
  const auto take = [&](char* to, std::size_t room) -> std::size_t {
    const auto progress_end = frame_progress + frame_limit;
    const bool call_first = for_call && deadline < progress_end;
    const ssize_t n = receive(to, room, call_first ? deadline : progress_end);
    if (n > 0) {
      frame_progress = clock::now();
      return static_cast<std::size_t>(n);
    }
    if (n == 0 && call_first) stopped = true;
    else ok = false;
    return 0;
  };
  if (!frame_has_header) {
    if (in_end - in_begin < sizeof frame_head && in_begin > 0) {  // room for a header at the end
      std::memmove(in.data(), in.data() + in_begin, in_end - in_begin);
      in_end -= in_begin;
      in_begin = 0;
    }
    while (ok && !stopped && in_end - in_begin < sizeof frame_head) in_end += take(in.data() + in_end, in.size() - in_end);
    if (stopped) return true;
    if (ok) {
      std::memcpy(&frame_head, in.data() + in_begin, sizeof frame_head);
      in_begin += sizeof frame_head;
      const frame_header& h = frame_head;
      if (h.magic != frame_magic || h.version != frame_version || (h.type != frame_reply && h.type != frame_fault) ||
          h.payload_length > max_frame_payload || (h.type == frame_fault && h.payload_length != 0)) {
        log_line("malformed frame from server process " + std::to_string(server_pid) + "; connection closed");
        ok = false;
      } else {
        frame_has_header = true;
        frame_payload = take_buffer();
        const std::size_t buffered = std::min<std::size_t>(in_end - in_begin, h.payload_length);
        frame_payload.assign(in.data() + in_begin, buffered);
        in_begin += buffered;
      }
    }
  }
  while (ok && !stopped && frame_payload.size() < frame_head.payload_length) {
    // Grows as bytes arrive, never to the header's length at once.
    const std::size_t have = frame_payload.size();
    const std::size_t room =
        std::min<std::size_t>(frame_head.payload_length, std::max<std::size_t>(have * 2, 65536)) - have;
    frame_payload.resize(have + room);
    const std::size_t n = take(frame_payload.data() + have, room);
    frame_payload.resize(have + n);
    if (!ok) log_line("incomplete frame from server process " + std::to_string(server_pid) + "; connection closed");
  }
  if (stopped) return true;
  // The frame is whole (or the connection closes): the next one starts afresh.
  const frame_header h = frame_head;
  std::string payload = std::move(frame_payload);
  frame_payload.clear();
  frame_started = frame_has_header = false;
  if (!ok) {
    give_buffer(std::move(payload));
    shutdown();
    fail_all();
    return false;
  }
  std::shared_ptr<pending_call> call;
  std::vector<std::shared_ptr<client_connection>> release;
  {
    std::lock_guard lock(mu);
    auto it = pending.find(h.call_id);
    if (it != pending.end()) {
      call = std::move(it->second.call);
      if (it->second.counted) uncount(release);
      pending.erase(it);
    }
  }
  for (auto& conn : release) conn->release_held();
  if (!call) {  // a late reply of a call that gave up
    give_buffer(std::move(payload));
    return true;
  }
  if (h.type == frame_fault) complete(call, h.status == 0 ? RPC_S_PROTOCOL_ERROR : static_cast<RPC_STATUS>(h.status), {});
  else complete(call, RPC_S_OK, std::move(payload));
  return true;
}

bool client_connection::wait_for(const std::function<bool()>& done, clock::time_point deadline) {
  std::unique_lock lock(mu);
  for (;;) {
    if (done()) return true;
    if (clock::now() >= deadline) return false;
    if (!reading && !broken) {
      reading = true;
      lock.unlock();
      read_one_frame(deadline, true);
      lock.lock();
      reading = false;
      role_cv.notify_all();
      continue;
    }
    if (broken) {
      // The calls have failed already; `done` sees it at once.
      role_cv.wait_until(lock, std::min(deadline, clock::now() + std::chrono::milliseconds(10)));
      continue;
    }
    role_cv.wait_until(lock, deadline);
  }
}

void client_connection::start_reader() {
  {
    std::lock_guard lock(mu);
    if (async_reader || broken) return;
    async_reader = true;
  }
  try {
    std::thread([conn = shared_from_this()] { conn->async_reader_loop(); }).detach();
  } catch (const std::exception&) {
    // A synchronous caller or the next start reads instead; calls given up on stop
    // counting at the latest when the connection closes.
    std::lock_guard lock(mu);
    async_reader = false;
  }
}

void client_connection::async_reader_loop() {
  // Stays a while after the last asynchronous call has completed, so that a sequence of
  // calls is read by one thread rather than by a thread started for each; and beyond
  // that while calls are counted, so that the late reply of a call given up on is read
  // whenever it comes and the call stops counting towards the server's bounds.
  const auto linger = reader_linger();
  std::unique_lock lock(mu);
  auto last_busy = clock::now();
  bool idle_told = false;
  while (!broken) {
    if (async_pending > 0) {
      last_busy = clock::now();
      idle_told = false;
    } else if (clock::now() - last_busy >= linger) {
      if (!idle_told) {
        idle_told = true;
        if (auto hook = g_reader_idle_hook.load()) {
          lock.unlock();
          hook();
          lock.lock();
          continue;
        }
      }
      if (counted_calls == 0) break;
    }
    if (!reading) {
      reading = true;
      lock.unlock();
      read_one_frame(clock::now() + std::chrono::seconds(1), false);
      lock.lock();
      reading = false;
      role_cv.notify_all();
      continue;
    }
    role_cv.wait_for(lock, std::chrono::seconds(1));
  }
  async_reader = false;
}

std::shared_ptr<server_process_calls> server_process_calls_of(pid_t pid) {
  static std::mutex registry_mu;
  static auto* registry = new std::unordered_map<pid_t, std::weak_ptr<server_process_calls>>;
  std::lock_guard lock(registry_mu);
  std::erase_if(*registry, [](const auto& item) { return item.second.expired(); });
  auto& weak = (*registry)[pid];
  auto counts = weak.lock();
  if (!counts) {
    counts = std::make_shared<server_process_calls>();
    weak = counts;
  }
  return counts;
}

association::~association() {
  if (!conn) return;
  // No caller can use the connection any longer (calls, asynchronous call records and
  // context handles all hold the association): it closes, and the calls it still counts,
  // given up on with their replies unread, stop counting and release the requests held
  // back behind them. (Not in ~client_connection: uncounting needs a shared owner.)
  conn->shutdown();
  conn->fail_all();
}

namespace {

// Whether a client reaches a server running as `uid`: the clients' one rule
// (server_trust.h); with `own_only`, root and this process's own account alone.
bool server_trusted(uid_t uid, bool own_only) {
  return trusts_server(uid, own_only ? server_trust::own_only : server_trust::machine);
}

}  // namespace

std::shared_ptr<association> make_association(const std::wstring& endpoint, bool own_server_only,
                                              RPC_STATUS* status) {
  const int fd = connect_endpoint(endpoint, status);
  if (fd < 0) return nullptr;
  // The server's account, checked before anything is written: a server of another
  // account (one that took the name first on an opened machine) is treated as absent.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    log_line("the server of endpoint \"" + to_utf8(endpoint) + "\" can't be told (" + std::strerror(errno) +
             "); not used");
    ::close(fd);
    *status = RPC_S_SERVER_UNAVAILABLE;
    return nullptr;
  }
  if (!server_trusted(cred.uid, own_server_only)) {
    log_line("the server of endpoint \"" + to_utf8(endpoint) + "\" runs as " + account_of(cred.uid) +
             (own_server_only ? ", neither root nor this process's account"
                              : ", neither root, the machine folder's owner nor this process's account") +
             "; not used");
    ::close(fd);
    *status = RPC_S_SERVER_UNAVAILABLE;
    return nullptr;
  }
  auto conn = std::make_shared<client_connection>();
  conn->fd = fd;
  conn->server_pid = cred.pid;
  conn->server_uid = cred.uid;
  conn->server_pidfd = peer_pidfd(fd, cred.pid);
  conn->process = server_process_calls_of(conn->server_pid);
  auto assoc = std::make_shared<association>();
  assoc->conn = std::move(conn);
  *status = RPC_S_OK;
  return assoc;
}

std::shared_ptr<association> client_binding::get_association(RPC_STATUS* status) {
  std::lock_guard lock(mu);
  if (assoc) {
    // A server that ended since the last call is found when the request can't be
    // written: the call then connects afresh (Windows reconnects too).
    auto& conn = *assoc->conn;
    std::lock_guard conn_lock(conn.mu);
    if (!conn.broken) {
      *status = RPC_S_OK;
      return assoc;
    }
  }
  assoc = make_association(endpoint, own_server_only, status);
  return assoc;
}

RPC_STATUS set_client_context(void** context, const std::shared_ptr<association>& assoc, const token& value,
                              const UUID& object) {
  auto existing = *context ? find_as<client_context>(*context, handle_kind::context) : nullptr;
  if (value == token{}) {
    if (existing) unregister_handle(*context, handle_kind::context);
    *context = nullptr;
    return RPC_S_OK;
  }
  if (existing && existing->value == value && existing->assoc == assoc) return RPC_S_OK;
  if (existing) unregister_handle(*context, handle_kind::context);
  auto created = std::make_shared<client_context>();
  created->assoc = assoc;
  created->value = value;
  created->object = object;
  *context = created.get();
  register_handle(std::move(created));
  return RPC_S_OK;
}

RPC_STATUS read_client_context(void* context, std::shared_ptr<association>* assoc, token* value, UUID* object) {
  auto ctx = find_as<client_context>(context, handle_kind::context);
  if (!ctx) return RPC_X_SS_CONTEXT_DAMAGED;
  *assoc = ctx->assoc;
  *value = ctx->value;
  *object = ctx->object;
  return RPC_S_OK;
}

namespace {

// Registers the call and queues its request. RPC_S_OK with *id set and *conn the
// connection the call was registered on (the call may have completed already). A call
// made on a binding whose connection turns out to be broken before a byte of the request
// was written connects afresh once, unless someone completed it meanwhile; a call for
// which this returns an error was never completed.
RPC_STATUS send_request(client_call_state& state, const std::shared_ptr<pending_call>& call, std::uint32_t* id,
                        bool bounded, std::shared_ptr<client_connection>* conn) {
  frame_header h = make_header(frame_request, 0, 0);
  h.interface_id = state.interface_id;
  h.major = state.major;
  h.minor = state.minor;
  h.procnum = state.procnum;
  h.object = state.object;
  std::shared_ptr<client_connection> used = state.assoc->conn;
  RPC_STATUS st = used->send(h, state.in.bytes(), call, bounded, id);
  if (st == RPC_S_CALL_FAILED_DNE && state.binding) {
    bool done;
    {
      std::lock_guard lock(call->mu);
      done = call->done;
    }
    if (done) {  // it has reported how it ended
      *conn = std::move(used);
      return RPC_S_OK;
    }
    RPC_STATUS status = RPC_S_OK;
    auto fresh = state.binding->get_association(&status);
    if (!fresh) return status;
    state.assoc = std::move(fresh);
    used = state.assoc->conn;
    st = used->send(h, state.in.bytes(), call, bounded, id);
  }
  if (st == RPC_S_OK) *conn = std::move(used);
  return st;
}

// Tells the server that the client gave up on a call, without waiting (behind the
// frames queued before it).
void send_cancel(client_connection& conn, std::uint32_t id) {
  std::uint32_t unused = 0;
  std::string none;
  conn.send(make_header(frame_cancel, id, 0), none, nullptr, false, &unused);
}

const RPC_SYNTAX_IDENTIFIER* interface_id_of(RPC_IF_HANDLE interface) {
  if (interface == nullptr) return nullptr;
  return &static_cast<const RPC_CLIENT_INTERFACE*>(interface)->InterfaceId;
}

}  // namespace

}  // namespace detail

// --- client_call --------------------------------------------------------------------

using namespace detail;

namespace {
// The limit of this thread's calls on context handles (context_call_limit; 0: the default).
thread_local std::uint32_t thread_context_call_limit_ms = 0;
}  // namespace

client_call::client_call(std::unique_ptr<client_call_state> state) : state_(std::move(state)) {}

client_call::client_call(RPC_BINDING_HANDLE binding, RPC_IF_HANDLE interface, unsigned procnum)
    : client_call(std::make_unique<client_call_state>()) {
  const RPC_SYNTAX_IDENTIFIER* id = interface_id_of(interface);
  auto b = find_as<client_binding>(binding, handle_kind::client_binding);
  if (id == nullptr) state_->setup_status = RPC_S_UNKNOWN_IF;
  else if (!b) state_->setup_status = find_handle(binding, handle_kind::server_binding) ? RPC_S_WRONG_KIND_OF_BINDING
                                                                                          : RPC_S_INVALID_BINDING;
  if (state_->setup_status != RPC_S_OK) return;
  state_->interface_id = id->SyntaxGUID;
  state_->major = id->SyntaxVersion.MajorVersion;
  state_->minor = id->SyntaxVersion.MinorVersion;
  state_->procnum = procnum;
  {
    std::lock_guard lock(b->mu);
    state_->object = b->object;
    state_->call_limit_ms = b->call_limit_ms;
  }
  RPC_STATUS status = RPC_S_OK;
  state_->assoc = b->get_association(&status);
  state_->setup_status = status;
  state_->binding = std::move(b);
}

client_call client_call::on_context(void* context_handle, RPC_IF_HANDLE interface, unsigned procnum) {
  client_call call(std::make_unique<client_call_state>());
  auto& s = *call.state_;
  const RPC_SYNTAX_IDENTIFIER* id = interface_id_of(interface);
  if (id == nullptr) {
    s.setup_status = RPC_S_UNKNOWN_IF;
    return call;
  }
  s.interface_id = id->SyntaxGUID;
  s.major = id->SyntaxVersion.MajorVersion;
  s.minor = id->SyntaxVersion.MinorVersion;
  s.procnum = procnum;
  if (context_handle == nullptr) {
    s.setup_status = RPC_X_SS_IN_NULL_CONTEXT;
    return call;
  }
  token value{};
  s.setup_status = read_client_context(context_handle, &s.assoc, &value, &s.object);
  s.call_limit_ms = thread_context_call_limit_ms != 0 ? thread_context_call_limit_ms : default_call_limit_ms;
  return call;
}

context_call_limit::context_call_limit(std::uint32_t ms) noexcept : previous_(thread_context_call_limit_ms) {
  thread_context_call_limit_ms = ms;
}
context_call_limit::~context_call_limit() { thread_context_call_limit_ms = previous_; }

client_call::~client_call() = default;
client_call::client_call(client_call&& other) noexcept : state_(std::move(other.state_)) {}

arg_writer& client_call::in() { return state_->in; }
arg_reader& client_call::out() { return state_->out; }

RPC_STATUS client_call::invoke() {
  auto& s = *state_;
  if (s.setup_status != RPC_S_OK) return s.setup_status;
  if (!s.in.ok()) return s.in.status();
  if (s.invoked) return RPC_S_INVALID_ARG;
  s.invoked = true;
  auto call = std::make_shared<pending_call>();
  const auto deadline = clock::now() + std::chrono::milliseconds(s.call_limit_ms);
  std::uint32_t id = 0;
  std::shared_ptr<client_connection> conn;
  if (RPC_STATUS st = send_request(s, call, &id, false, &conn); st != RPC_S_OK) return st;
  const bool finished = conn->wait_for(
      [&] {
        std::lock_guard call_lock(call->mu);
        return call->done;
      },
      deadline);
  std::unique_lock lock(call->mu);
  if (!finished && !call->done) {
    // Out of time: the call completes as cancelled; a late reply is discarded.
    call->done = true;
    lock.unlock();
    // A request not written yet is never sent; one written is cancelled, and its late
    // reply is read by the connection's reader, however long the binding stays idle.
    if (conn->withdraw(id)) {
      send_cancel(*conn, id);
      conn->start_reader();
    }
    return RPC_S_CALL_CANCELLED;
  }
  if (call->status != RPC_S_OK) return call->status;
  s.reply = std::move(call->reply);
  s.out.reset(s.reply.data(), s.reply.size());
  return RPC_S_OK;
}

RPC_STATUS client_call::finish() {
  state_->out.finish();
  return state_->out.status();
}

RPC_STATUS client_call::start_async(PRPC_ASYNC_STATE state, unmarshal_fn unmarshal) {
  if (state == nullptr || state->Size != sizeof(RPC_ASYNC_STATE)) return RPC_S_INVALID_ASYNC_HANDLE;
  // The call is refused before anything is sent when its caller would never be told it
  // completed: an APC, an I/O completion port or a window message is not delivered.
  // Read as the integer it is: the caller may have stored any value there.
  std::underlying_type_t<RPC_NOTIFICATION_TYPES> type;
  std::memcpy(&type, &state->NotificationType, sizeof type);
  switch (type) {
    case RpcNotificationTypeNone:
    case RpcNotificationTypeEvent:
    case RpcNotificationTypeCallback: break;
    case RpcNotificationTypeApc:
    case RpcNotificationTypeIoc:
    case RpcNotificationTypeHwnd: return RPC_S_CANNOT_SUPPORT;
    default: return RPC_S_INVALID_ARG;
  }
  auto& s = *state_;
  if (s.setup_status != RPC_S_OK) return s.setup_status;
  if (!s.in.ok()) return s.in.status();
  if (s.invoked) return RPC_S_INVALID_ARG;
  s.invoked = true;
  auto record = std::make_unique<async_client_call>();
  record->call = std::make_shared<pending_call>();
  record->unmarshal = std::move(unmarshal);
  pending_call* counted = record->call.get();
  // The notification is taken now, the event as a handle of the runtime's own: once the
  // call reads as complete the caller may free its call state and close its event, and
  // the notification is given after that.
  const RPC_NOTIFICATION_TYPES notification = state->NotificationType;
  std::shared_ptr<owned_event> event;
  RPCNOTIFICATION_ROUTINE routine = nullptr;
  if (notification == RpcNotificationTypeEvent) {
    HANDLE copy = nullptr;
    if (state->u.hEvent != nullptr && DuplicateHandle(current_process_pseudo_handle(), state->u.hEvent,
                                                      current_process_pseudo_handle(), &copy, 0, FALSE,
                                                      DUPLICATE_SAME_ACCESS))
      event = std::make_shared<owned_event>(copy);
  } else if (notification == RpcNotificationTypeCallback) {
    routine = state->u.NotificationRoutine;
  }
  record->call->on_done = [state, counted, event, routine] {
    // The connection that counts the call (set before the call could complete).
    if (auto conn = counted->counted_on.lock()) {
      std::lock_guard lock(conn->mu);
      if (counted->counted_async) {
        counted->counted_async = false;
        --conn->async_pending;
      }
    }
    if (event) SetEvent(event->handle);
    if (routine) run_notification_routine(routine, state);
  };
  state->RuntimeInfo = record.get();
  auto call = record->call;
  record->state = std::move(state_);
  // Never waits on the peer: the request is queued when the socket does not take it. The
  // call's id is stored in its record before the request is written.
  std::shared_ptr<client_connection> conn;
  if (RPC_STATUS st = send_request(*record->state, call, &record->call_id, true, &conn); st != RPC_S_OK) {
    // The call was never completed: its record is still this function's.
    state_ = std::move(record->state);
    state->RuntimeInfo = nullptr;
    std::lock_guard lock(call->mu);
    call->on_done = nullptr;
    return st;
  }
  // Owned by the call state until RpcAsyncCompleteCall, which the notification routine
  // may already have called: from here only `call` and `conn` are used, never the record
  // or the caller's state.
  record.release();
  // A thread of the connection reads while asynchronous calls may come.
  bool start_reader = false;
  {
    std::lock_guard lock(conn->mu);
    bool done;
    {
      std::lock_guard call_lock(call->mu);
      done = call->done;
      if (!done) call->counted_on = conn;
    }
    if (!done) {
      ++conn->async_pending;
      call->counted_async = true;
      start_reader = true;
    }
  }
  if (start_reader) conn->start_reader();
  return RPC_S_OK;
}

void set_async_complete_hook_for_tests(void (*hook)()) { detail::g_async_complete_hook.store(hook); }
void set_client_process_bound_for_tests(std::uint32_t calls) { detail::g_process_bound.store(calls); }
void set_async_reader_linger_for_tests(std::uint32_t ms) { detail::g_reader_linger_ms.store(ms); }
void set_async_reader_idle_hook_for_tests(void (*hook)()) { detail::g_reader_idle_hook.store(hook); }
void set_request_write_hook_for_tests(void (*hook)(bool)) { detail::g_request_write_hook.store(hook); }

// --- bindings -----------------------------------------------------------------------

}  // namespace kvn::platform::rpc

using namespace kvn::platform::rpc;
using namespace kvn::platform::rpc::detail;

RPC_STATUS RpcBindingFromStringBindingW(RPC_WSTR string_binding, RPC_BINDING_HANDLE* binding) {
  if (binding == nullptr) return RPC_S_INVALID_ARG;
  *binding = nullptr;
  auto b = std::make_shared<client_binding>();
  if (RPC_STATUS s = parse_string_binding(string_binding, &b->object, &b->network_address, &b->endpoint, &b->options);
      s != RPC_S_OK)
    return s;
  if (b->endpoint.empty()) return RPC_S_INVALID_ENDPOINT_FORMAT;
  if (!b->network_address.empty()) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::wstring local(host, host + std::strlen(host));
    if (b->network_address != L"localhost" && b->network_address != local) return RPC_S_INVALID_STRING_BINDING;
  }
  *binding = b.get();
  register_handle(std::move(b));
  return RPC_S_OK;
}

RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* binding) {
  if (binding == nullptr) return RPC_S_INVALID_ARG;
  if (!unregister_handle(*binding, handle_kind::client_binding)) {
    return find_handle(*binding, handle_kind::server_binding) ? RPC_S_WRONG_KIND_OF_BINDING : RPC_S_INVALID_BINDING;
  }
  *binding = nullptr;
  return RPC_S_OK;
}

RPC_STATUS RpcBindingCopy(RPC_BINDING_HANDLE source, RPC_BINDING_HANDLE* destination) {
  if (destination == nullptr) return RPC_S_INVALID_ARG;
  auto b = find_as<client_binding>(source, handle_kind::client_binding);
  if (!b) return RPC_S_INVALID_BINDING;
  auto copy = std::make_shared<client_binding>();
  {
    std::lock_guard lock(b->mu);
    copy->object = b->object;
    copy->network_address = b->network_address;
    copy->endpoint = b->endpoint;
    copy->options = b->options;
    copy->call_limit_ms = b->call_limit_ms;
    copy->own_server_only = b->own_server_only;
  }
  *destination = copy.get();
  register_handle(std::move(copy));
  return RPC_S_OK;
}

RPC_STATUS RpcBindingToStringBindingW(RPC_BINDING_HANDLE binding, RPC_WSTR* string_binding) {
  if (string_binding == nullptr) return RPC_S_INVALID_ARG;
  *string_binding = nullptr;
  std::wstring text;
  if (auto b = find_as<client_binding>(binding, handle_kind::client_binding)) {
    std::lock_guard lock(b->mu);
    text = compose_string_binding(b->object, b->endpoint);
  } else if (auto call = server_call_of(binding)) {
    text = compose_string_binding(call->binding->object, call->conn_endpoint());
  } else {
    return binding == nullptr ? RPC_S_NO_CALL_ACTIVE : RPC_S_INVALID_BINDING;
  }
  *string_binding = copy_string(text);
  return *string_binding ? RPC_S_OK : RPC_S_OUT_OF_MEMORY;
}

RPC_STATUS RpcBindingSetObject(RPC_BINDING_HANDLE binding, UUID* object_uuid) {
  auto b = find_as<client_binding>(binding, handle_kind::client_binding);
  if (!b) return RPC_S_INVALID_BINDING;
  std::lock_guard lock(b->mu);
  b->object = object_uuid ? *object_uuid : UUID{};
  return RPC_S_OK;
}

RPC_STATUS RpcBindingInqObject(RPC_BINDING_HANDLE binding, UUID* object_uuid) {
  if (object_uuid == nullptr) return RPC_S_INVALID_ARG;
  if (auto b = find_as<client_binding>(binding, handle_kind::client_binding)) {
    std::lock_guard lock(b->mu);
    *object_uuid = b->object;
    return RPC_S_OK;
  }
  if (auto call = server_call_of(binding)) {
    *object_uuid = call->binding->object;
    return RPC_S_OK;
  }
  return RPC_S_INVALID_BINDING;
}

RPC_STATUS RpcBindingSetOption(RPC_BINDING_HANDLE binding, ULONG option, ULONG_PTR value) {
  auto b = find_as<client_binding>(binding, handle_kind::client_binding);
  if (!b) return RPC_S_INVALID_BINDING;
  if (option != RPC_C_OPT_CALL_TIMEOUT) return RPC_S_INVALID_ARG;
  std::lock_guard lock(b->mu);
  b->call_limit_ms = value == 0 || value > 0xFFFFFFFFu ? default_call_limit_ms : static_cast<std::uint32_t>(value);
  return RPC_S_OK;
}

RPC_STATUS RpcBindingInqOption(RPC_BINDING_HANDLE binding, ULONG option, ULONG_PTR* value) {
  auto b = find_as<client_binding>(binding, handle_kind::client_binding);
  if (!b) return RPC_S_INVALID_BINDING;
  if (option != RPC_C_OPT_CALL_TIMEOUT || value == nullptr) return RPC_S_INVALID_ARG;
  std::lock_guard lock(b->mu);
  *value = b->call_limit_ms;
  return RPC_S_OK;
}

RPC_STATUS RpcMgmtSetComTimeout(RPC_BINDING_HANDLE binding, unsigned int timeout) {
  static constexpr std::uint32_t limits[] = {1'000, 2'000, 5'000, 10'000, 30'000,
                                             default_call_limit_ms, 600'000, 900'000, 1'200'000, 1'800'000};
  if (timeout > RPC_C_BINDING_INFINITE_TIMEOUT) return RPC_S_INVALID_TIMEOUT;
  const std::uint32_t ms = timeout == RPC_C_BINDING_INFINITE_TIMEOUT ? default_call_limit_ms : limits[timeout];
  return RpcBindingSetOption(binding, RPC_C_OPT_CALL_TIMEOUT, ms);
}

RPC_STATUS RpcBindingVectorFree(RPC_BINDING_VECTOR** binding_vector) {
  if (binding_vector == nullptr || *binding_vector == nullptr) return RPC_S_INVALID_ARG;
  for (ULONG i = 0; i < (*binding_vector)->Count; ++i) RpcBindingFree(&(*binding_vector)->BindingH[i]);
  std::free(*binding_vector);
  *binding_vector = nullptr;
  return RPC_S_OK;
}

RPC_STATUS RpcSsDestroyClientContext(void** context_handle) {
  if (context_handle == nullptr) return RPC_S_INVALID_ARG;
  if (!unregister_handle(*context_handle, handle_kind::context)) return RPC_X_SS_CONTEXT_DAMAGED;
  *context_handle = nullptr;
  return RPC_S_OK;
}

namespace kvn::platform::rpc {

namespace {
RPC_STATUS server_pid_of(const std::shared_ptr<association>& assoc, DWORD* pid) {
  auto& conn = *assoc->conn;
  {
    std::lock_guard lock(conn.mu);
    if (conn.broken) return RPC_S_CALL_FAILED;
  }
  if (!conn.server_alive()) return RPC_S_CALL_FAILED;
  *pid = static_cast<DWORD>(conn.server_pid);
  return RPC_S_OK;
}
}  // namespace

RPC_STATUS binding_server_pid(RPC_BINDING_HANDLE binding, DWORD* pid) {
  if (pid == nullptr) return RPC_S_INVALID_ARG;
  auto b = find_as<client_binding>(binding, handle_kind::client_binding);
  if (!b) return RPC_S_INVALID_BINDING;
  RPC_STATUS status = RPC_S_OK;
  auto assoc = b->get_association(&status);
  if (!assoc) return status;
  return server_pid_of(assoc, pid);
}

RPC_STATUS binding_require_own_server(RPC_BINDING_HANDLE binding) {
  auto b = find_as<client_binding>(binding, handle_kind::client_binding);
  if (!b) return RPC_S_INVALID_BINDING;
  std::lock_guard lock(b->mu);
  b->own_server_only = true;
  // A connection made already is kept only when its server passes: the next call
  // connects afresh otherwise.
  if (b->assoc && !server_trusted(b->assoc->conn->server_uid, true)) b->assoc.reset();
  return RPC_S_OK;
}

RPC_STATUS context_server_pid(void* context_handle, DWORD* pid) {
  if (pid == nullptr) return RPC_S_INVALID_ARG;
  std::shared_ptr<association> assoc;
  token value{};
  UUID object{};
  if (RPC_STATUS s = read_client_context(context_handle, &assoc, &value, &object); s != RPC_S_OK) return s;
  return server_pid_of(assoc, pid);
}

}  // namespace kvn::platform::rpc

// --- asynchronous calls ------------------------------------------------------------

RPC_STATUS RpcAsyncInitializeHandle(PRPC_ASYNC_STATE state, unsigned int size) {
  if (state == nullptr || size != sizeof(RPC_ASYNC_STATE)) return RPC_S_INVALID_ARG;
  state->Size = size;
  state->Signature = 0x43545341;  // "ASTC"
  state->Lock = 0;
  state->Flags = 0;
  state->StubInfo = nullptr;
  state->RuntimeInfo = nullptr;
  state->Event = RpcCallComplete;
  for (auto& r : state->Reserved) r = 0;
  return RPC_S_OK;
}

namespace {
async_call_base* async_record(PRPC_ASYNC_STATE state) {
  if (state == nullptr || state->Size != sizeof(RPC_ASYNC_STATE) || state->RuntimeInfo == nullptr) return nullptr;
  return static_cast<async_call_base*>(state->RuntimeInfo);
}
}  // namespace

RPC_STATUS RpcAsyncGetCallStatus(PRPC_ASYNC_STATE state) {
  async_call_base* base = async_record(state);
  if (base == nullptr) return RPC_S_INVALID_ASYNC_HANDLE;
  if (base->magic != async_client_magic) return RPC_S_INVALID_ASYNC_CALL;
  auto* record = static_cast<async_client_call*>(base);
  std::lock_guard lock(record->call->mu);
  return record->call->done ? record->call->status : RPC_S_ASYNC_CALL_PENDING;
}

RPC_STATUS RpcAsyncCompleteCall(PRPC_ASYNC_STATE state, void* reply) {
  async_call_base* base = async_record(state);
  if (base == nullptr) return RPC_S_INVALID_ASYNC_HANDLE;
  if (base->magic == async_server_magic) {
    auto* record = static_cast<async_server_call*>(base);
    state->RuntimeInfo = nullptr;
    return complete_server_async(record, reply, false, 0);
  }
  if (base->magic != async_client_magic) return RPC_S_INVALID_ASYNC_HANDLE;
  auto* record = static_cast<async_client_call*>(base);
  RPC_STATUS status;
  {
    std::lock_guard lock(record->call->mu);
    if (!record->call->done) return RPC_S_ASYNC_CALL_PENDING;
    status = record->call->status;
  }
  std::unique_ptr<async_client_call> owned(record);
  state->RuntimeInfo = nullptr;
  if (status != RPC_S_OK) return status;
  client_call_state& s = *owned->state;
  s.reply = std::move(owned->call->reply);
  s.out.reset(s.reply.data(), s.reply.size());
  if (!owned->unmarshal) return s.out.finish() ? RPC_S_OK : s.out.status();
  return owned->unmarshal(s.out, reply);
}

RPC_STATUS RpcAsyncCancelCall(PRPC_ASYNC_STATE state, BOOL abortive) {
  async_call_base* base = async_record(state);
  if (base == nullptr) return RPC_S_INVALID_ASYNC_HANDLE;
  if (base->magic != async_client_magic) return RPC_S_INVALID_ASYNC_CALL;
  auto* record = static_cast<async_client_call*>(base);
  // Taken now: completing the call gives its notification, whose routine may complete the
  // call and so free the record (and, once the binding was freed, its association).
  const std::shared_ptr<pending_call> call = record->call;
  const std::shared_ptr<client_connection> conn = record->state->assoc->conn;
  const std::uint32_t id = record->call_id;
  if (abortive) {
    // A request not written yet is never sent; one written is cancelled.
    const bool written = conn->withdraw(id);
    complete(call, RPC_S_CALL_CANCELLED, {});
    if (written) send_cancel(*conn, id);
    return RPC_S_OK;
  }
  send_cancel(*conn, id);
  return RPC_S_OK;
}
