#include "framework/net/detail/winhttp_steps.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <array>
#include <chrono>
#include <vector>

#include "framework/core/environment.h"
#include "framework/core/text_conversion.h"
#include "framework/system/files.h"
#include "platform/base/errors.h"
#include "platform/net/winsock.h"
#include "platform/system/environment.h"
#include "platform/system/heap.h"

namespace kvn::net::winhttp {

namespace {

[[noreturn]] void fail(const std::string& text) { throw WinHttpException(text, GetLastError()); }

void set_option(HINTERNET handle, DWORD option, void* value, DWORD size) {
  if (!WinHttpSetOption(handle, option, value, size)) fail("WinHttpSetOption failed.");
}

void set_dword_option(HINTERNET handle, DWORD option, DWORD value) {
  set_option(handle, option, &value, sizeof(value));
}

constexpr std::size_t transfer_buffer_size = 65536;
constexpr DWORD max_header_buffer = 16777216;

}  // namespace

unique_handle& unique_handle::operator=(unique_handle&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void unique_handle::reset(HINTERNET handle) {
  if (HINTERNET old = std::exchange(handle_, handle)) WinHttpCloseHandle(old);
}

void handle_slot::store(HINTERNET handle) {
  if (HINTERNET old = handle_.exchange(handle)) WinHttpCloseHandle(old);
}

void handle_slot::close() { store(nullptr); }

bool use_proxy(const ProxySettings& proxy) {
  switch (proxy.ProxyType) {
    case 0:
      return proxy.AutomaticEnabled;
    case 3:
    case 4:
      if (proxy.Fallback) return false;
      throw kvn::exceptions::error("SOCKS proxy not supported for WinHttp message handler");
    default:
      return true;
  }
}

std::wstring proxy_address_text(const ProxySettings& proxy) {
  if (proxy.ProxyName.empty() || proxy.ProxyType == 0 || proxy.ProxyType == 1) return {};
  const wchar_t* scheme;
  switch (proxy.ProxyType) {
    case 3:
    case 4:
      return proxy.ProxyName;
    case 2:
      scheme = L"http://";
      break;
    case 5:
      scheme = L"https://";
      break;
    default:
      throw kvn::exceptions::error("unknown proxy type");
  }
  if (proxy.Port != 0) return fmt::format(L"{}{}:{}", scheme, proxy.ProxyName, proxy.Port);
  return fmt::format(L"{}{}", scheme, proxy.ProxyName);
}

DWORD access_type(const ProxySettings& proxy) {
  switch (proxy.ProxyType) {
    case 0:
      return WINHTTP_ACCESS_TYPE_NO_PROXY;
    case 1: {
      const auto os = kvn::environment::os_version::instance();
      const bool at_least_8_1 = os->major() > 6 || (os->major() == 6 && os->minor() >= 3);
      return at_least_8_1 ? WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
    }
    default:
      return proxy.ProxyName.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  }
}

bool tls12_available() {
  static const bool available = [] {
    const auto os = kvn::environment::os_version::instance();
    if (os->major() > 6 || (os->major() == 6 && os->minor() >= 2)) return true;
    if (!(os->major() == 6 && os->minor() == 1 && os->version().wServicePackMajor >= 1)) return false;
    try {
      std::array<wchar_t, 261> folder{};
      const UINT length = GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
      if (length == 0 || length >= folder.size()) return false;
      const auto version = kvn::files::get_file_version(std::wstring(folder.data(), length) + L"\\winhttp.dll");
      if (version == kvn::files::file_version{}) return false;
      const std::array<std::uint16_t, 4> have{version.major, version.minor, version.build, version.revision};
      const std::array<std::uint16_t, 4> need{6, 1, 7601, 23375};
      return have >= need;
    } catch (const kvn::exceptions::error&) {
      return false;
    }
  }();
  return available;
}

void open_session(request_context& context, DWORD flags) {
  const ProxySettings& proxy = *context.proxy;
  const HttpSettings& settings = *context.settings;
  const std::wstring proxy_text = proxy_address_text(proxy);
  context.session.reset(WinHttpOpen(settings.UserAgent.c_str(), access_type(proxy),
                                    proxy_text.empty() ? WINHTTP_NO_PROXY_NAME : proxy_text.c_str(),
                                    WINHTTP_NO_PROXY_BYPASS, flags));
  if (context.session.get() == nullptr) fail("WinHttpOpen failed.");
  HINTERNET session = context.session.get();
  set_dword_option(session, WINHTTP_OPTION_SECURE_PROTOCOLS, WINHTTP_FLAG_SECURE_PROTOCOL_TLS1);
  const bool tls12 = tls12_available();
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1;
  if (tls12) protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
  if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols)) &&
      settings.RequireSecureProtocols && tls12)
    fail("WinHttpSetOption failed.");
  const int timeout = static_cast<int>(settings.TimeoutMs);
  if (!WinHttpSetTimeouts(session, 15000, 15000, timeout, timeout)) fail("WinHttpSetTimeouts failed.");
}

void connect(request_context& context, const std::wstring& host, std::uint16_t port) {
  HINTERNET connection = WinHttpConnect(context.session.get(), host.c_str(), port, 0);
  if (connection == nullptr)
    throw WinHttpException(kvn::to_narrow(fmt::format(L"WinHttpConnect to {}:{} failed.", host, port)),
                           GetLastError());
  context.connection.store(connection);
}

unique_handle open_request(HINTERNET connection, const wchar_t* method, const Url& url) {
  std::wstring object = kvn::to_wide(url.Path);
  if (!url.Extra.empty()) object += L"?" + kvn::to_wide(url.Extra);
  DWORD flags = WINHTTP_FLAG_REFRESH;
  if (url.Scheme == "https") flags |= WINHTTP_FLAG_SECURE;
  unique_handle request(WinHttpOpenRequest(connection, method, object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (request.get() == nullptr) {
    const DWORD error = GetLastError();
    throw WinHttpException(kvn::to_narrow(fmt::format(L"WinHttpOpenRequest({},{},NULL,NULL,[],0x{:08X}) failed.",
                                                      method ? method : L"NULL", object, flags)),
                           error);
  }
  return request;
}

void apply_proxy(HINTERNET request, const ProxySettings& proxy, const std::wstring& url_text, bool proxy_used) {
  if (proxy.AutomaticEnabled && !proxy.ConfigUrl.empty() && proxy_used) {
    std::wstring found;
    unique_handle lookup(WinHttpOpen(L"net Client", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0));
    if (lookup.get() != nullptr) {
      WINHTTP_AUTOPROXY_OPTIONS options{};
      options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = proxy.ConfigUrl.c_str();
      options.fAutoLogonIfChallenged = TRUE;
      WINHTTP_PROXY_INFO info{};
      if (WinHttpGetProxyForUrl(lookup.get(), url_text.c_str(), &options, &info)) {
        if (info.lpszProxy != nullptr) found = info.lpszProxy;
        if (info.lpszProxy != nullptr) GlobalFree(info.lpszProxy);
        if (info.lpszProxyBypass != nullptr) GlobalFree(info.lpszProxyBypass);
      }
    }
    lookup.reset();
    if (!found.empty()) {
      WINHTTP_PROXY_INFO named{WINHTTP_ACCESS_TYPE_NAMED_PROXY, found.data(), nullptr};
      set_option(request, WINHTTP_OPTION_PROXY, &named, sizeof(named));
      return;
    }
  }
  std::wstring text;
  WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
  if (proxy_used) {
    text = proxy_address_text(proxy);
    info.dwAccessType = access_type(proxy);
    info.lpszProxy = text.empty() ? nullptr : text.data();
  }
  set_option(request, WINHTTP_OPTION_PROXY, &info, sizeof(info));
  if (proxy.Authorization != 0 && !proxy.UserName.empty()) {
    DWORD scheme;
    if (proxy.Authorization == 1) {
      scheme = WINHTTP_AUTH_SCHEME_BASIC;
    } else if (proxy.Authorization == 2) {
      scheme = WINHTTP_AUTH_SCHEME_NTLM;
    } else {
      throw kvn::exceptions::error("unknown proxy authorization");
    }
    if (!WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, proxy.UserName.c_str(),
                               proxy.UserPass.c_str(), nullptr))
      fail("WinHttpSetCredentials failed.");
  }
}

void apply_settings(HINTERNET request, const HttpSettings& settings, DWORD extra_security_flags) {
  HTTP_VERSION_INFO version{};
  switch (settings.HttpVersion) {
    case 0x100:
      version = {1, 0};
      break;
    case 0x101:
      version = {1, 1};
      break;
    case 0x200:
      version = {2, 0};
      break;
    default:
      throw kvn::exceptions::error("Unsupported HTTP version requested");
  }
  set_option(request, WINHTTP_OPTION_HTTP_VERSION, &version, sizeof(version));

  DWORD server_scheme = 0;
  switch (settings.ServerAuthScheme) {
    case 2:
      server_scheme = WINHTTP_AUTH_SCHEME_BASIC;
      break;
    case 3:
      server_scheme = WINHTTP_AUTH_SCHEME_DIGEST;
      break;
    case 4:
      server_scheme = WINHTTP_AUTH_SCHEME_NEGOTIATE;
      break;
    case 5:
      server_scheme = WINHTTP_AUTH_SCHEME_NTLM;
      break;
    default:
      break;
  }
  if (server_scheme != 0 &&
      !WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_SERVER, server_scheme, settings.ServerUserName.c_str(),
                             settings.ServerPassword.c_str(), nullptr))
    fail("WinHttpSetCredentials failed.");

  set_dword_option(request, WINHTTP_OPTION_DISABLE_FEATURE, settings.FollowRedirects ? 0 : WINHTTP_DISABLE_REDIRECTS);
  set_dword_option(request, WINHTTP_OPTION_ENABLE_FEATURE,
                   (settings.OptionFlags & 2) != 0 ? WINHTTP_ENABLE_SSL_REVOCATION : 0);

  DWORD flags = 0;
  DWORD size = sizeof(flags);
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, &size))
    fail(fmt::format("WinHttpQueryOption({}). failed.", WINHTTP_OPTION_SECURITY_FLAGS));
  flags |= extra_security_flags;
  if (!settings.VerifyHost) flags |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  if (!settings.VerifyPeer)
    flags |= SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE |
             SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
  set_dword_option(request, WINHTTP_OPTION_SECURITY_FLAGS, flags);

  if (!settings.ResolveList.empty()) throw WinHttpException("Resolve list is not supported by WinHTTP.", 0);
}

void add_request_headers(HINTERNET request, const HttpHeaders& headers) {
  for (const auto& line : headers.ToLines()) {
    const std::wstring wide = kvn::to_wide(line);
    if (!WinHttpAddRequestHeaders(request, wide.c_str(), static_cast<DWORD>(wide.size()),
                                  WINHTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA))
      fail("WinHttpAddRequestHeaders failed.");
  }
}

void send_request(HINTERNET request, request_context& context, IInputStream* body) {
  std::wstring extra;
  DWORD total = 0;
  if (body != nullptr) {
    const std::int64_t size = body->Size();
    // Any other negative size is no length: nothing goes out rather than a request
    // whose body can't match what it announces.
    if (size < -1) throw WinHttpException("WinHttpSendRequest failed.", ERROR_INVALID_PARAMETER);
    if (size == -1) {
      extra = L"Transfer-Encoding: chunked\r\nExpect:\r\n";
    } else if (size >= 0 && size <= 0xFFFFFFFFLL) {
      total = static_cast<DWORD>(size);
    } else {
      extra = fmt::format(L"Content-Length: {}\r\n", size);
    }
  }
  if (context.time != 0) {
    extra += L"If-Unmodified-Since: " + kvn::to_wide(http_date(context.time)) + L"\r\n";
    context.time = 0;
  }
  if (!WinHttpSendRequest(request, extra.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : extra.c_str(),
                          static_cast<DWORD>(extra.size()), WINHTTP_NO_REQUEST_DATA, 0, total, 0))
    fail("WinHttpSendRequest failed.");
}

void write_body(IInputStream& body, const std::function<void(const void*, DWORD)>& write) {
  std::vector<char> buffer(transfer_buffer_size);
  const std::int64_t size = body.Size();
  if (size == -1) {
    for (;;) {
      const std::int64_t read = body.Read(buffer.data(), static_cast<std::int64_t>(buffer.size()));
      if (read <= 0) {
        write("0\r\n\r\n", 5);
        return;
      }
      const std::string header = fmt::format("{:x}\r\n", read);
      write(header.data(), static_cast<DWORD>(header.size()));
      write(buffer.data(), static_cast<DWORD>(read));
      write("\r\n", 2);
    }
  }
  std::int64_t sent = 0;
  while (sent < size) {
    std::int64_t read = body.Read(buffer.data(), static_cast<std::int64_t>(buffer.size()));
    // A stream that ends before its announced size leaves the body short.
    if (read <= 0) throw WinHttpException("WinHttpWriteData failed.", ERROR_WINHTTP_CONNECTION_ERROR);
    if (read > size - sent) read = size - sent;
    write(buffer.data(), static_cast<DWORD>(read));
    sent += read;
  }
}

std::wstring remote_address(HINTERNET request) {
  WINHTTP_CONNECTION_INFO info{};
  DWORD size = sizeof(info);
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_CONNECTION_INFO, &info, &size)) return {};
  std::array<wchar_t, 1024> text{};
  DWORD length = static_cast<DWORD>(text.size());
  const DWORD address_size =
      info.RemoteAddress.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (WSAAddressToStringW(reinterpret_cast<sockaddr*>(&info.RemoteAddress), address_size, nullptr, text.data(),
                          &length) != 0)
    return {};
  return std::wstring(text.data());
}

void read_status(HINTERNET request, HttpResult& result) {
  DWORD status = 0;
  DWORD size = sizeof(status);
  if (WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status, &size,
                          WINHTTP_NO_HEADER_INDEX)) {
    result.StatusCode = static_cast<std::int32_t>(status);
  } else if (GetLastError() == ERROR_WINHTTP_HEADER_NOT_FOUND) {
    result.StatusCode = 0;
  } else {
    fail("WinHttpQueryHeaders failed.");
  }
  std::wstring reason;
  result.Reason = query_text_header(request, WINHTTP_QUERY_STATUS_TEXT, reason) ? kvn::to_narrow(reason) : "";
}

bool query_text_header(HINTERNET request, DWORD level, std::wstring& out) {
  std::vector<std::uint8_t> buffer(4096);
  for (;;) {
    DWORD size = static_cast<DWORD>(buffer.size());
    if (WinHttpQueryHeaders(request, level, nullptr, buffer.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
      out.assign(reinterpret_cast<const wchar_t*>(buffer.data()), size / sizeof(wchar_t));
      return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_WINHTTP_HEADER_NOT_FOUND) return false;
    if ((error == ERROR_INSUFFICIENT_BUFFER || error == ERROR_NOT_ENOUGH_MEMORY) && size > buffer.size() &&
        size <= max_header_buffer) {
      buffer.assign(size, 0);
      continue;
    }
    throw WinHttpException("WinHttpQueryHeaders failed.", error);
  }
}

void read_response_headers(HINTERNET request, request_context& context, HttpHeaders& headers) {
  headers.clear();
  std::wstring raw;
  if (query_text_header(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, raw)) {
    const std::string text = kvn::to_narrow(raw);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find_first_of("\r\n", start);
      if (end == std::string::npos) end = text.size();
      const std::string piece = text.substr(start, end - start);
      start = end + 1;
      if (piece.empty()) continue;
      const auto colon = piece.find(':');
      if (colon == std::string::npos) {
        headers.Add(piece, "");
        continue;
      }
      auto value_start = piece.find_first_not_of(' ', colon + 1);
      headers.Add(piece.substr(0, colon), value_start == std::string::npos ? "" : piece.substr(value_start));
    }
  }
  SYSTEMTIME modified{};
  DWORD size = sizeof(modified);
  if (WinHttpQueryHeaders(request, WINHTTP_QUERY_LAST_MODIFIED | WINHTTP_QUERY_FLAG_SYSTEMTIME, nullptr, &modified,
                          &size, WINHTTP_NO_HEADER_INDEX)) {
    context.time = seconds_since_1970(modified);
  } else if (GetLastError() != ERROR_WINHTTP_HEADER_NOT_FOUND) {
    fail("WinHttpQueryHeaders failed.");
  }
}

void reserve_body(HINTERNET request, IOutputStream& body) {
  std::wstring length;
  if (!query_text_header(request, WINHTTP_QUERY_CONTENT_LENGTH, length)) return;
  std::uint64_t value = 0;
  for (wchar_t c : length) {
    if (c < L'0' || c > L'9' || value > (UINT64_MAX - 9) / 10) return;
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  if (value != 0 && value <= static_cast<std::uint64_t>(INT64_MAX)) body.Reserve(static_cast<std::int64_t>(value));
}

bool certificate_accepted(HINTERNET request, const CertificateCheckFunction& check) {
  PCCERT_CONTEXT certificate = nullptr;
  DWORD size = sizeof(certificate);
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size) || certificate == nullptr)
    return false;
  bool accepted = false;
  try {
    accepted = check(certificate);
  } catch (...) {
    CertFreeCertificateContext(certificate);
    throw;
  }
  CertFreeCertificateContext(certificate);
  return accepted;
}

std::string http_date(std::int64_t seconds) {
  using namespace std::chrono;
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Years 1601 to 30827, the range of a SYSTEMTIME.
  if (seconds < -11644473600LL || seconds > 910692730085LL) return {};
  const sys_seconds point{std::chrono::seconds{seconds}};
  const sys_days day = floor<std::chrono::days>(point);
  const year_month_day date{day};
  const hh_mm_ss<std::chrono::seconds> clock{point - day};
  const weekday week{day};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", days[week.c_encoding()],
                     static_cast<unsigned>(date.day()), months[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count());
}

std::int64_t seconds_since_1970(const SYSTEMTIME& time) {
  using namespace std::chrono;
  const year_month_day date{year{time.wYear}, month{time.wMonth}, day{time.wDay}};
  const sys_days day = sys_days{date};
  return day.time_since_epoch().count() * 86400LL + time.wHour * 3600LL + time.wMinute * 60LL + time.wSecond;
}

namespace {

// Counts what an attempt takes from the request body.
class counting_input final : public IInputStream {
 public:
  explicit counting_input(std::shared_ptr<IInputStream> inner) : inner_(std::move(inner)) {}
  std::int64_t Size() override { return inner_->Size(); }
  std::int64_t Read(void* buffer, std::int64_t length) override {
    const std::int64_t read = inner_->Read(buffer, length);
    if (read > 0) consumed += read;
    return read;
  }
  std::int64_t Seek(std::int64_t offset, int origin) override { return inner_->Seek(offset, origin); }
  std::int64_t consumed = 0;

 private:
  std::shared_ptr<IInputStream> inner_;
};

// Counts what an attempt writes into the response body.
class counting_output final : public IOutputStream {
 public:
  explicit counting_output(std::shared_ptr<IOutputStream> inner) : inner_(std::move(inner)) {}
  void Reserve(std::int64_t size) override { inner_->Reserve(size); }
  void Write(const void* data, std::int64_t length) override {
    if (length > 0) written += length;
    inner_->Write(data, length);
  }
  std::int64_t Size() override { return inner_->Size(); }
  std::int64_t written = 0;

 private:
  std::shared_ptr<IOutputStream> inner_;
};

}  // namespace

HttpResult run_with_fallback(HttpRequest& request, const ProxySettings& proxy,
                             const std::function<HttpResult(bool use_proxy)>& attempt,
                             const std::function<bool()>& response_received) {
  const bool proxied = use_proxy(proxy);
  if (!proxied || !proxy.Fallback) return attempt(proxied);

  // The attempts see counting wrappers of the caller's streams; the caller's own
  // pointers are put back whatever happens.
  const std::shared_ptr<IInputStream> body = request.RequestBody;
  const std::shared_ptr<IOutputStream> response = request.ResponseBody;
  std::shared_ptr<counting_input> counted_body = body ? std::make_shared<counting_input>(body) : nullptr;
  std::shared_ptr<counting_output> counted_response =
      response ? std::make_shared<counting_output>(response) : nullptr;
  struct restore {
    HttpRequest& request;
    std::shared_ptr<IInputStream> body;
    std::shared_ptr<IOutputStream> response;
    ~restore() {
      request.RequestBody = std::move(body);
      request.ResponseBody = std::move(response);
    }
  } restore_streams{request, body, response};
  request.RequestBody = counted_body;
  request.ResponseBody = counted_response;

  try {
    return attempt(true);
  } catch (const kvn::exceptions::detail::base&) {
    // Neither stream can be rewound: a second attempt is sound only when the first
    // took nothing from the body and got no response (an answered request, even
    // one without body, reached a server).
    const bool body_untouched = counted_body == nullptr || counted_body->consumed == 0;
    const bool nothing_received = counted_response == nullptr || counted_response->written == 0;
    if (!body_untouched || !nothing_received || response_received()) throw;
  }
  return attempt(false);
}

attempt_io attempt_io_of(HttpRequest& request, bool send_body, bool read_body) {
  attempt_io io;
  if (read_body) io.response_body = request.ResponseBody.get();
  if (send_body) io.request_body = request.RequestBody.get();
  io.request_headers = request.RequestHeaders.get();
  io.response_headers = request.ResponseHeaders.get();
  io.server_address = &request.ServerAddress;
  io.cancellation = request.Cancellation.get();
  return io;
}

}  // namespace kvn::net::winhttp
