// `kvn::net_diag::curl_wrapper`: the web request test. One HTTP or HTTPS request
// through libcurl's multi interface (so that a stopper can interrupt it), reporting
// the transfer's result, the HTTP status, the SHA-1 of the response body and the
// issuers of the server's certificate chain.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "diagnostics/test_stopper.h"
#include "framework/log/logging_base.h"

namespace kvn::net_diag {

// The code of a transfer that the stopper ended.
inline constexpr std::int32_t http_test_stopped = 42;

struct http_test_result {
  // 0; a libcurl easy code (the transfer, an information query), a libcurl multi
  // code (a failed perform step), or 42 when the stopper was found stopped.
  std::int32_t code = 0;
  // The HTTP response code; 0 when none was read.
  std::int32_t http_status = 0;
  // 40 lowercase hexadecimal digits; empty unless the transfer succeeded.
  std::wstring content_sha1;
  // Issuer texts of the certificate chain in libcurl's order; empty unless the
  // transfer succeeded.
  std::list<std::wstring> issuers;
};

using http_header_list = std::list<std::pair<std::wstring, std::wstring>>;

class curl_wrapper_intf {
 public:
  virtual ~curl_wrapper_intf() = default;
  virtual http_test_result send_request(const std::wstring& url, std::wstring method, const http_header_list& headers,
                                        const std::wstring& body, const test_stopper& stopper) const = 0;
};

class curl_wrapper : public curl_wrapper_intf, public kvn::log::logging_base {
 public:
  // A base of the test executor; it has no operations of its own.
  class factory {
   public:
    virtual ~factory() = default;
  };

  explicit curl_wrapper(std::shared_ptr<kvn::log::ILogger> logger);

  // `method`: "GET" and "POST" (any case) as such, anything else as a custom method.
  // Transfer failures are in the result's code; throws kvn::exceptions::error only
  // when the request can't be set up (59 without an easy handle, the libcurl code of
  // a failing option or of adding the handle, or of a failing wait).
  http_test_result send_request(const std::wstring& url, std::wstring method, const http_header_list& headers,
                                const std::wstring& body, const test_stopper& stopper) const override;
};

}  // namespace kvn::net_diag
