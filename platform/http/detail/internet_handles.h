// The objects behind HINTERNET handles (sessions, connections, requests) and their
// table. A handle value is never reused; a call holds its object while it runs, so a
// handle closed by another thread ends the call without freeing what it uses.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/detail/transfer.h"
#include "platform/http/winhttp.h"

namespace kvn::platform::detail {

enum class internet_kind { session, connect, request };

struct internet_object {
  explicit internet_object(internet_kind k) : kind(k) {}
  virtual ~internet_object() = default;

  const internet_kind kind;
  bool async = false;
  HINTERNET handle = nullptr;
  std::mutex lock;  // guards the fields below
  WINHTTP_STATUS_CALLBACK callback = nullptr;
  DWORD notify_flags = 0;
  DWORD_PTR context = 0;
  int resolve_timeout = 0;
  int connect_timeout = 60000;
  int send_timeout = 30000;
  int receive_timeout = 30000;
  DWORD secure_protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;

  // Takes what a new handle inherits from the handle it is made from: its mode, the
  // status callback with its flags and context, the time-outs and the protocols.
  void inherit_from(internet_object& parent) {
    async = parent.async;
    std::lock_guard guard(parent.lock);
    callback = parent.callback;
    notify_flags = parent.notify_flags;
    context = parent.context;
    resolve_timeout = parent.resolve_timeout;
    connect_timeout = parent.connect_timeout;
    send_timeout = parent.send_timeout;
    receive_timeout = parent.receive_timeout;
    secure_protocols = parent.secure_protocols;
  }
};

struct session_object : internet_object {
  session_object() : internet_object(internet_kind::session) {}
  DWORD access_type = WINHTTP_ACCESS_TYPE_NO_PROXY;
  std::wstring proxy;
  std::string agent;  // UTF-8; sent as "User-Agent" unless a request names its own
};

struct connect_object : internet_object {
  connect_object() : internet_object(internet_kind::connect) {}
  std::shared_ptr<session_object> session;
  std::wstring server;
  INTERNET_PORT port = 0;
};

struct request_object : internet_object {
  request_object() : internet_object(internet_kind::request) {}
  ~request_object() override;

  std::shared_ptr<connect_object> connection;
  std::string verb;
  std::string object_name;
  bool secure = false;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<WINHTTP_PROXY_INFO> proxy_override;
  std::wstring proxy_override_text;
  DWORD security_flags = 0;
  HTTP_VERSION_INFO version{1, 1};
  bool follow_redirects = true;
  DWORD proxy_scheme = 0, server_scheme = 0;
  std::string proxy_user, proxy_password, server_user, server_password;

  std::unique_ptr<transfer> exchange;  // set by WinHttpSendRequest
  std::atomic<bool> closed{false};

  // Asynchronous requests: the operations the request's thread runs in order.
  std::deque<std::function<void()>> operations;
  std::condition_variable operations_ready;
  bool thread_started = false;
};

HINTERNET register_handle(const std::shared_ptr<internet_object>& object);
std::shared_ptr<internet_object> find_handle(HINTERNET handle);
std::shared_ptr<internet_object> remove_handle(HINTERNET handle);

}  // namespace kvn::platform::detail
