// The submit-backend client: asks the backend about a payload (the metadata
// request, "/V1/MD") and uploads the payload's body ("V1/PD/<upload id>") to the
// server the backend names, over the client's own synchronous WinHTTP handler.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/net/request_identity.h"
#include "framework/net/url.h"

namespace kvn::net {
class IInputStream;
class WinHttpSyncMessageHandler;
}  // namespace kvn::net

namespace kvn::vw {

namespace submit {

// The result of a metadata request.
struct Response {
  std::vector<std::uint8_t> responseData;
  // 0 no decision, 1 not wanted, 2 postpone, 3 wanted.
  std::uint8_t kind = 0;
  // The upload identifier as lower-case hexadecimal text.
  std::string uploadId;
  // IPv4 address of the server that takes the body, first byte first.
  std::array<std::uint8_t, 4> serverAddress{};
  std::int64_t auxValue4 = 0;
  // -1 when the answer's resolution has no such field.
  std::int64_t auxValue5 = 0;
};

}  // namespace submit

// The base URL of a submit-backend client id: the setting
// "diziv://settings/Velloway/korvane_velloway_<id, 3 digits>" when it is set, else
// the built-in table (ids 1, 2, 11, 22, 25). Throws kvn::exceptions::error
// "Velloway client <id> does not have an url defined." for an id with neither, and
// the URL parser's error for a setting that is not a URL.
net::Url GetServerUrl(std::int32_t clientId);

class Client {
 public:
  // Largest metadata answer read (4 MiB): an answer is a few fields and the
  // response data of a custody request; a larger one is a bad answer.
  static constexpr std::int64_t max_answer_size = 4194304;

  // A URL whose scheme is not exactly "https" is replaced by an https URL to the
  // same host on the default port, without path and query.
  Client(std::int32_t clientId, net::Url baseUrl, IdentityInfo identity);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The metadata request to `url` with its path set to "/V1/MD". Throws on a
  // transport error, a status other than 200, an answer larger than
  // max_answer_size (kvn::exceptions::error 13), and an answer whose server address
  // is not 4 bytes (std::runtime_error).
  submit::Response Submit(net::Url url, const std::vector<std::uint8_t>& metadata);
  // Posts `body` to the base URL's host under "V1/PD/<upload id>", connecting to
  // the response's server address. Throws on a transport error or a status other
  // than 200.
  void UploadPlainData(const submit::Response& response, std::shared_ptr<net::IInputStream> body);

  std::int32_t ClientId() const { return clientId_; }
  const net::Url& BaseUrl() const { return baseUrl_; }

 private:
  std::int32_t clientId_;
  net::Url baseUrl_;
  IdentityInfo identity_;
  std::unique_ptr<net::WinHttpSyncMessageHandler> handler_;
};

namespace detail {

// The body of a metadata request built at `timestamp` (seconds since 1970): the
// request serialized with its digest field first, the SHA-1 of the serialization
// of every other field.
std::vector<std::uint8_t> BuildRequestBody(std::int32_t clientId, const IdentityInfo& identity,
                                           std::int64_t timestamp, const std::vector<std::uint8_t>& metadata);

// Reads the backend's answer (the body of a 200 reply) into a Response.
submit::Response ReadResponse(const std::string& body);

}  // namespace detail
}  // namespace kvn::vw
