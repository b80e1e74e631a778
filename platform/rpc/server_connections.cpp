// The server's connections: the holder of the I/O role accepts every connection, reads
// requests without blocking on any peer and writes the replies that the socket did not
// take at once. A reply waiting for a slow reader holds no thread: it waits in its connection's
// queue. Calls in progress are bounded per connection and per client process; a
// connection at either bound is not read until calls have ended.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "platform/rpc/detail/peer_groups.h"
#include "platform/rpc/detail/server_internal.h"
#include "platform/threads/detail/lifelong_thread.h"

namespace kvn::platform::rpc::detail {

server_connection::~server_connection() {
  if (fd >= 0) ::close(fd);
  if (pidfd >= 0) ::close(pidfd);
}

server_state& server() {
  static auto* s = new server_state;
  return *s;
}

namespace {

std::atomic<void (*)(int)> g_accept_failure_hook{nullptr};
std::atomic<void (*)()> g_hold_hook{nullptr};
std::atomic<int> g_accept_fault{0};

// How long accepting rests after it failed for want of descriptors or memory.
constexpr auto accept_backoff = std::chrono::milliseconds(100);
// The tag of the wake-up eventfd in the epoll set (connections are tagged with their
// address, listeners with their address plus 1).
constexpr std::uint64_t wake_tag = 2;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count();
}

// The owner recorded from the machine folder's held descriptor when the process took the
// machine: a folder renamed or replaced by a link since changes nothing.
uid_t machine_owner() { return machine::current().owner_uid(); }

bool uid_allowed(uid_t uid) {
  const uid_t self = ::geteuid();
  if (uid == self || uid == 0) return true;
  return self == 0 && uid == machine_owner();
}

// The rule uid_allowed applies, as the refusal says it: the accounts it admits.
std::string refusal_rule() {
  const uid_t self = ::geteuid();
  if (self == 0) return "neither root nor the machine folder's owner (uid " + std::to_string(machine_owner()) + ")";
  return "neither root nor this server's account (uid " + std::to_string(self) + ")";
}

// --- the events of a connection and its queue of replies ----------------------------------

// Sets what the I/O role waits for on the connection (under conn.mu): input unless a
// held connection's next frame is a request (input events left on while its bytes wait
// unread would wake the I/O role at once, again and again), room to write while replies
// wait.
void update_events(server_connection& conn) {
  if (conn.closed) return;
  const std::uint32_t events = EPOLLRDHUP | (conn.input_off ? 0u : EPOLLIN) | (conn.out.empty() ? 0u : EPOLLOUT);
  if (events == conn.events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &conn;
  if (::epoll_ctl(server().epoll_fd, EPOLL_CTL_MOD, conn.fd, &ev) == 0) conn.events = events;
}

// Whether a held connection may take requests again (under conn.mu): each bound it was
// held for has been left well behind, so that it does not stop and start at every call.
// A bound it was not held for is not waited for (a connection held only for its
// process's bound has fewer calls than its own bound, and gains none while held).
bool may_resume(const server_connection& conn) {
  return (!conn.held_for_connection || conn.calls.size() < resume_calls_per_connection) &&
         (!conn.held_for_process || conn.process->calls.load() < resume_calls_per_process);
}

// Lets a held connection take requests again (under conn.mu).
void release_hold(server_connection& conn) {
  conn.held = false;
  conn.held_for_connection = false;
  conn.held_for_process = false;
  conn.input_off = false;
  update_events(conn);
}

void wake_io_thread() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(server().wake_fd, &one, sizeof one);
}

void post_process(const std::shared_ptr<client_process>& process) {
  if (process->resume_posted.exchange(true)) return;
  auto& s = server();
  {
    std::lock_guard lock(s.posted_mu);
    s.posted.push_back(process);
  }
  wake_io_thread();
}

// After `ended` calls of the connection ended (their ids already removed, under no lock):
// the process's count, and a look at its held connections.
void calls_ended(server_connection& conn, std::size_t ended) {
  if (ended == 0) return;
  conn.process->calls.fetch_sub(ended);
  if (conn.process->held_count.load() > 0) post_process(conn.process);
}

// Writes what the socket takes of the queue (under conn.mu); the calls whose replies were
// written in full are counted in *ended. False when the connection broke.
bool write_queue(server_connection& conn, std::size_t* ended) {
  bool progress = false;
  bool ok = true;
  while (!conn.out.empty()) {
    out_frame& f = conn.out.front();
    const std::size_t total = sizeof f.header + f.payload.size();
    iovec parts[2];
    int count = 0;
    if (f.done < sizeof f.header)
      parts[count++] = {reinterpret_cast<char*>(&f.header) + f.done, sizeof f.header - f.done};
    const std::size_t payload_done = f.done > sizeof f.header ? f.done - sizeof f.header : 0;
    if (payload_done < f.payload.size())
      parts[count++] = {f.payload.data() + payload_done, f.payload.size() - payload_done};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(conn.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = errno == EAGAIN;
      break;
    }
    progress = true;
    f.done += static_cast<std::size_t>(n);
    if (f.done < total) continue;
    if (f.ends_call && conn.calls.erase(f.header.call_id) != 0) ++*ended;
    give_buffer(std::move(f.payload));
    conn.out.pop_front();
  }
  if (conn.out.empty()) conn.waiting_since.store(0);
  else if (progress || conn.waiting_since.load() == 0) conn.waiting_since.store(now_ns());
  return ok;
}

// Writes the queue when the socket has room (the I/O role).
void write_ready(const std::shared_ptr<server_connection>& conn) {
  std::size_t ended = 0;
  bool ok;
  {
    std::lock_guard lock(conn->mu);
    ok = write_queue(*conn, &ended);
    update_events(*conn);
  }
  if (!ok) ::shutdown(conn->fd, SHUT_RDWR);  // the I/O role sees the hang-up and closes it
  calls_ended(*conn, ended);
}

// Closes a connection (the I/O role): replies still waiting are dropped, their calls end.
void close_connection(const std::shared_ptr<server_connection>& conn) {
  auto& s = server();
  std::size_t ended = 0;
  {
    std::lock_guard lock(conn->mu);
    if (conn->closed.exchange(true)) return;
    for (auto& f : conn->out)
      if (f.ends_call && conn->calls.erase(f.header.call_id) != 0) ++ended;
    conn->out.clear();
    conn->waiting_since.store(0);
  }
  ::epoll_ctl(s.epoll_fd, EPOLL_CTL_DEL, conn->fd, nullptr);
  ::shutdown(conn->fd, SHUT_RDWR);
  s.connections.erase(conn.get());
  calls_ended(*conn, ended);
  submit_to_pool([conn] { run_down_connection(conn); }, 0);
}

// The fault owed for a frame that closes the connection: sent only when the socket takes
// it at once and nothing else waits (the reader of every connection can't wait for it).
void send_fault_at_once(server_connection& conn, std::uint32_t call_id, RPC_STATUS status) {
  frame_header h{};
  h.magic = frame_magic;
  h.version = frame_version;
  h.type = frame_fault;
  h.call_id = call_id;
  h.status = static_cast<std::uint32_t>(status);
  std::lock_guard lock(conn.mu);
  if (!conn.out.empty()) return;
  [[maybe_unused]] ssize_t n = ::send(conn.fd, &h, sizeof h, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// --- accepting -------------------------------------------------------------------------------

void accept_all(listener& l) {
  auto& s = server();
  for (;;) {
    int fd = -1;
    if (const int fault = g_accept_fault.load(); fault != 0)
      errno = fault;  // a test's stand-in for a failing accept; the connection stays queued
    else
      fd = ::accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (auto hook = g_accept_failure_hook.load()) hook(errno);
        // The waiting connection keeps the listener readable: rather than failing again
        // at every wake, the listener rests for a while (io_loop takes it back).
        if (!l.accept_paused) {
          epoll_event ev{};
          ev.events = 0;
          ev.data.u64 = reinterpret_cast<std::uintptr_t>(&l) | 1;
          if (::epoll_ctl(s.epoll_fd, EPOLL_CTL_MOD, l.fd, &ev) == 0) {
            l.accept_paused = true;
            if (s.paused_listeners.empty()) s.accept_resume = clock::now() + accept_backoff;
            s.paused_listeners.push_back(&l);
          }
        }
      }
      return;  // EAGAIN, or out of descriptors: tried again later
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      ::close(fd);
      continue;
    }
    if (!uid_allowed(cred.uid)) {
      if (s.refused_logged.size() > 4096) s.refused_logged.clear();
      if (s.refused_logged.insert(cred.pid).second)
        log_line("refused a connection to endpoint \"" + to_utf8(l.name) + "\" from process " +
                 std::to_string(cred.pid) + " of uid " + std::to_string(cred.uid) + ": " + refusal_rule());
      ::close(fd);
      continue;
    }
    auto conn = std::make_shared<server_connection>();
    conn->id = s.next_connection++;
    conn->fd = fd;
    conn->pid = cred.pid;
    conn->uid = cred.uid;
    conn->gid = cred.gid;
    conn->groups = peer_groups(fd);
    int pidfd = -1;
    socklen_t plen = sizeof pidfd;
    if (::getsockopt(fd, SOL_SOCKET, 77 /* SO_PEERPIDFD */, &pidfd, &plen) != 0 || pidfd < 0)
      pidfd = static_cast<int>(::syscall(SYS_pidfd_open, cred.pid, 0));
    conn->pidfd = pidfd;
    conn->endpoint = l.name;
    auto& process = s.processes[cred.pid];
    conn->process = process.lock();
    if (!conn->process) {
      conn->process = std::make_shared<client_process>();
      conn->process->pid = cred.pid;
      process = conn->process;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = conn.get();
    if (::epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) continue;  // conn closes the fd
    conn->events = ev.events;
    s.connections[conn.get()] = conn;
    if (s.processes.size() > 2 * s.connections.size() + 64)
      std::erase_if(s.processes, [](const auto& entry) { return entry.second.expired(); });
  }
}

// --- reading ---------------------------------------------------------------------------------

bool header_valid(const frame_header& h) {
  return h.magic == frame_magic && h.version == frame_version &&
         (h.type == frame_request || (h.type == frame_cancel && h.payload_length == 0));
}

bool over_limits(server_connection& conn) {
  std::size_t own;
  {
    std::lock_guard lock(conn.mu);
    own = conn.calls.size();
  }
  return own >= max_calls_per_connection || conn.process->calls.load() >= max_calls_per_process;
}

// Holds the connection for the bounds it has reached (between frames): it takes no
// request until it may resume, though its cancels are still read. False when calls ended
// meanwhile and it may take requests at once.
bool hold(const std::shared_ptr<server_connection>& conn) {
  auto& process = *conn->process;
  {
    std::lock_guard lock(conn->mu);
    conn->held = true;
    conn->held_for_connection = conn->calls.size() >= max_calls_per_connection;
    conn->held_for_process = process.calls.load() >= max_calls_per_process;
  }
  {
    std::lock_guard lock(process.mu);
    process.held.push_back(conn);
    process.held_count.fetch_add(1);
  }
  // Calls that ended before the connection was on the list posted nothing for it.
  {
    std::lock_guard lock(process.mu);
    std::lock_guard conn_lock(conn->mu);
    if (may_resume(*conn)) {
      std::erase_if(process.held, [&](const auto& weak) { return weak.lock() == conn; });
      process.held_count.fetch_sub(1);
      release_hold(*conn);
      return false;
    }
  }
  if (auto hook = g_hold_hook.load()) hook();
  return true;
}

// A held connection whose next frame is a request: no input events until it resumes.
void stop_input(server_connection& conn) {
  std::lock_guard lock(conn.mu);
  conn.input_off = true;
  update_events(conn);
}

bool starts_cancel(const char* data) {
  frame_header h;
  std::memcpy(&h, data, sizeof h);
  return h.type == frame_cancel;
}

void frame_complete(const std::shared_ptr<server_connection>& conn) {
  conn->in_frame = false;
  conn->header_have = 0;
  if (conn->header.type == frame_cancel) {
    std::lock_guard lock(conn->mu);
    auto it = conn->calls.find(conn->header.call_id);
    if (it != conn->calls.end())
      if (auto call = it->second.lock()) call->cancelled = true;
    return;
  }
  auto call = std::make_shared<server_call_state>();
  call->conn = conn;
  call->request = conn->header;
  call->payload = std::move(conn->payload);
  conn->payload = take_buffer();
  {
    std::unique_lock lock(conn->mu);
    // An id of a call in progress again: its replies could not be told apart, and the
    // limits of calls count ids.
    if (!conn->calls.try_emplace(call->request.call_id, call).second) {
      lock.unlock();
      log_line("request from process " + std::to_string(conn->pid) + " reuses the id of a call in progress; " +
               "connection closed");
      close_connection(conn);
      return;
    }
  }
  conn->process->calls.fetch_add(1);
  server().ready.push_back(std::move(call));
}

// Takes frames apart from `data`; stops before a frame that the bounds do not let in:
// on a held connection any frame but a cancel (known from its whole header), on another
// one at a bound any frame (it is held first). Returns the bytes used (all of them once
// the connection closed).
std::size_t take_frames(const std::shared_ptr<server_connection>& conn, const char* data, std::size_t size) {
  std::size_t pos = 0;
  while (pos < size) {
    if (conn->header_have == 0 && !conn->in_frame) {
      // A frame that is not taken does not start (its time would run while it is not read).
      if (conn->held ? size - pos < sizeof(frame_header) || !starts_cancel(data + pos) : over_limits(*conn))
        return pos;
      conn->in_frame = true;
      conn->frame_deadline = clock::now() + std::chrono::milliseconds(frame_limit_ms());
    }
    if (conn->header_have < sizeof(frame_header)) {
      const std::size_t k = std::min(size - pos, sizeof(frame_header) - conn->header_have);
      std::memcpy(conn->header_bytes + conn->header_have, data + pos, k);
      conn->header_have += k;
      pos += k;
      if (conn->header_have < sizeof(frame_header)) continue;
      std::memcpy(&conn->header, conn->header_bytes, sizeof(frame_header));
      if (!header_valid(conn->header)) {
        log_line("malformed frame header from process " + std::to_string(conn->pid) + "; connection closed");
        close_connection(conn);
        return size;
      }
      if (conn->header.payload_length > max_frame_payload) {
        log_line("frame of " + std::to_string(conn->header.payload_length) + " bytes from process " +
                 std::to_string(conn->pid) + " is above the limit; connection closed");
        send_fault_at_once(*conn, conn->header.call_id, RPC_X_INVALID_BOUND);
        close_connection(conn);
        return size;
      }
      conn->payload.clear();
    } else {
      // The buffer grows as bytes arrive, never to the header's length at once.
      const std::size_t k = std::min<std::size_t>(size - pos, conn->header.payload_length - conn->payload.size());
      conn->payload.append(data + pos, k);
      pos += k;
    }
    if (conn->payload.size() == conn->header.payload_length) {
      frame_complete(conn);
      if (conn->closed) return size;
    }
  }
  // A frame in progress that received bytes has its time again: the limit is on time
  // without progress, so a large frame from a client starved of processor time is not
  // cut off while it still arrives.
  if (conn->in_frame && pos > 0) conn->frame_deadline = clock::now() + std::chrono::milliseconds(frame_limit_ms());
  return pos;
}

// Reads what is there (a bounded amount per wake, so that one client can't hold the
// thread); closes the connection on end of stream, error or malformed data. A connection
// that reaches a bound between frames is held: from then on only whole headers are read,
// and cancels taken, until the next frame is something else, whose bytes wait in the
// stash while the connection waits for no input.
void read_connection(const std::shared_ptr<server_connection>& conn) {
  static char buffer[256 * 1024];  // the I/O role's holder's
  std::size_t budget = 1 << 20;
  while (!conn->closed) {
    const bool between_frames = conn->header_have == 0 && !conn->in_frame;
    if (between_frames && !conn->held && over_limits(*conn) && !hold(conn)) continue;
    const bool held = between_frames && conn->held;
    if (held && conn->stash.size() >= sizeof(frame_header) && !starts_cancel(conn->stash.data())) {
      stop_input(*conn);
      return;
    }
    std::string stashed = std::move(conn->stash);
    conn->stash.clear();
    const char* data = stashed.data();
    std::size_t size = stashed.size();
    bool drained = false;
    if (stashed.empty() || (held && stashed.size() < sizeof(frame_header))) {
      if (budget == 0) {
        conn->stash = std::move(stashed);
        return;
      }
      // Held: no more than the rest of the next header, to see whether it is a cancel.
      const std::size_t want = held ? sizeof(frame_header) - stashed.size() : std::min(sizeof buffer, budget);
      const ssize_t n = ::recv(conn->fd, buffer, want, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        conn->stash = std::move(stashed);
        if (errno == EINTR) continue;
        return;
      }
      if (n <= 0) {
        if (conn->in_frame || !stashed.empty())
          log_line("connection of process " + std::to_string(conn->pid) + " closed in the middle of a frame");
        close_connection(conn);
        return;
      }
      budget -= static_cast<std::size_t>(n);
      drained = static_cast<std::size_t>(n) < want;  // the socket had no more (level-triggered: woken again)
      if (stashed.empty()) {
        data = buffer;
        size = static_cast<std::size_t>(n);
      } else {
        stashed.append(buffer, static_cast<std::size_t>(n));
        data = stashed.data();
        size = stashed.size();
      }
    }
    const std::size_t used = take_frames(conn, data, size);
    if (conn->closed) return;
    if (used < size) {
      conn->stash.assign(data + used, size - used);
      continue;
    }
    if (drained) return;
  }
}

// Reads again the held connections of a posted process that may be read now.
void resume_posted() {
  auto& s = server();
  std::uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(s.wake_fd, &count, sizeof count);
  std::vector<std::shared_ptr<client_process>> posted;
  {
    std::lock_guard lock(s.posted_mu);
    posted.swap(s.posted);
  }
  for (auto& process : posted) {
    process->resume_posted.store(false);
    std::vector<std::shared_ptr<server_connection>> resumed;
    {
      std::lock_guard lock(process->mu);
      std::erase_if(process->held, [&](const std::weak_ptr<server_connection>& weak) {
        auto conn = weak.lock();
        if (!conn) return true;
        std::lock_guard conn_lock(conn->mu);
        if (!conn->closed && !may_resume(*conn)) return false;
        release_hold(*conn);
        resumed.push_back(std::move(conn));
        return true;
      });
      process->held_count.store(process->held.size());
    }
    for (auto& conn : resumed)
      if (!conn->closed && !conn->stash.empty()) read_connection(conn);
  }
}

int wait_ms(clock::time_point deadline, clock::time_point now) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 3'600'000));
}

// --- the I/O role ------------------------------------------------------------------------------
// One thread at a time holds the I/O role. The holder runs the last request of a wake-up
// itself (the others go to the pool), leaving the role free meanwhile: when the call ends
// and nobody took the role, the holder goes back to it, so a request costs no thread
// wake-up. A watching thread takes the role once it has stayed free for a millisecond (a
// long call, or one that waits for another request, such as a nested call), so reading
// waits at most that long behind a call; the former holder then watches in its turn.

enum class io_duty { hold, watch, none };

struct io_role_state {
  std::mutex mu;
  std::condition_variable cv;
  bool free = false;  // released by a holder running a call, not taken yet
  clock::time_point free_since{};
  clock::time_point last_freed{};
  bool watcher = false;  // a thread watches the role
  bool watcher_parked = false;
};

io_role_state& io_role() {
  static auto* r = new io_role_state;
  return *r;
}

constexpr auto role_takeover = std::chrono::milliseconds(1);
// While the role was freed this recently the watcher looks every millisecond rather than
// waiting to be woken, so that a release costs no wake-up while requests come often.
constexpr auto watcher_awake = std::chrono::milliseconds(100);

// Runs the holder's last request of a wake-up; the thread's duty afterwards.
io_duty run_in_place(std::shared_ptr<server_call_state> call) {
  auto& r = io_role();
  {
    std::unique_lock lock(r.mu);
    if (!r.watcher) {  // nobody would take the role over: the call goes to the pool
      lock.unlock();
      const pid_t pid = call->conn->pid;
      submit_to_pool([call = std::move(call)] { run_call(call); }, pid);
      return io_duty::hold;
    }
    r.free = true;
    r.free_since = r.last_freed = clock::now();
    if (r.watcher_parked) {
      lock.unlock();
      r.cv.notify_one();
    }
  }
  run_call(call);
  call.reset();
  std::lock_guard lock(r.mu);
  if (r.free) {
    r.free = false;
    return io_duty::hold;
  }
  if (!r.watcher) {
    r.watcher = true;
    return io_duty::watch;
  }
  return io_duty::none;
}

io_duty watch_role() {
  auto& r = io_role();
  std::unique_lock lock(r.mu);
  for (;;) {
    const auto now = clock::now();
    if (r.free) {
      if (now - r.free_since >= role_takeover) {
        r.free = false;
        r.watcher = false;
        return io_duty::hold;
      }
      r.cv.wait_until(lock, r.free_since + role_takeover);
    } else if (now - r.last_freed < watcher_awake) {
      r.cv.wait_for(lock, role_takeover);
    } else {
      r.watcher_parked = true;
      r.cv.wait(lock);
      r.watcher_parked = false;
    }
  }
}

// The I/O role: accepts, reads every connection and writes the replies that wait,
// without blocking on any of them; closes connections whose frame did not arrive within
// the frame limit, or whose replies waited without progress for the send limit.
io_duty hold_role() {
  auto& s = server();
  epoll_event events[64];
  for (;;) {
    int timeout = -1;
    auto now = clock::now();
    const auto send_limit = std::chrono::milliseconds(send_limit_ms());
    for (auto& [raw, conn] : s.connections) {
      if (conn->in_frame) {
        const int ms = wait_ms(conn->frame_deadline, now);
        if (timeout < 0 || ms < timeout) timeout = ms;
      }
      if (const std::int64_t since = conn->waiting_since.load(); since != 0) {
        const int ms = wait_ms(clock::time_point(std::chrono::nanoseconds(since)) + send_limit, now);
        if (timeout < 0 || ms < timeout) timeout = ms;
      }
    }
    if (!s.paused_listeners.empty()) {
      const int ms = wait_ms(s.accept_resume, now);
      if (timeout < 0 || ms < timeout) timeout = ms;
    }
    const int n = ::epoll_wait(s.epoll_fd, events, 64, timeout);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == wake_tag) {
        resume_posted();
        continue;
      }
      if (tag & 1) {  // a listener (its address with the low bit set)
        accept_all(*reinterpret_cast<listener*>(tag & ~std::uint64_t{1}));
        continue;
      }
      auto it = s.connections.find(static_cast<server_connection*>(events[i].data.ptr));
      if (it == s.connections.end()) continue;
      auto conn = it->second;
      if (events[i].events & EPOLLOUT) write_ready(conn);
      if (events[i].events & EPOLLIN) read_connection(conn);
      if (!conn->closed && (events[i].events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) &&
          !(events[i].events & EPOLLIN))
        close_connection(conn);
    }
    now = clock::now();
    if (!s.paused_listeners.empty() && s.accept_resume <= now) {
      for (listener* l : s.paused_listeners) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = reinterpret_cast<std::uintptr_t>(l) | 1;
        ::epoll_ctl(s.epoll_fd, EPOLL_CTL_MOD, l->fd, &ev);
        l->accept_paused = false;
      }
      s.paused_listeners.clear();
    }
    std::vector<std::shared_ptr<server_connection>> late, stalled;
    const std::int64_t stalled_before =
        std::chrono::duration_cast<std::chrono::nanoseconds>((now - send_limit).time_since_epoch()).count();
    for (auto& [raw, conn] : s.connections) {
      if (conn->in_frame && conn->frame_deadline <= now) late.push_back(conn);
      else if (const std::int64_t since = conn->waiting_since.load(); since != 0 && since <= stalled_before)
        stalled.push_back(conn);
    }
    for (auto& conn : late) {
      log_line("frame from process " + std::to_string(conn->pid) + " did not arrive in time; connection closed");
      close_connection(conn);
    }
    for (auto& conn : stalled) {
      log_line("reply to process " + std::to_string(conn->pid) + " could not be sent in time; connection closed");
      close_connection(conn);
    }
    if (s.ready.empty()) continue;
    auto calls = std::move(s.ready);
    s.ready.clear();
    for (std::size_t i = 0; i + 1 < calls.size(); ++i)
      submit_to_pool([call = calls[i]] { run_call(call); }, calls[i]->conn->pid);
    const io_duty next = run_in_place(std::move(calls.back()));
    if (next != io_duty::hold) return next;
  }
}

void io_thread(io_duty duty) {
  while (duty != io_duty::none) duty = duty == io_duty::hold ? hold_role() : watch_role();
}

}  // namespace

void set_hold_hook_for_tests(void (*hook)()) { g_hold_hook.store(hook); }

void send_reply(server_connection& conn, frame_header header, std::string payload) {
  std::size_t ended = 0;
  bool ok = true;
  bool started_waiting = false;
  {
    std::lock_guard lock(conn.mu);
    if (conn.closed) {
      if (conn.calls.erase(header.call_id) != 0) ended = 1;
    } else {
      header.payload_length = static_cast<std::uint32_t>(payload.size());
      conn.out.push_back({header, std::move(payload)});
      // Behind replies that wait, this one waits too; otherwise it is written at once.
      if (conn.out.size() == 1) {
        ok = write_queue(conn, &ended);
        started_waiting = !conn.out.empty();
      }
      update_events(conn);
    }
  }
  if (!ok) ::shutdown(conn.fd, SHUT_RDWR);  // the I/O role sees the hang-up and closes it
  // The I/O role's wait is bounded by the send limit of the replies that wait.
  if (started_waiting) wake_io_thread();
  calls_ended(conn, ended);
}

bool ensure_io_thread() {
  auto& s = server();
  if (s.epoll_fd >= 0) return true;
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return false;
  const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = wake_tag;
  if (wake_fd < 0 || ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
    if (wake_fd >= 0) ::close(wake_fd);
    ::close(epoll_fd);
    return false;
  }
  s.epoll_fd = epoll_fd;
  s.wake_fd = wake_fd;
  // Without a watcher every request goes to the pool.
  io_role().watcher = true;
  try {
    kvn::platform::detail::start_lifelong_thread(io_thread, io_duty::hold);
  } catch (const std::exception&) {
    s.epoll_fd = -1;
    s.wake_fd = -1;
    ::close(wake_fd);
    ::close(epoll_fd);
    return false;
  }
  try {
    kvn::platform::detail::start_lifelong_thread(io_thread, io_duty::watch);
  } catch (const std::exception&) {
    std::lock_guard lock(io_role().mu);
    io_role().watcher = false;
  }
  return true;
}

}  // namespace kvn::platform::rpc::detail

namespace kvn::platform::rpc {

void set_accept_failure_hook_for_tests(void (*hook)(int)) { detail::g_accept_failure_hook.store(hook); }
void set_accept_fault_for_tests(int error) { detail::g_accept_fault.store(error); }

}  // namespace kvn::platform::rpc
