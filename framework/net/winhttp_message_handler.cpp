/*
 * Performs an HTTP request over asynchronous WinHTTP while the calling thread waits for it.
 * Perform picks the method and runs attempts on one session; each attempt starts an operation,
 * then waits until the status callback has recorded its outcome. The callback and the waiting
 * thread share a RequestState: the callback sets flags, counters and error details and signals an
 * event, and the waiter turns them into results or exceptions. The order of teardown matters
 * throughout, since the callback holds a raw pointer to that state until the request's closing is
 * confirmed.
 */
#include "framework/net/winhttp_message_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/text_conversion.h"
#include "framework/net/detail/transfer_watch.h"
#include "framework/net/detail/winhttp_steps.h"
#include "framework/net/transfer_bounds.h"
#include "framework/tasklib/canceled_exception.h"
#include "framework/tasklib/cancellation_registration.h"
#include "platform/base/errors.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"
#include "platform/base/handle_table.h"

namespace kvn::net {

namespace detail {

// Gives one line for each known bit that is set, in table order. 0x28 yields the text for 0x8, a
// line break, then the text for 0x20. Unknown bits add nothing, so the result can be empty.
std::string secure_failure_text(DWORD flags) {
  struct bit_text {
    DWORD bit;
    const char* text;
  };
  static constexpr bit_text texts[] = {
      {0x1,
       "Certification revocation checking has been enabled, but the revocation check failed to verify whether a "
       "certificate has been revoked. The server used to check for revocation might be unreachable."},
      {0x2, "SSL certificate is invalid."},
      {0x4, "SSL certificate was revoked."},
      {0x8, "The function is unfamiliar with the Certificate Authority that generated the server's certificate."},
      {0x10,
       "SSL certificate common name (host name field) is incorrect, for example, if you entered www.example.com "
       "and the common name on the certificate says www.example.org."},
      {0x20, "SSL certificate date that was received from the server is bad. The certificate is expired."},
      {0x80000000, "The application experienced an internal error loading the SSL libraries."},
  };
  std::string out;
  for (const auto& t : texts) {
    if ((flags & t.bit) == 0) continue;
    if (!out.empty()) out += "\n";
    out += t.text;
  }
  return out;
}

}  // namespace detail

namespace {

// Size of the read buffer, and so the most that one read asks for.
constexpr std::size_t transfer_piece = 65536;

// Bits of RequestState::Flags.
constexpr DWORD flag_request_sent = 0x1;
constexpr DWORD flag_send_completed = 0x2;
constexpr DWORD flag_response_received = 0x4;
constexpr DWORD flag_headers_available = 0x8;
// Set when WinHTTP announces 0 available bytes, which is how it reports the end of the body.
constexpr DWORD flag_no_more_data = 0x10;
// Set by every read completion, so that a completion of 0 bytes ends the body.
constexpr DWORD flag_read_completed = 0x20;
constexpr DWORD flag_error = 0x40;

// What WinHTTP reported for one attempt, shared with the status callback through
// the request's context value. The waiting thread owns it; it is released only
// after the request's closing notification (or after the callback that closed the
// request itself has said so), so it outlives every callback.
struct RequestState {
  // Both events are manual-reset: ClosedEvent has to stay signaled for the closer even after the
  // waiter has seen it.
  RequestState() {
    ChangeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ClosedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ChangeEvent == nullptr || ClosedEvent == nullptr) {
      // Read before the handles are closed, as closing may change the last error. A constructor
      // that throws runs no destructor, so the events are closed here.
      const DWORD error = GetLastError();
      close_events();
      throw WinHttpException("CreateEvent failed.", error);
    }
  }
  ~RequestState() { close_events(); }
  RequestState(const RequestState&) = delete;
  RequestState& operator=(const RequestState&) = delete;

  void close_events() {
    if (ChangeEvent != nullptr) CloseHandle(ChangeEvent);
    if (ClosedEvent != nullptr) CloseHandle(ClosedEvent);
    ChangeEvent = ClosedEvent = nullptr;
  }

  // Tells the closer whether a closing notification can come. Without an installed callback,
  // waiting for one would never end.
  bool CallbackInstalled = false;
  HANDLE ChangeEvent = nullptr;
  HANDLE ClosedEvent = nullptr;
  std::atomic<DWORD> Flags{0};
  // The three byte counters are added to by the callback and taken back to 0 by the waiter, so a
  // count is neither lost nor used twice.
  std::atomic<DWORD> BytesWritten{0};
  std::atomic<DWORD> BytesAvailable{0};
  std::atomic<DWORD> BytesRead{0};
  std::atomic<DWORD> SecureFailureFlags{0};
  // Written by the callback before it sets flag_error.
  WINHTTP_ASYNC_RESULT AsyncResult{};
  // Not atomic, like AsyncResult: the waiter may read either one only after it has seen
  // flag_error.
  std::wstring ErrorText;
  std::shared_ptr<CertificateCheckFunction> CertificateCheck;
  std::atomic<bool> PinningFailed{false};
  // Closed from three places: the attempt's closer, the transfer watch and the callback that
  // rejects a server.
  winhttp::handle_slot Request;
};

// The callback rejected the server: it unregisters itself, closes the request and
// records the failure. A handle whose callback is gone gets no closing
// notification, so the callback remembers here that the request is closed
// (ClosedEvent) instead; that is its last use of the state. When the request was
// closed already (the unregistration fails), the closing notification comes as
// usual and sets ClosedEvent itself.
void reject_server(RequestState& state, HINTERNET handle, bool pinning_failed) {
  const bool unregistered = WinHttpSetStatusCallback(handle, nullptr, 0, 0) != WINHTTP_INVALID_STATUS_CALLBACK;
  state.Request.close();
  state.AsyncResult = WINHTTP_ASYNC_RESULT{0, ERROR_WINHTTP_SECURE_INVALID_CA};
  if (pinning_failed) {
    state.PinningFailed.store(true);
  } else {
    state.ErrorText = L"Failed to get certificate context";
  }
  // Set after the details above are written, because the waiter reads them as soon as it sees this
  // bit.
  state.Flags.fetch_or(flag_error);
  // Taken before the waiter is woken. Signaling ClosedEvent comes last, since the closer then
  // stops waiting and the state may be destroyed.
  const HANDLE closed = state.ClosedEvent;
  SetEvent(state.ChangeEvent);
  if (unregistered) SetEvent(closed);
}

// Runs on the callback's thread when the request is about to be sent, so a server can be rejected
// before it gets the request. With no check set, or an empty one, every server passes.
void check_certificate(RequestState& state, HINTERNET handle) {
  if (!state.CertificateCheck || !*state.CertificateCheck) return;
  PCCERT_CONTEXT certificate = nullptr;
  DWORD size = sizeof(certificate);
  if (!WinHttpQueryOption(handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size) ||
      certificate == nullptr) {
    reject_server(state, handle, false);
    return;
  }
  bool accepted = false;
  try {
    accepted = (*state.CertificateCheck)(certificate);
  } catch (...) {
    // An exception can't leave WinHTTP's thread: a check that fails rejects.
    accepted = false;
  }
  // The query hands over a certificate context that the caller must free, whatever the check
  // decided.
  CertFreeCertificateContext(certificate);
  if (!accepted) reject_server(state, handle, true);
}

// Records each notification in the state and wakes the waiter. It must not throw, and it copies
// what it needs from info, which is valid only during the call.
void status_callback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* state = reinterpret_cast<RequestState*>(context);
  // No state is attached until the context value is set.
  if (state == nullptr) return;
  auto dword_info = [&] { return info != nullptr && length >= sizeof(DWORD) ? *static_cast<DWORD*>(info) : 0; };
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      check_certificate(*state, handle);
      // No wake-up is needed here: a rejection has signaled the event itself, and after a
      // rejection the state may already be gone.
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
      state->Flags.fetch_or(flag_request_sent);
      break;
    case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
      state->Flags.fetch_or(flag_response_received);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      SetEvent(state->ClosedEvent);
      // Returns at once, because the closer may free the state as soon as ClosedEvent is signaled.
      return;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      // Only stored: the request error that follows wakes the waiter, which then adds these
      // reasons to its message.
      state->SecureFailureFlags.store(dword_info());
      return;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      state->Flags.fetch_or(flag_headers_available);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: {
      const DWORD count = dword_info();
      if (count == 0) {
        state->Flags.fetch_or(flag_no_more_data);
      } else {
        state->BytesAvailable.fetch_add(count);
      }
      break;
    }
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      // For this status the length argument is the number of bytes read, and info points to the
      // buffer. The count is added before the flag is set, which wait_counter relies on.
      state->BytesRead.fetch_add(length);
      state->Flags.fetch_or(flag_read_completed);
      break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      state->BytesWritten.fetch_add(dword_info());
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      if (info != nullptr && length >= sizeof(WINHTTP_ASYNC_RESULT))
        state->AsyncResult = *static_cast<WINHTTP_ASYNC_RESULT*>(info);
      state->Flags.fetch_or(flag_error);
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      state->Flags.fetch_or(flag_send_completed);
      break;
    default:
      return;
  }
  // Signaled after the change is recorded, so a waiter that wakes finds it.
  SetEvent(state->ChangeEvent);
}

using winhttp::attempt_io;

// The waiting side of one attempt.
class waiter {
 public:
  waiter(RequestState& state, kvn::tasklib::cancellation_ifc* cancellation)
      : state_(state), cancellation_(cancellation) {}

  // Waits until all bits of the mask are set, not just one of them.
  void wait_flags(DWORD mask) {
    wait_until([&]() -> std::optional<DWORD> {
      if ((state_.Flags.load() & mask) == mask) return 0;
      return std::nullopt;
    });
  }

  // The counter's value, taken and reset; 0 only when a bit of `end_mask` is set.
  DWORD wait_counter(std::atomic<DWORD>& counter, DWORD end_mask) {
    return wait_until([&]() -> std::optional<DWORD> {
      if (const DWORD value = counter.exchange(0); value != 0) return value;
      // The callback may add a count between the first exchange and this look at the flags. The
      // second exchange picks it up, so a final piece is not taken for the end.
      if ((state_.Flags.load() & end_mask) != 0) return counter.exchange(0);
      return std::nullopt;
    });
  }

 private:
  template <typename Done>
  DWORD wait_until(Done done) {
    // There are two ways to cancel: the caller's object ends in ERROR_CANCELLED, the current
    // task's in canceled_exception.
    while (cancellation_ == nullptr || !cancellation_->is_canceled()) {
      if (kvn::tasklib::this_task_cancellation().is_canceled()) throw kvn::tasklib::canceled_exception();
      // Reset before looking, so that a change recorded after the look is not lost.
      ResetEvent(state_.ChangeEvent);
      // Looked at before the condition, so a recorded failure wins over progress that arrived with
      // it.
      check_errors();
      if (auto value = done()) return *value;
      wait_for_change();
    }
    throw WinHttpException("Aborted by cancellation callback", ERROR_CANCELLED);
  }

  void check_errors() {
    // Comes first because a rejection also sets flag_error and would otherwise surface as a
    // general request error.
    if (state_.PinningFailed.load()) throw CertificatePinningFailed();
    if ((state_.Flags.load() & flag_error) == 0) return;
    const std::string text = kvn::to_narrow(state_.ErrorText);
    if (state_.AsyncResult.dwError != 0) {
      std::string message;
      if (const DWORD secure = state_.SecureFailureFlags.load(); secure != 0) {
        message = text;
        if (!text.empty()) message += "\n";
        message += "SSL error:\n" + detail::secure_failure_text(secure);
      } else {
        message = text.empty() ? "Request error." : text;
      }
      throw WinHttpException(message, state_.AsyncResult.dwError);
    }
    throw WinHttpException(text.empty() ? "Request result error." : text,
                           static_cast<DWORD>(state_.AsyncResult.dwResult));
  }

  void wait_for_change() {
    // When both events are signaled, the lower index is reported. With ChangeEvent first, a
    // recorded error is thrown before the plain "Request was closed."
    const HANDLE events[] = {state_.ChangeEvent, state_.ClosedEvent};
    // The time-out of 500 ms is no failure: it sends the loop round to look at the cancellations,
    // which raise no event here.
    const DWORD result = WaitForMultipleObjects(2, events, FALSE, 500);
    if (result == WAIT_TIMEOUT || result == WAIT_OBJECT_0) return;
    if (result == WAIT_OBJECT_0 + 1) throw WinHttpException("Request was closed.", 0);
    throw WinHttpException("Waiting for change failed.", result);
  }

  RequestState& state_;
  kvn::tasklib::cancellation_ifc* cancellation_;
};

// One Perform's WinHTTP session (asynchronous) and what it works with.
class async_session {
 public:
  async_session(std::shared_ptr<const ProxySettings> proxy, std::shared_ptr<HttpSettings> settings,
                std::shared_ptr<CertificateCheckFunction> check) {
    context_.proxy = std::move(proxy);
    context_.settings = std::move(settings);
    context_.certificate_check = std::move(check);
    winhttp::open_session(context_, WINHTTP_FLAG_ASYNC);
  }
  ~async_session() { context_.connection.close(); }

  std::int64_t& Time() { return context_.time; }
  // Stays true once any attempt of this session has received a response.
  bool ResponseReceived() const { return response_received_; }

  HttpResult attempt(const wchar_t* method, const Url& url, const attempt_io& io, bool use_proxy);

 private:
  winhttp::request_context context_;
  bool response_received_ = false;
};

// Runs one complete exchange: connect, open, install the callback, send, upload, receive, read. A
// failure at any step leaves by exception, and the local objects then end in reverse order: the
// watch first, the closer after it, the state last.
HttpResult async_session::attempt(const wchar_t* method, const Url& url, const attempt_io& io, bool use_proxy) {
  const bool secure = url.Scheme == "https";
  winhttp::connect(context_, kvn::to_wide(url.Host), url.Port);

  auto state = std::make_unique<RequestState>();
  // Plain HTTP has no certificate to look at, so the check is attached for https only.
  if (secure && context_.certificate_check && *context_.certificate_check)
    state->CertificateCheck = context_.certificate_check;
  // The slot takes over the handle, so the closer, the watch and the callback all close it through
  // the same place.
  state->Request.store(winhttp::open_request(context_.connection.get(), method, url).release());
  // On every way out: close the request (unless the callback did) and wait for its
  // closing notification before the state goes away.
  struct close_request {
    RequestState& state;
    ~close_request() {
      state.Request.close();
      // Waits without limit on purpose: freeing the state earlier would leave a late callback with
      // a dangling pointer.
      if (state.CallbackInstalled) WaitForSingleObject(state.ClosedEvent, INFINITE);
    }
  } closer{*state};
  HINTERNET request = state->Request.get();

  // Set before the callback is installed, so that notifications carry the state's address.
  DWORD_PTR context_value = reinterpret_cast<DWORD_PTR>(state.get());
  if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context_value, sizeof(context_value)))
    throw WinHttpException("WinHttpSetOption failed.", GetLastError());
  if (WinHttpSetStatusCallback(request, &status_callback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK)
    throw WinHttpException("WinHttpSetStatusCallback failed.", GetLastError());
  // Set only once installation succeeded; the failures above leave the closer with nothing to wait
  // for.
  state->CallbackInstalled = true;

  waiter wait(*state, io.cancellation);
  winhttp::apply_proxy(request, *context_.proxy, kvn::to_wide(url.ToString()), use_proxy);
  winhttp::apply_settings(request, *context_.settings);
  if (io.request_headers != nullptr && !io.request_headers->empty())
    winhttp::add_request_headers(request, *io.request_headers);
  // The bounds beyond the send and receive time-outs (transfer_bounds.h): the watch
  // closes the request when the upload stops moving or the answer takes too long in
  // all. Declared after the closer, so it ends before the request is closed there.
  winhttp::transfer_watch watch(CurrentTransferBounds(context_.settings->TimeoutMs),
                                [&state] { state->Request.close(); });
  HttpResult result;
  try {
    winhttp::send_request(request, context_, io.request_body);
    wait.wait_flags(flag_request_sent);
    // The send must be complete before the body is written or the answer asked for.
    wait.wait_flags(flag_send_completed);

    if (io.request_body != nullptr) {
      watch.begin_upload();
      winhttp::write_body(*io.request_body, [&](const void* data, DWORD size) {
        const auto* bytes = static_cast<const char*>(data);
        while (size > 0) {
          // Cleared before the call, since its notifications may arrive before it returns. A bit
          // left from the previous write would end the wait below too early.
          state->Flags.fetch_and(~(flag_request_sent | flag_send_completed));
          if (!WinHttpWriteData(request, bytes, size, nullptr))
            throw WinHttpException("WinHttpWriteData failed.", GetLastError());
          // No flag ends this wait, so it returns only a count above 0, or throws.
          const DWORD written = wait.wait_counter(state->BytesWritten, 0);
          wait.wait_flags(flag_request_sent);
          watch.accepted(written);
          // A write may be accepted in part: of 65536 bytes with 40000 taken, the next round sends
          // 25536. The minimum keeps the unsigned size from wrapping below 0.
          bytes += std::min(written, size);
          size -= std::min(written, size);
        }
      });
    }
    // Also reached without a body, so the answer bound holds for every request.
    watch.begin_answer();

    if (!WinHttpReceiveResponse(request, nullptr))
      throw WinHttpException("WinHttpReceiveResponse failed.", GetLastError());
    if (io.server_address != nullptr) *io.server_address = winhttp::remote_address(request);
    wait.wait_flags(flag_response_received);
    // Noted before the headers and body are read, so a later failure still counts as one after a
    // response.
    response_received_ = true;
    wait.wait_flags(flag_headers_available);

    winhttp::read_status(request, result);
    if (io.response_headers != nullptr) winhttp::read_response_headers(request, context_, *io.response_headers);

    if (io.response_body != nullptr) {
      winhttp::reserve_body(request, *io.response_body);
      std::vector<char> buffer(transfer_piece);
      bool ended = false;
      while (!ended) {
        if (!WinHttpQueryDataAvailable(request, nullptr))
          throw WinHttpException("WinHttpQueryDataAvailable failed.", GetLastError());
        DWORD available = wait.wait_counter(state->BytesAvailable, flag_no_more_data);
        if (available == 0) break;
        // An announced 150000 bytes are fetched in reads of at most 65536, 65536 and 18928; a
        // shorter read just adds a round.
        while (available > 0) {
          const DWORD want = static_cast<DWORD>(std::min<std::size_t>(available, transfer_piece));
          // Cleared before the read starts, or the previous read's completion would make this one
          // look finished with 0 bytes.
          state->Flags.fetch_and(~flag_read_completed);
          if (!WinHttpReadData(request, buffer.data(), want, nullptr))
            throw WinHttpException("WinHttpReadData failed.", GetLastError());
          const DWORD read = wait.wait_counter(state->BytesRead, flag_read_completed);
          // A read of nothing before the announced amount ends the body.
          if (read == 0) {
            ended = true;
            break;
          }
          io.response_body->Write(buffer.data(), std::min(read, want));
          // Limited to what is left, so that the unsigned count ends at 0 and does not wrap.
          available -= std::min(read, available);
        }
      }
    }
    // Ends the watch once the whole answer is in, so the bound no longer applies.
    watch.end();
  } catch (const WinHttpException& e) {
    // A call that failed because the watch closed the request: the bound is the
    // cause (a time-out of the call itself stays as it is).
    if (std::string why = watch.tripped(); !why.empty() && e.WinHttpCode() != ERROR_WINHTTP_TIMEOUT)
      throw WinHttpException(why, ERROR_WINHTTP_TIMEOUT);
    // Failures that the watch did not cause keep their own code and text. A pinning failure is of
    // another type and passes this handler by.
    throw;
  }
  return result;
}

}  // namespace

// Takes the check, the settings and the proxy once at the start, so replacing them on the handler
// does not affect a request under way.
HttpResult WinHttpMessageHandler::Perform(HttpRequest& request, std::shared_ptr<void>& /*extra*/) {
  auto check = CertificateCheck.load();
  auto settings = Settings.load();
  auto proxy = GetProxy();

  const wchar_t* method;
  bool with_time = false;
  bool read_body = false;
  bool send_body = false;
  switch (request.Method) {
    case HttpMethod::Get:
      // A GET with nowhere to put the body is sent as HEAD, so no content is transferred for
      // nothing.
      read_body = request.ResponseBody != nullptr;
      method = read_body ? L"GET" : L"HEAD";
      with_time = true;
      break;
    case HttpMethod::Head:
      method = L"HEAD";
      with_time = true;
      break;
    case HttpMethod::Post:
      method = L"POST";
      send_body = read_body = true;
      break;
    case HttpMethod::Put:
      method = L"PUT";
      send_body = read_body = true;
      break;
    default:
      throw kvn::exceptions::error(fmt::format(
          "kvn::net::`anonymous-namespace'::PerformByWinHttp: Http request {} is not implemented", request.Method));
  }

  // One session serves every attempt, which is how it can remember that a response has arrived.
  async_session session(proxy, settings, check);
  auto attempt = [&](bool use_proxy) {
    const attempt_io io = winhttp::attempt_io_of(request, send_body, read_body);
    // Set again for each attempt. A failed one throws before the time is copied back, so the next
    // starts from the caller's value.
    if (with_time) session.Time() = request.Time;
    HttpResult result = session.attempt(method, request.Url, io, use_proxy);
    if (with_time) request.Time = session.Time();
    return result;
  };
  // Each attempt is told whether to use the proxy. The last argument reports whether a response
  // has already been received, and it is asked through the session because a failed attempt
  // returns no result.
  return winhttp::run_with_fallback(request, *proxy, attempt, [&session] { return session.ResponseReceived(); });
}

}  // namespace kvn::net
