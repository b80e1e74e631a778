// The description of one HTTP request and its result.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/net/http_headers.h"
#include "framework/net/streams.h"
#include "framework/net/url.h"
#include "framework/tasklib/cancellation.h"

namespace kvn::net {

// Values of HttpRequest::Method.
enum HttpMethod : std::int32_t { Get = 2, Head = 3, Post = 5, Put = 6 };

class HttpRequest {
 public:
  virtual ~HttpRequest() = default;

  kvn::net::Url Url;
  std::int32_t Method = 0;
  // When it reports cancelled, the request is abandoned.
  std::shared_ptr<kvn::tasklib::cancellation_ifc> Cancellation;
  std::shared_ptr<HttpHeaders> RequestHeaders;
  std::shared_ptr<IInputStream> RequestBody;
  // Cleared and filled with the response headers when present.
  std::shared_ptr<HttpHeaders> ResponseHeaders;
  // Receives the response body; without it the body is not read.
  std::shared_ptr<IOutputStream> ResponseBody;
  // Seconds since 1970 (UTC). In (Get, Head): "If-Unmodified-Since" when not 0.
  // Out (Get, Head): the response's "Last-Modified", else 0.
  std::int64_t Time = 0;
  // In (synchronous handler): the address to connect to instead of the URL's host.
  // Out: the remote address and port of the connection, or empty.
  std::wstring ServerAddress;
};

struct HttpResult {
  // 0 when the response carried none.
  std::int32_t StatusCode = 0;
  std::string Reason;
  // Left empty by the WinHTTP handlers.
  std::shared_ptr<void> Extra;
};

}  // namespace kvn::net
