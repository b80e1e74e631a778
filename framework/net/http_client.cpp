#include "framework/net/http_client.h"

#include <limits>

#include "framework/core/singleton.h"
#include "framework/net/winhttp_message_handler.h"

namespace kvn::net {

namespace {

// The client's own transport when none is given: the asynchronous one.
std::shared_ptr<HttpMessageHandler> default_handler() { return std::make_shared<WinHttpMessageHandler>(); }

}  // namespace

HttpClient::HttpClient(std::shared_ptr<HttpMessageHandler> given)
    : handler(given ? std::move(given) : default_handler()), tasks(kvn::tasklib::task_container::create()) {}

HttpClient::~HttpClient() {
  if (tasks) kvn::tasklib::cancel_and_wait(*tasks, std::numeric_limits<std::int64_t>::max());
  tasks.reset();
  handler.store(nullptr);
}

HttpClient& HttpClient::Instance() {
  static kvn::lifetime::basic_singleton<HttpClient, kvn::lifetime::const_longevity_traits<200999>> client;
  return client.get();
}

}  // namespace kvn::net
