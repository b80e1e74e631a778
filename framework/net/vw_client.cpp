/*
 * Builds, sends and reads the two requests of the submit backend. A submission starts with
 * GetServerUrl, goes on with Submit, which posts a protobuf message holding the metadata and a
 * digest, and may end with UploadPlainData, which needs the upload id and server address that
 * Submit's answer supplied. Both posts run on the client's one handler and treat every status but
 * 200 as an error. Damaged answers are read as far as their fields are whole.
 */
#include "framework/net/vw_client.h"

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "framework/core/exceptions.h"
#include "framework/core/hex.h"
#include "framework/core/text_conversion.h"
#include "framework/gpb/gpb.h"
#include "framework/net/buffer_stealer.h"
#include "framework/net/http_request.h"
#include "framework/net/winhttp_sync_message_handler.h"
#include "framework/net/vw_settings.h"
#include "framework/root/sha1.h"
#include "framework/settings_accessor/property_path.h"
#include "platform/system/system_time.h"

namespace kvn::vw {

namespace {

// Default endpoints of the client ids that have one.
struct default_url {
  std::int32_t id;
  const wchar_t* url;
};
// GetServerUrl looks here only when no setting names an address, so an id missing from this table
// works only with a setting.
constexpr default_url default_urls[] = {
    {1, L"https://crash.velloway.korvane.example"},
    {2, L"https://samples.velloway.korvane.example"},
    {11, L"https://files.velloway.korvane.example"},
    {22, L"https://submit.velloway.korvane.example"},
    {25, L"https://submit.velloway.korvane.example"},
};

// The table parsed once per process, on first use, and never destroyed: a server's
// address may be asked for at exit, as the settings it is read beside.
const std::vector<std::pair<std::int32_t, net::Url>>& default_table() {
  // The static is a reference to a heap object, so no destructor is registered for exit. The
  // language makes its first initialization safe between threads; if parsing an entry throws, the
  // next call tries again.
  static const std::vector<std::pair<std::int32_t, net::Url>>& table =
      *new std::vector<std::pair<std::int32_t, net::Url>>([] {
    std::vector<std::pair<std::int32_t, net::Url>> parsed;
    for (const auto& entry : default_urls) {
      parsed.emplace_back(entry.id, net::Url::Parse(entry.url));
    }
    return parsed;
  }());
  return table;
}

// The system time counts 100-nanosecond ticks since 1601. The offset moves the start to 1970, and
// 10000000 ticks make one second.
std::int64_t seconds_since_1970() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  constexpr std::uint64_t ticks_1601_to_1970 = 116444736000000000ULL;
  return static_cast<std::int64_t>((ticks - ticks_1601_to_1970) / 10000000ULL);
}

// POSTs a request; anything but 200 is an error carrying the status code.
void post(net::WinHttpSyncMessageHandler& handler, net::HttpRequest& request) {
  request.Method = net::Post;
  std::shared_ptr<void> extra;
  const net::HttpResult result = handler.Perform(request, extra);
  // Other success codes such as 204 fail too. The status becomes the error's code, so a caller can
  // tell the cases apart without reading the text.
  if (result.StatusCode != 200)
    throw exceptions::error(result.StatusCode,
                            fmt::format("Request failed with status code: {}, reason '{}'", result.StatusCode,
                                        result.Reason));
}

// Parses the answer; a body with a fault keeps the whole fields before the first
// field that can't be read (the parser's own partial state after a failure is not
// to be trusted). Each field is tried on its own, so the work stays linear in the
// size of the body.
void parse_answer(const std::string& body, VwResponse& answer) {
  if (answer.ParseFromString(body)) return;
  answer.Clear();
  using google::protobuf::internal::WireFormatLite;
  const auto* data = reinterpret_cast<const std::uint8_t*>(body.data());
  // The stream takes its size as an int, so a larger body is cut at INT_MAX.
  google::protobuf::io::CodedInputStream in(data, static_cast<int>(std::min<std::size_t>(body.size(), INT_MAX)));
  int readable_end = 0;
  for (;;) {
    const int start = in.CurrentPosition();
    const std::uint32_t tag = in.ReadTag();
    // A tag of 0 means the end of the data or an unreadable tag; either way the scan is over.
    if (tag == 0 || !WireFormatLite::SkipField(&in, tag)) break;
    const int end = in.CurrentPosition();
    VwResponse field;
    // Skipping checks only the outer framing of a field. Parsing it alone also finds a fault
    // inside a nested message.
    if (!field.ParseFromArray(data + start, end - start)) break;
    readable_end = end;
  }
  // Parses the good prefix in one go, so that repeated and split fields merge as usual. With whole
  // fields of 10 and 20 bytes and then one that claims more than is left, the first 30 bytes are
  // read. A fault in the very first field leaves the answer empty.
  if (readable_end > 0 && !answer.ParseFromArray(data, readable_end)) answer.Clear();
}

}  // namespace

net::Url GetServerUrl(std::int32_t clientId) {
  settings_lite::PropertyPath path;
  // The id is padded to three digits: client 2 reads "korvane_velloway_002".
  const std::wstring key = to_wide(fmt::format("korvane_velloway_{:03d}", clientId));
  path.Compose(L"diziv", L"settings", L"Velloway", key);
  // The empty fallback makes an unset property, a failed read and a stored empty text alike: each
  // leads to the built-in table.
  const std::wstring configured = detail::settings().ReadString(path.Text(), L"");
  if (!configured.empty()) {
    return net::Url::Parse(configured);
  }
  for (const auto& [id, url] : default_table())
    if (id == clientId) return url;
  throw exceptions::error(fmt::format("Velloway client {} does not have an url defined.", clientId));
}

Client::Client(std::int32_t clientId, net::Url baseUrl, IdentityInfo identity)
    : clientId_(clientId),
      baseUrl_(std::move(baseUrl)),
      identity_(std::move(identity)),
      handler_(std::make_unique<net::WinHttpSyncMessageHandler>()) {
  // The client never talks plain HTTP.
  if (baseUrl_.Scheme != "https") {
    net::Url secure;
    secure.Scheme = "https";
    secure.Host = baseUrl_.Host;
    secure.Port = 0;
    baseUrl_ = std::move(secure);
  }
}

Client::~Client() = default;

submit::Response Client::Submit(net::Url url, const std::vector<std::uint8_t>& metadata) {
  // Only the path is replaced; host, port and query stay as the caller gave them.
  url.Path = "/V1/MD";
  auto body = std::make_shared<net::SimpleBufInputStream>(
      detail::BuildRequestBody(clientId_, identity_, seconds_since_1970(), metadata));

  net::HttpRequest request;
  request.Url = std::move(url);
  request.RequestHeaders = std::make_shared<net::HttpHeaders>();
  request.RequestHeaders->Add("Content-Type", "application/octet-stream");
  request.RequestBody = body;
  request.ResponseHeaders = std::make_shared<net::HttpHeaders>();
  // The answer is collected in memory, with the cap passed here as its limit.
  auto answer = std::make_shared<BufferStealer>(max_answer_size);
  request.ResponseBody = answer;
  post(*handler_, request);
  return detail::ReadResponse(answer->StealText());
}

void Client::UploadPlainData(const submit::Response& response, std::shared_ptr<net::IInputStream> body) {
  net::HttpRequest request;
  request.Url = baseUrl_;
  request.Url.Path = fmt::format("V1/PD/{}", response.uploadId);
  request.RequestHeaders = std::make_shared<net::HttpHeaders>();
  request.RequestHeaders->Add("Host", baseUrl_.Host);
  request.RequestHeaders->Add("Content-Type", "application/octet-stream");
  request.RequestBody = std::move(body);
  const auto& a = response.serverAddress;
  request.ServerAddress = to_wide(fmt::format("{:d}.{:d}.{:d}.{:d}", a[0], a[1], a[2], a[3]));
  post(*handler_, request);
}

namespace detail {

std::vector<std::uint8_t> BuildRequestBody(std::int32_t clientId, const IdentityInfo& identity,
                                           std::int64_t timestamp, const std::vector<std::uint8_t>& metadata) {
  VwRequest request;
  FillIdentity(identity, *request.mutable_identity());
  request.set_request_type(0);
  request.set_client_id(clientId);
  request.set_timestamp(timestamp);
  request.set_app_type(identity.appType);
  request.set_payload(std::string(metadata.begin(), metadata.end()));

  // The digest field is still unset here, so the hash covers every other field. A new field must
  // be filled in before this point, or the digest will not match the body.
  std::vector<std::uint8_t> unsigned_bytes(request.ByteSizeLong());
  request.SerializeWithCachedSizesToArray(unsigned_bytes.data());
  root::sha1_context context;
  root::sha1_init(&context);
  root::sha1_update(&context, unsigned_bytes.data(), unsigned_bytes.size());
  unsigned char digest[20];
  root::sha1_final(digest, &context);
  request.mutable_metadata()->set_digest(std::string(reinterpret_cast<const char*>(digest), sizeof digest));

  // The size has to be computed again: the digest made the message longer, and the serializer
  // relies on the sizes cached by this call.
  std::vector<std::uint8_t> body(request.ByteSizeLong());
  request.SerializeWithCachedSizesToArray(body.data());
  return body;
}

submit::Response ReadResponse(const std::string& body) {
  VwResponse answer;
  parse_answer(body, answer);
  submit::Response response;
  // Without a resolution the result keeps its defaults, so kind is 0, auxValue5 is 0 and not -1,
  // and any response data is ignored.
  if (!answer.has_resolution()) return response;
  const VwPlainDataResolution& resolution = answer.resolution();
  if (resolution.has_resolution_type()) {
    switch (resolution.resolution_type()) {
      case VwPlainDataResolution::RESOLUTION_NOT_WANTED: response.kind = 1; break;
      case VwPlainDataResolution::RESOLUTION_POSTPONE: response.kind = 2; break;
      case VwPlainDataResolution::RESOLUTION_WANTED: response.kind = 3; break;
      default: throw exceptions::error(87, "Unknown resolution type");
    }
  }
  if (resolution.has_aux_value_4()) response.auxValue4 = resolution.aux_value_4();
  // -1 tells an absent field from one sent as 0.
  response.auxValue5 = resolution.has_aux_value_5() ? resolution.aux_value_5() : -1;
  if (resolution.has_upload_id()) {
    response.uploadId = bytes_to_hex(resolution.upload_id().data(), resolution.upload_id().size());
  }
  if (resolution.has_server_address()) {
    const std::string& address = resolution.server_address();
    if (address.size() != 4) throw std::runtime_error("Server field length mismatch. Expecting 4 byte IPv4 address.");
    // A char may be signed: the byte 192 reads as -64, and the cast brings it back to 192.
    for (std::size_t i = 0; i < 4; ++i) response.serverAddress[i] = static_cast<std::uint8_t>(address[i]);
  }
  if (answer.has_response_data())
    response.responseData.assign(answer.response_data().begin(), answer.response_data().end());
  return response;
}

}  // namespace detail
}  // namespace kvn::vw
