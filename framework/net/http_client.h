// The process's HTTP client: a message handler and a task container.
#pragma once

#include <memory>

#include "framework/net/http_message_handler.h"
#include "framework/tasklib/atomic_shared_ptr.h"
#include "framework/tasklib/task_container.h"

namespace kvn::net {

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // Keeps `handler`; an empty one makes the client create its default transport.
  explicit HttpClient(std::shared_ptr<HttpMessageHandler> handler = nullptr);
  // Cancels every task of the container and waits for them.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The process's client (lifetime singleton of longevity 200999), created on first
  // use without a handler.
  static HttpClient& Instance();

  kvn::tasklib::atomic_shared_ptr<HttpMessageHandler> handler;
  std::shared_ptr<kvn::tasklib::task_container> tasks;
};

}  // namespace kvn::net
