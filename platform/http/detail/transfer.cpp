/*
 * Runs one HTTP exchange on its own libcurl easy and multi handles and turns libcurl's callbacks
 * into calls that wait. Each waiting call hands pump() a condition; pump() starts the exchange on
 * first use and drives libcurl until the condition holds or the exchange ends. The callbacks pass
 * their results back through shared members: the two body buffers, the header fields, and flags
 * such as connected_ and headers_complete_. Body parts must be written before receive_response(),
 * which ends the upload. No lock guards this state; only cancel() works through an atomic flag, so
 * that another thread can call it.
 */
#include "platform/http/detail/transfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/base/errors.h"
#include "platform/http/trust_store.h"
#include "platform/http/winhttp.h"

namespace kvn::platform::detail {

namespace {

// Responses are buffered up to this much before the connection is paused.
constexpr std::size_t kDownloadHighWater = 1 << 20;
// Windows numbers AF_INET6 as 23 where Linux uses 10. AF_INET is 2 on both, so only the IPv6
// family needs replacing.
constexpr unsigned short kWindowsInet6 = 23;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool starts_with_nocase(const std::string& text, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  return text.size() >= n && ::strncasecmp(text.data(), prefix, n) == 0;
}

// Tries the text as IPv4 and then as IPv6. For a null or unreadable address the family stays 0
// (AF_UNSPEC), which tells a reader that no address is known.
void to_sockaddr(const char* ip, int port, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof(out));
  if (ip == nullptr) return;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET, ip, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
  } else if (inet_pton(AF_INET6, ip, &v6->sin6_addr) == 1) {
    v6->sin6_family = kWindowsInet6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
  }
}

// Called only after libcurl has refused the peer, so X509_V_OK doesn't mean success here: the
// chain passed, and it is the name check that failed.
DWORD secure_flags_from_verify_result(long result) {
  switch (result) {
    // libcurl checks the name itself and then reports X509_V_ERR_UNSPECIFIED.
    case X509_V_OK:
    case X509_V_ERR_UNSPECIFIED:
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID;
    case X509_V_ERR_CERT_REVOKED:
      return WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA;
    default:
      return WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT;
  }
}

}  // namespace

transfer::transfer(transfer_settings settings) : settings_(std::move(settings)) {
  global_init();
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
}

transfer::~transfer() {
  // The easy handle leaves the multi handle before either is cleaned up, as libcurl requires. The
  // lists go last because libcurl keeps pointers to them, not copies, for as long as the easy
  // handle lives.
  if (multi_ && easy_ && started_) curl_multi_remove_handle(multi_, easy_);
  if (easy_) curl_easy_cleanup(easy_);
  if (multi_) curl_multi_cleanup(multi_);
  curl_slist_free_all(header_list_);
  curl_slist_free_all(connect_to_list_);
}

void transfer::cancel() {
  // The flag is set before the wake-up, so a pump() roused from its poll finds it on the next
  // turn. Nothing here clears it again: later pumps of this transfer also report the cancellation.
  cancelled_.store(true);
  if (multi_) curl_multi_wakeup(multi_);
}

DWORD transfer::start() {
  if (!easy_ || !multi_) return ERROR_NOT_ENOUGH_MEMORY;
  started_ = true;
  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_URL, settings_.url.c_str());
  if (!settings_.request_target.empty()) curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, settings_.request_target.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!settings_.connect_to.empty()) {
    connect_to_list_ = curl_slist_append(connect_to_list_, settings_.connect_to.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to_list_);
  }
  // Keeps libcurl from using signals for its time-outs, which would disturb a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_);
  // Only the proxy the caller names: never the host's proxy variables.
  curl_easy_setopt(e, CURLOPT_PROXY, settings_.proxy.c_str());
  if (settings_.proxy.empty()) {
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  } else {
    // Without this, the header lines of the proxy's reply to CONNECT would reach header_callback
    // and be taken for the server's response.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (settings_.proxy_auth != 0) {
      curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, settings_.proxy_user.c_str());
      curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, settings_.proxy_password.c_str());
      curl_easy_setopt(e, CURLOPT_PROXYAUTH, settings_.proxy_auth);
    }
  }
  if (settings_.server_auth != 0) {
    curl_easy_setopt(e, CURLOPT_USERNAME, settings_.server_user.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, settings_.server_password.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, settings_.server_auth);
  }
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, settings_.verify_peer ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, settings_.verify_host ? 2L : 0L);
  // libcurl keeps the lowest version in the low 16 bits and the highest in the bits above, so the
  // two settings combine with a plain OR.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, settings_.tls_min | settings_.tls_max);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &transfer::ssl_context_callback);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, settings_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // As WinHTTP's default policy: no redirect from HTTPS down to HTTP.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, settings_.secure ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, settings_.http_version);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, settings_.connect_timeout_ms);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &transfer::header_callback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &transfer::write_callback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &transfer::read_callback);
  curl_easy_setopt(e, CURLOPT_READDATA, this);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &transfer::open_socket_callback);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &transfer::prereq_callback);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);

  bool has_expect = false;
  for (const auto& line : settings_.headers) {
    if (starts_with_nocase(line, "Expect:")) has_expect = true;
    header_list_ = curl_slist_append(header_list_, line.c_str());
  }
  // WinHTTP never asks for "100-continue".
  if (!has_expect) header_list_ = curl_slist_append(header_list_, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_);

  const std::string& m = settings_.method;
  // A body counts as present when the caller frames it in chunks, whatever body_size says, since
  // its length is then known only at the last chunk.
  const bool has_body = settings_.body_chunked_by_caller || settings_.body_size > 0;
  if (m == "GET" && !has_body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    // UPLOAD makes libcurl read the body through read_callback and send a PUT, so any other
    // method, even a GET with a body, has to be named below. The size -1 means unknown: libcurl
    // then frames the body itself, which is why feed_chunked() strips the caller's framing first.
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(settings_.body_chunked_by_caller ? -1 : settings_.body_size));
    if (m != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "POST" || m == "PUT") {
    // An empty set of post fields makes libcurl send "Content-Length: 0", which a bare custom
    // request would leave out.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  // With nothing to upload, write_body() refuses further data from the start.
  if (!has_body) upload_finished_ = true;
  if (curl_multi_add_handle(multi_, e) != CURLM_OK) return ERROR_WINHTTP_INTERNAL_ERROR;
  return 0;
}

// Translates libcurl's result into a WinHTTP error. For TLS failures it also records
// secure_failure_flags_, so it must run while the easy handle still holds the verify result.
DWORD transfer::map_result(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return 0;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_WINHTTP_TIMEOUT;
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = 0;
      curl_easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &verify);
      secure_failure_flags_ = secure_flags_from_verify_result(verify);
      return ERROR_WINHTTP_SECURE_FAILURE;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_USE_SSL_FAILED:
      secure_failure_flags_ = WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR;
      return ERROR_WINHTTP_SECURE_CHANNEL_ERROR;
    case CURLE_ABORTED_BY_CALLBACK:
      return ERROR_WINHTTP_OPERATION_CANCELLED;
    case CURLE_TOO_MANY_REDIRECTS:
      return ERROR_WINHTTP_REDIRECT_FAILED;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    case CURLE_URL_MALFORMAT:
      return ERROR_WINHTTP_INVALID_URL;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
      return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_OUT_OF_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_WINHTTP_CONNECTION_ERROR;
  }
}

// Drives the exchange until ready() holds and returns 0, or returns the error that ended it. The
// time-out limits the time without progress, not the whole wait: each callback that moves data
// raises activity_, and that restarts the clock. 0 and INFINITE both mean no limit.
DWORD transfer::pump(const std::function<bool()>& ready, DWORD idle_timeout_ms) {
  if (!started_) {
    if (DWORD err = start()) return err;
  }
  using clock = std::chrono::steady_clock;
  auto last = clock::now();
  std::uint64_t seen = activity_;
  for (;;) {
    if (cancelled_.load()) return ERROR_WINHTTP_OPERATION_CANCELLED;
    // Asked before the end of the exchange is looked at, so data buffered before a failure is
    // still delivered, and the error is reported only once the buffer is used up.
    if (ready()) return 0;
    if (bad_content_length_) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    // The exchange has ended and what the caller waits for can't come any more; if libcurl saw no
    // error, the response itself fell short.
    if (done_) return done_error_ ? done_error_ : ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) return ERROR_WINHTTP_INTERNAL_ERROR;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        done_error_ = map_result(msg->data.result);
        // An exchange that ends without error inside a header block has no more header lines to
        // come, so those collected count as complete.
        if (!headers_complete_ && done_error_ == 0 && in_header_block_) headers_complete_ = true;
      }
    }
    // Goes back to the checks at the top without polling, since no further socket event may arrive
    // to end the wait.
    if (done_ || cancelled_.load() || ready()) continue;
    const auto now = clock::now();
    // Waits at most 100 ms, or less when the limit is nearer: with a limit of 30000 and 29950 ms
    // idle, the poll gets 50.
    int wait_ms = 100;
    if (activity_ != seen) {
      seen = activity_;
      last = now;
    } else if (idle_timeout_ms != 0 && idle_timeout_ms != INFINITE) {
      const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
      if (idle >= static_cast<long long>(idle_timeout_ms)) return ERROR_WINHTTP_TIMEOUT;
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, idle_timeout_ms - idle));
    }
    curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
  }
}

void transfer::resume() {
  if (paused_ && started_) {
    // Cleared before the call, because curl_easy_pause can run a callback at once, and that
    // callback may pause again and set the flag. CURLPAUSE_CONT lifts both directions; a side that
    // still can't go on pauses itself anew.
    paused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }
}

DWORD transfer::send_request() {
  // prereq_callback sets connected_ once the connection is ready and before the request goes out.
  // There is no idle limit here, so the connect time-out given to libcurl bounds the wait.
  return pump([this] { return connected_; }, INFINITE);
}

// Strips the caller's chunk framing and appends only the payload to upload_. The state is kept in
// members, so a call may stop anywhere, even inside a size or between CR and LF. For example
// "4\r\nWiki\r\n0\r\n\r\n" appends "Wiki" and finishes the upload. False means the framing is
// broken.
bool transfer::feed_chunked(const unsigned char* p, std::size_t n) {
  auto hex = [](unsigned char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    switch (chunk_state_) {
      case chunk_state::size:
        if (hex(c) >= 0) {
          // A value below 2^56 still fits after another hex digit is added; once 15 significant
          // digits are in, a sixteenth is refused rather than overflowing.
          if (chunk_left_ >> 56) return false;
          chunk_left_ = chunk_left_ * 16 + static_cast<unsigned>(hex(c));
        } else if (c == ';' || c == ' ' || c == '\t') {
          chunk_state_ = chunk_state::size_ext;
        } else if (c == '\r') {
          chunk_state_ = chunk_state::size_lf;
        } else {
          return false;
        }
        ++i;
        break;
      case chunk_state::size_ext:
        if (c == '\r') chunk_state_ = chunk_state::size_lf;
        ++i;
        break;
      case chunk_state::size_lf:
        if (c != '\n') return false;
        chunk_state_ = chunk_left_ == 0 ? chunk_state::trailer : chunk_state::data;
        chunk_line_empty_ = true;
        ++i;
        break;
      case chunk_state::data: {
        // Takes what this call has of the chunk: with 10 bytes left and 4 at hand, 4 are appended
        // and the state stays at data with 6 to go.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, n - i));
        upload_.append(reinterpret_cast<const char*>(p + i), take);
        chunk_left_ -= take;
        i += take;
        if (chunk_left_ == 0) chunk_state_ = chunk_state::data_cr;
        break;
      }
      case chunk_state::data_cr:
        if (c != '\r') return false;
        chunk_state_ = chunk_state::data_lf;
        ++i;
        break;
      case chunk_state::data_lf:
        if (c != '\n') return false;
        chunk_state_ = chunk_state::size;
        ++i;
        break;
      case chunk_state::trailer:
        if (c == '\r') {
          chunk_state_ = chunk_state::trailer_lf;
        } else {
          chunk_line_empty_ = false;
        }
        ++i;
        break;
      case chunk_state::trailer_lf:
        if (c != '\n') return false;
        // Only an empty line ends the trailer. A line with text is dropped, and the next one is
        // judged afresh.
        if (chunk_line_empty_) {
          chunk_state_ = chunk_state::done;
          upload_finished_ = true;
        } else {
          chunk_state_ = chunk_state::trailer;
          chunk_line_empty_ = true;
        }
        ++i;
        break;
      case chunk_state::done:
        return false;  // bytes after the last chunk
    }
  }
  return true;
}

// Queues one part of the body and waits until read_callback has handed all of it to libcurl, so
// upload_ never piles up across successful calls.
DWORD transfer::write_body(const void* data, std::size_t size) {
  if (upload_finished_) return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (settings_.body_chunked_by_caller) {
    if (!feed_chunked(bytes, size)) return ERROR_INVALID_PARAMETER;
  } else {
    // A body of declared size may not run over it: with 100 declared and 80 queued, a part of 21
    // bytes is refused before anything is appended.
    const std::uint64_t room = static_cast<std::uint64_t>(settings_.body_size) - upload_total_;
    if (size > room) return ERROR_INVALID_PARAMETER;
    upload_.append(reinterpret_cast<const char*>(bytes), size);
    upload_total_ += static_cast<std::int64_t>(size);
    if (upload_total_ == settings_.body_size) upload_finished_ = true;
  }
  // read_callback pauses the upload when its buffer runs dry, so it has to be restarted now that
  // there are bytes again.
  resume();
  return pump([this] { return upload_offset_ >= upload_.size(); }, settings_.send_timeout_ms);
}

DWORD transfer::receive_response() {
  if (!upload_finished_) {
    // From here read_callback reports the end of the body instead of pausing for more, and
    // write_body() is refused.
    upload_finished_ = true;
  }
  resume();
  return pump([this] { return headers_complete_; }, settings_.receive_timeout_ms);
}

DWORD transfer::data_available(std::size_t& available) {
  available = 0;
  // Holds when bytes are waiting or the body has ended without error. In the second case available
  // stays 0 with success, which is how the end of the body shows.
  DWORD err = pump([this] { return download_offset_ < download_.size() || (done_ && done_error_ == 0); },
                   settings_.receive_timeout_ms);
  if (err == 0) available = download_.size() - download_offset_;
  return err;
}

DWORD transfer::read_body(void* buffer, std::size_t size, std::size_t& read) {
  read = 0;
  // Returns before pump(), so a zero-sized read neither waits nor starts the exchange.
  if (size == 0) return 0;
  DWORD err = pump([this] { return download_offset_ < download_.size() || (done_ && done_error_ == 0); },
                   settings_.receive_timeout_ms);
  if (err) return err;
  read = std::min(size, download_.size() - download_offset_);
  std::memcpy(buffer, download_.data() + download_offset_, read);
  download_offset_ += read;
  // The storage is reset only when fully read; until then the bytes already taken stay in front of
  // download_offset_.
  if (download_offset_ == download_.size()) {
    download_.clear();
    download_offset_ = 0;
  }
  resume();
  return 0;
}

// Receives one header line per call and gathers the block of the final response. A status line
// starts a block and drops all that an earlier response left, so interim answers and followed
// redirects don't mix into the result. Lines after the block, such as chunked trailers, match no
// branch and are ignored.
size_t transfer::header_callback(char* data, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<transfer*>(self_ptr);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  ++self->activity_;
  if (line.compare(0, 5, "HTTP/") == 0) {
    self->in_header_block_ = true;
    self->status_line_ = line;
    self->header_lines_.clear();
    self->location_seen_ = false;
    self->content_length_ = -1;
    self->status_code_ = 0;
    const auto space = line.find(' ');
    // For "HTTP/1.1 404 Not Found" the number starts after the first space and strtol stops at the
    // next one, giving 404.
    if (space != std::string::npos) self->status_code_ = std::strtol(line.c_str() + space + 1, nullptr, 10);
  } else if (line.empty()) {
    if (!self->in_header_block_) return size * count;
    self->in_header_block_ = false;
    const long s = self->status_code_;
    // Interim answers such as 100 are followed by the real response, so the wait goes on; 101 is
    // final, as no other header block follows it.
    if (s >= 100 && s < 200 && s != 101) return size * count;
    const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    // libcurl will request the new location itself, so these headers aren't the ones the caller
    // waits for. A redirect without Location can't be followed and is handed over as it is.
    if (self->settings_.follow_redirects && redirect && self->location_seen_) return size * count;
    self->headers_complete_ = true;
  } else if (self->in_header_block_) {
    if (starts_with_nocase(line, "Location:")) self->location_seen_ = true;
    if (starts_with_nocase(line, "Content-Length:") && !self->note_content_length(line.substr(15))) {
      // Lengths that disagree (or one that can't be a length) leave the body's end
      // unknown: the transfer fails rather than guess.
      self->bad_content_length_ = true;
      // A count other than the one given makes libcurl abort the transfer; pump() then sees
      // bad_content_length_ and reports an invalid response.
      return 0;
    }
    self->header_lines_.push_back(std::move(line));
  }
  return size * count;
}

size_t transfer::write_callback(char* data, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<transfer*>(self_ptr);
  const size_t n = size * count;
  // Tested before appending, so the buffer may pass the mark by one call's data. On a pause
  // nothing is taken, and libcurl delivers the same bytes again after resume().
  if (self->download_.size() - self->download_offset_ >= kDownloadHighWater) {
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  self->headers_complete_ = true;
  self->download_.append(data, n);
  ++self->activity_;
  return n;
}

size_t transfer::read_callback(char* buffer, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<transfer*>(self_ptr);
  const size_t room = size * count;
  // Queued bytes go out before the end is looked at, so the last part isn't lost when
  // upload_finished_ is already set.
  if (self->upload_offset_ < self->upload_.size()) {
    const size_t n = std::min(room, self->upload_.size() - self->upload_offset_);
    std::memcpy(buffer, self->upload_.data() + self->upload_offset_, n);
    self->upload_offset_ += n;
    // Emptying the buffer makes offset and size both 0, which is the condition write_body() waits
    // for.
    if (self->upload_offset_ == self->upload_.size()) {
      self->upload_.clear();
      self->upload_offset_ = 0;
    }
    ++self->activity_;
    return n;
  }
  // Returning 0 tells libcurl that the body is over; while more parts may come, the upload has to
  // pause instead.
  if (self->upload_finished_) return 0;
  self->paused_ = true;
  return CURL_READFUNC_PAUSE;
}

// Windows refuses a connection to the unspecified address (0.0.0.0 or ::), which
// Linux would route to the local machine: no socket is made, and the exchange fails
// as a connection that could not be made.
curl_socket_t transfer::open_socket_callback(void*, curlsocktype, curl_sockaddr* address) {
  if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address->addr);
    if (v4->sin_addr.s_addr == htonl(INADDR_ANY)) return CURL_SOCKET_BAD;
  } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    if (IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr)) return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the connection from leaking into programs this process starts.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// One "Content-Length" value (a comma list of them too): false when it is no
// decimal length below 2^63 or differs from a length seen before.
bool transfer::note_content_length(const std::string& value) {
  std::size_t i = 0;
  for (;;) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::uint64_t length = 0;
    const std::size_t digits_start = i;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
      // Leaves room for one more digit: the largest value let through is 922337203685477579, and
      // ten times that plus 9 still fits a signed 64-bit number.
      if (length > (static_cast<std::uint64_t>(INT64_MAX) - 9) / 10) return false;
      length = length * 10 + static_cast<std::uint64_t>(value[i] - '0');
      ++i;
    }
    if (i == digits_start) return false;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const auto as_signed = static_cast<std::int64_t>(length);
    // content_length_ is -1 until a length is seen in this response, so repeats across lines and
    // within a list are compared alike: "5, 5" passes as 5, "5, 6" fails.
    if (content_length_ >= 0 && content_length_ != as_signed) return false;
    content_length_ = as_signed;
    if (i == value.size()) return true;
    if (value[i] != ',') return false;
    ++i;
  }
}

// Runs when a connection is ready and before each request is sent on it, so after a redirect the
// addresses and the certificate are those of the latest server.
int transfer::prereq_callback(void* self_ptr, char* primary_ip, char* local_ip, int primary_port, int local_port) {
  auto* self = static_cast<transfer*>(self_ptr);
  to_sockaddr(primary_ip, primary_port, self->remote_);
  to_sockaddr(local_ip, local_port, self->local_);
  // Emptied first, so that a plain HTTP connection doesn't keep the certificate of an earlier one.
  self->peer_certificate_.clear();
  const curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(self->easy_, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info != nullptr &&
      info->backend == CURLSSLBACKEND_OPENSSL && info->internals != nullptr) {
    if (X509* cert = SSL_get1_peer_certificate(static_cast<SSL*>(info->internals))) {
      // The first i2d_X509 call only measures; the second writes and moves the pointer it gets,
      // hence the separate out.
      const int len = i2d_X509(cert, nullptr);
      if (len > 0) {
        self->peer_certificate_.resize(static_cast<std::size_t>(len));
        unsigned char* out = self->peer_certificate_.data();
        i2d_X509(cert, &out);
      }
      X509_free(cert);
    }
  }
  self->connected_ = true;
  ++self->activity_;
  // Taken out before it runs, so the hook is called for the first connection only and not again
  // after a redirect. If it returns false, the abort reaches the caller as a cancelled operation.
  if (auto hook = std::move(self->connected_hook_)) {
    self->connected_hook_ = nullptr;
    if (!hook()) return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

namespace {

// The slot of an SSL_CTX that holds the tolerated faults (tolerate_* bits, stored in the
// pointer itself so the connection never points back at a finished transfer).
int settings_slot() {
  // One index serves every SSL_CTX in the process. It is negative if OpenSSL couldn't reserve one,
  // which ssl_context_callback checks.
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// Separate bits that add up: 5 tolerates an unknown issuer and a wrong usage, but still not a bad
// date.
constexpr std::uintptr_t tolerate_unknown_ca = 1, tolerate_date = 2, tolerate_usage = 4;

bool tolerated(std::uintptr_t bits, int error) {
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return (bits & tolerate_unknown_ca) != 0;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return (bits & tolerate_date) != 0;
    case X509_V_ERR_INVALID_PURPOSE:
      return (bits & tolerate_usage) != 0;
    // A fault not listed, such as a revoked certificate, is refused whatever the bits say.
    default:
      return false;
  }
}

// Clears the chain faults the caller's security flags name; any other fault stays
// and fails the handshake check that follows.
int verify_callback(int ok, X509_STORE_CTX* store) {
  // OpenSSL also calls this for certificates that pass, and those need no decision.
  if (ok) return ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return ok;
  const auto bits = reinterpret_cast<std::uintptr_t>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), settings_slot()));
  if (!tolerated(bits, X509_STORE_CTX_get_error(store))) return 0;
  // Without this the tolerated fault would remain as the verify result, and libcurl, which reads
  // that after the handshake, would still refuse the peer.
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

}  // namespace

CURLcode transfer::ssl_context_callback(CURL*, void* ssl_ctx, void* data) {
  // Added for each new TLS context; if it fails, the connection is given up and map_result()
  // reports a secure channel error.
  if (!add_machine_trust(ssl_ctx)) return CURLE_SSL_CACERT_BADFILE;
  auto* self = static_cast<transfer*>(data);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const transfer_settings& settings = self->settings_;
  const std::uintptr_t bits = (settings.ignore_unknown_ca ? tolerate_unknown_ca : 0) |
                              (settings.ignore_date ? tolerate_date : 0) | (settings.ignore_usage ? tolerate_usage : 0);
  // With peer checks off there is no fault to tolerate, and with no bits set OpenSSL's own verdict
  // stands, so the callback is installed only when both apply.
  if (settings.verify_peer && bits != 0) {
    if (settings_slot() < 0 || SSL_CTX_set_ex_data(ctx, settings_slot(), reinterpret_cast<void*>(bits)) != 1)
      return CURLE_SSL_CERTPROBLEM;
    // Keeps the verify mode libcurl has chosen and replaces only the callback.
    SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &verify_callback);
  }
  return CURLE_OK;
}

}  // namespace kvn::platform::detail
