#include "framework/net/winhttp_sync_message_handler.h"

#include <fmt/format.h>

#include <algorithm>

#include "framework/core/text_conversion.h"
#include "framework/net/detail/transfer_watch.h"
#include "framework/net/detail/winhttp_steps.h"
#include "framework/net/transfer_bounds.h"
#include "framework/tasklib/canceled_exception.h"
#include "framework/tasklib/cancellation_registration.h"
#include "platform/base/errors.h"

namespace kvn::net {

namespace winhttp_sync_message_handler {

namespace {

constexpr std::size_t read_piece = 65536;

using winhttp::attempt_io;

}  // namespace

// One Perform's WinHTTP session and what it works with.
class WinHttp {
 public:
  WinHttp(std::shared_ptr<const ProxySettings> proxy, std::shared_ptr<HttpSettings> settings,
          std::shared_ptr<CertificateCheckFunction> check) {
    context_.proxy = std::move(proxy);
    context_.settings = std::move(settings);
    context_.certificate_check = std::move(check);
    winhttp::open_session(context_, 0);
  }

  std::int64_t& Time() { return context_.time; }
  // Whether an attempt got as far as a response.
  bool ResponseReceived() const { return response_received_; }

  HttpResult HttpRequest(const wchar_t* method, const Url& url, const attempt_io& io, bool use_proxy);

  void CloseConnection() { context_.connection.close(); }

 private:
  // Registers `close` with the task's and the request's cancellation, then checks
  // both.
  void hook_cancellation(const attempt_io& io, const std::function<void()>& close,
                         std::vector<std::shared_ptr<kvn::tasklib::keep_registered>>& cookies) {
    cookies.push_back(kvn::tasklib::this_task::register_cancellation_callback_without_cancelation_check(close));
    if (kvn::tasklib::this_task_cancellation().is_canceled()) throw kvn::tasklib::canceled_exception();
    if (io.cancellation != nullptr) {
      cookies.push_back(kvn::tasklib::register_cancellation_callback(io.cancellation, close));
      if (io.cancellation->is_canceled()) throw WinHttpException("Aborted by cancellation callback", ERROR_CANCELLED);
    }
  }

  winhttp::request_context context_;
  bool response_received_ = false;
};

HttpResult WinHttp::HttpRequest(const wchar_t* method, const Url& url, const attempt_io& io, bool use_proxy) {
  const bool secure = url.Scheme == "https";
  const bool to_address = io.server_address != nullptr && !io.server_address->empty();
  const std::wstring host = to_address ? *io.server_address : kvn::to_wide(url.Host);
  winhttp::connect(context_, host, url.Port);

  // Cookies are released before the handles close (declared after the slot).
  winhttp::handle_slot request_slot;
  std::vector<std::shared_ptr<kvn::tasklib::keep_registered>> cookies;
  struct release_first {
    std::vector<std::shared_ptr<kvn::tasklib::keep_registered>>& cookies;
    ~release_first() { cookies.clear(); }
  } release{cookies};

  auto& connection = context_.connection;
  hook_cancellation(io, [&connection] { connection.close(); }, cookies);

  request_slot.store(winhttp::open_request(connection.get(), method, url).release());
  hook_cancellation(io, [&request_slot] { request_slot.close(); }, cookies);
  HINTERNET request = request_slot.get();

  winhttp::apply_proxy(request, *context_.proxy, kvn::to_wide(url.ToString()), use_proxy);
  // A connection to an address keeps the name check: the certificate must name the
  // URL's host, which the request carries as its "Host" header.
  winhttp::apply_settings(request, *context_.settings);

  HttpHeaders headers;
  if (io.request_headers != nullptr) headers = *io.request_headers;
  if (to_address && headers.find("Host") == headers.end()) headers.Add("Host", url.Host);
  if (!headers.empty()) winhttp::add_request_headers(request, headers);

  // The bounds beyond the send and receive time-outs (transfer_bounds.h): the watch
  // closes the request when the upload stops moving or the answer takes too long in
  // all. Declared after the request's slot, so it ends before the slot closes.
  winhttp::transfer_watch watch(CurrentTransferBounds(context_.settings->TimeoutMs),
                                [&request_slot] { request_slot.close(); });
  HttpResult result;
  try {
    winhttp::send_request(request, context_, io.request_body);

    if (secure && context_.certificate_check && *context_.certificate_check &&
        !winhttp::certificate_accepted(request, *context_.certificate_check))
      throw CertificatePinningFailed();

    if (io.request_body != nullptr) {
      watch.begin_upload();
      winhttp::write_body(*io.request_body, [request, &watch](const void* data, DWORD size) {
        const auto* bytes = static_cast<const char*>(data);
        while (size > 0) {
          DWORD written = 0;
          if (!WinHttpWriteData(request, bytes, size, &written))
            throw WinHttpException("WinHttpWriteData failed.", GetLastError());
          if (written == 0) throw WinHttpException("WinHttpWriteData failed.", ERROR_WINHTTP_CONNECTION_ERROR);
          watch.accepted(written);
          bytes += written;
          size -= std::min(written, size);
        }
      });
    }
    watch.begin_answer();

    if (!WinHttpReceiveResponse(request, nullptr))
      throw WinHttpException("WinHttpReceiveResponse failed.", GetLastError());
    response_received_ = true;

    if (io.server_address != nullptr) *io.server_address = winhttp::remote_address(request);
    winhttp::read_status(request, result);
    if (io.response_headers != nullptr) winhttp::read_response_headers(request, context_, *io.response_headers);

    if (io.response_body != nullptr) {
      winhttp::reserve_body(request, *io.response_body);
      std::vector<char> buffer(read_piece);
      for (;;) {
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request, &available))
          throw WinHttpException("WinHttpQueryDataAvailable failed.", GetLastError());
        if (available == 0) break;
        bool ended = false;
        while (available > 0) {
          DWORD read = 0;
          const DWORD want = static_cast<DWORD>(std::min<std::size_t>(available, read_piece));
          if (!WinHttpReadData(request, buffer.data(), want, &read))
            throw WinHttpException("WinHttpReadData failed.", GetLastError());
          // A read of nothing before the announced amount ends the body.
          if (read == 0) {
            ended = true;
            break;
          }
          io.response_body->Write(buffer.data(), read);
          available -= std::min(read, available);
        }
        if (ended) break;
      }
    }
    watch.end();
  } catch (const WinHttpException& e) {
    // A call that failed because the watch closed the request: the bound is the
    // cause (a time-out of the call itself stays as it is).
    if (std::string why = watch.tripped(); !why.empty() && e.WinHttpCode() != ERROR_WINHTTP_TIMEOUT)
      throw WinHttpException(why, ERROR_WINHTTP_TIMEOUT);
    throw;
  }
  cookies.clear();
  request_slot.close();
  return result;
}

}  // namespace winhttp_sync_message_handler

HttpResult WinHttpSyncMessageHandler::Perform(HttpRequest& request, std::shared_ptr<void>& /*extra*/) {
  auto check = CertificateCheck.load();
  auto settings = Settings.load();
  auto proxy = GetProxy();

  const wchar_t* method;
  bool with_time = false;
  switch (request.Method) {
    case HttpMethod::Get:
    case HttpMethod::Head:
      method = L"GET";
      with_time = true;
      break;
    case HttpMethod::Post:
      method = L"POST";
      break;
    case HttpMethod::Put:
      method = L"PUT";
      break;
    default:
      throw kvn::exceptions::error(fmt::format(
          "kvn::net::winhttp_sync_message_handler::PerformByWinHttp: Http request {} is not implemented",
          request.Method));
  }

  winhttp_sync_message_handler::WinHttp session(proxy, settings, check);
  // A failed first attempt may have replaced the address already; the second one
  // starts from the caller's.
  const std::wstring requested_address = request.ServerAddress;
  auto attempt = [&](bool use_proxy) {
    request.ServerAddress = requested_address;
    const bool sends_body = request.Method == HttpMethod::Post || request.Method == HttpMethod::Put;
    const winhttp::attempt_io io = winhttp::attempt_io_of(request, sends_body, sends_body || request.Method == HttpMethod::Get);
    if (with_time) session.Time() = request.Time;
    HttpResult result = session.HttpRequest(method, request.Url, io, use_proxy);
    if (with_time) request.Time = session.Time();
    return result;
  };
  HttpResult result =
      winhttp::run_with_fallback(request, *proxy, attempt, [&session] { return session.ResponseReceived(); });
  session.CloseConnection();
  return result;
}

}  // namespace kvn::net
