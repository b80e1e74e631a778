// A stand-in server written by hand for the client's tests: it listens at an endpoint's
// address, reads every request frame in full and logs it, and answers as the test says,
// with hand-made frames (whole, in parts, or not at all). It checks frames as strictly
// as the runtime's server: a frame that is not a request of the test interface ends the
// connection.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/rpc/detail/rpc_internal.h"
#include "platform/rpc/tests/rpc_test_interface.h"

namespace rpc_test {

class raw_server {
 public:
  struct request {
    int connection = 0;  // in the order of accepting
    kvn::platform::rpc::detail::frame_header header{};
    std::string payload;
    // The tag of a tagged call (its first four bytes), else 0.
    LONG tag() const {
      LONG t = 0;
      if (payload.size() >= sizeof t) std::memcpy(&t, payload.data(), sizeof t);
      return t;
    }
  };
  // Called on the server's thread for each request, once it is logged.
  using handler = std::function<void(raw_server&, const request&)>;

  raw_server(const std::wstring& name, handler on_request) : on_request_(std::move(on_request)) {
    sockaddr_un addr{};
    unsigned length = 0;
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || !kvn::platform::rpc::detail::endpoint_address(name, &addr, &length) ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(listener_, 16) != 0) {
      if (listener_ >= 0) ::close(listener_);
      listener_ = -1;
      return;
    }
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    thread_ = std::thread([this] { run(); });
  }

  ~raw_server() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    for (auto& c : connections_) ::close(c->fd);
    if (listener_ >= 0) ::close(listener_);
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

  bool listening() const { return thread_.joinable(); }

  std::vector<request> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

  // Waits (60 s at most) until `count` requests have been read.
  bool wait_for_requests(std::size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return log_.size() >= count; });
  }

  // Writes `bytes` to a connection in full; false when the client is gone.
  bool write(int connection, const std::string& bytes) {
    const int fd = fd_of(connection);
    std::size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return fd >= 0;
  }

  // Ends a connection: the client reads the end of the stream and its writes fail.
  void close_connection(int connection) {
    const int fd = fd_of(connection);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  // Stops reading requests (the clients' sockets fill up), and goes on reading.
  void pause_reading() {
    {
      std::lock_guard lock(mu_);
      paused_ = true;
    }
    wake();
  }
  void resume_reading() {
    {
      std::lock_guard lock(mu_);
      paused_ = false;
    }
    wake();
  }

  // Closes the listener (on the server's thread): connecting is refused from now on.
  void close_listener() {
    std::unique_lock lock(mu_);
    close_listener_ = true;
    wake();
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !close_listener_; });
  }

  // A reply frame to call `call_id` with `payload`.
  static std::string reply_frame(std::uint32_t call_id, const std::string& payload) {
    namespace d = kvn::platform::rpc::detail;
    d::frame_header h{};
    h.magic = d::frame_magic;
    h.version = d::frame_version;
    h.type = d::frame_reply;
    h.call_id = call_id;
    h.payload_length = static_cast<std::uint32_t>(payload.size());
    std::string frame(reinterpret_cast<const char*>(&h), sizeof h);
    return frame + payload;
  }

  // The payload of a tagged call's reply: `longs` copies of the tag.
  static std::string tagged_reply(LONG tag, std::size_t longs) {
    std::string out;
    for (std::size_t i = 0; i < longs; ++i) out.append(reinterpret_cast<const char*>(&tag), sizeof tag);
    return out;
  }

 private:
  struct connection_state {
    int fd = -1;
    bool ended = false;
    std::string in;
  };

  int fd_of(int connection) const {
    std::lock_guard lock(mu_);
    return connection >= 0 && connection < static_cast<int>(connections_.size()) ? connections_[connection]->fd : -1;
  }

  void wake() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
  }

  void run() {
    for (;;) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
      std::vector<connection_state*> polled;
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        if (close_listener_) {
          ::close(listener_);
          listener_ = -1;
          close_listener_ = false;
          cv_.notify_all();
        }
        if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
        for (auto& c : connections_) {
          if (c->ended || paused_) continue;
          fds.push_back({c->fd, POLLIN, 0});
          polled.push_back(c.get());
        }
      }
      // Woken by the pipe for every command; the time-out only bounds the wait.
      if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
      if (fds[0].revents != 0) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      std::size_t next = 1;
      if (listener_ >= 0 && fds.size() > next && fds[next].fd == listener_) {
        if (fds[next].revents & POLLIN) {
          const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd >= 0) {
            auto c = std::make_unique<connection_state>();
            c->fd = fd;
            std::lock_guard lock(mu_);
            connections_.push_back(std::move(c));
          }
        }
        ++next;
      }
      for (std::size_t i = 0; i < polled.size(); ++i) {
        if (fds[next + i].revents != 0) read_from(*polled[i]);
      }
    }
  }

  void read_from(connection_state& c) {
    namespace d = kvn::platform::rpc::detail;
    char buffer[64 * 1024];
    const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      std::lock_guard lock(mu_);
      c.ended = true;
      return;
    }
    c.in.append(buffer, static_cast<std::size_t>(n));
    while (c.in.size() >= sizeof(d::frame_header)) {
      d::frame_header h{};
      std::memcpy(&h, c.in.data(), sizeof h);
      if (h.magic != d::frame_magic || h.version != d::frame_version ||
          (h.type != d::frame_request && h.type != d::frame_cancel) || h.payload_length > kvn::platform::rpc::max_frame_payload) {
        ::shutdown(c.fd, SHUT_RDWR);
        std::lock_guard lock(mu_);
        c.ended = true;
        return;
      }
      if (c.in.size() < sizeof h + h.payload_length) return;
      std::string payload = c.in.substr(sizeof h, h.payload_length);
      c.in.erase(0, sizeof h + h.payload_length);
      if (h.type == d::frame_cancel) continue;
      request r;
      r.header = h;
      r.payload = std::move(payload);
      {
        std::lock_guard lock(mu_);
        r.connection = 0;
        while (connections_[r.connection].get() != &c) ++r.connection;
        log_.push_back(r);
      }
      cv_.notify_all();
      if (on_request_) on_request_(*this, r);
    }
  }

  handler on_request_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool close_listener_ = false;
  bool paused_ = false;
  std::vector<std::unique_ptr<connection_state>> connections_;
  std::vector<request> log_;
};

// Something that happens once (a call returned, a routine ran), waited for with a bound.
class event_flag {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  // Waits `period` at most; true once set.
  bool wait(std::chrono::milliseconds period) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, period, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// The arguments of the test interface's procedure 1: `tag` and `padding` bytes.
inline void put_tagged_arguments(client_call& call, LONG tag, std::size_t padding) {
  call.in().put_long(tag);
  if (padding > 0) {
    const std::string bytes(padding, '\x5a');
    call.in().put_bytes(bytes.data(), static_cast<ULONG>(bytes.size()));
  }
}

// A call of the test interface's procedure 1 whose arguments are `tag` and `padding`
// bytes; its reply is `longs` longs (the stand-in answers each with the tag).
inline RPC_STATUS tagged_call(RPC_BINDING_HANDLE h, LONG tag, std::size_t longs, std::vector<LONG>* reply,
                              std::size_t padding = 0) {
  client_call call(h, &test_client, 1);
  put_tagged_arguments(call, tag, padding);
  if (RPC_STATUS st = call.invoke(); st != RPC_S_OK) return st;
  reply->assign(longs, 0);
  for (auto& v : *reply) call.out().get_long(v);
  return call.finish();
}

// The same, started asynchronously; the reply's first long goes to *result inside
// RpcAsyncCompleteCall.
inline RPC_STATUS tagged_start(PRPC_ASYNC_STATE state, RPC_BINDING_HANDLE h, LONG tag, LONG* result,
                               std::size_t padding = 0) {
  client_call call(h, &test_client, 1);
  put_tagged_arguments(call, tag, padding);
  return call.start_async(state, [result](arg_reader& out, void*) -> RPC_STATUS {
    LONG r = 0;
    out.get_long(r);
    if (!out.finish()) return out.status();
    *result = r;
    return RPC_S_OK;
  });
}

}  // namespace rpc_test
