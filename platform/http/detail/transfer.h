// One HTTP exchange over a libcurl easy handle in a multi handle of its own, driven
// in steps by the thread that calls `pump`: the request's connection and headers, the
// body the caller writes piece by piece, the response's headers and its body read
// piece by piece. `cancel` may be called from any thread and ends a running pump.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <sys/socket.h>

#include "platform/base/win_types.h"

namespace kvn::platform::detail {

struct transfer_settings {
  std::string method;          // "GET", "HEAD", "POST", ...
  std::string url;             // scheme://host:port/
  std::string request_target;  // the object name, sent as it is
  // "name:port:address:port": the URL's host is reached at that address (empty: none).
  std::string connect_to;
  std::vector<std::string> headers;
  std::string proxy;            // empty: no proxy
  std::string proxy_user, proxy_password;
  long proxy_auth = 0;
  std::string server_user, server_password;
  long server_auth = 0;
  bool secure = false;
  bool verify_peer = true;
  bool verify_host = true;
  // Chain faults tolerated while verify_peer stays on: each relaxes only its own check.
  bool ignore_unknown_ca = false;
  bool ignore_date = false;
  bool ignore_usage = false;
  bool follow_redirects = true;
  long http_version = CURL_HTTP_VERSION_1_1;
  long tls_min = CURL_SSLVERSION_TLSv1_2;
  long tls_max = CURL_SSLVERSION_MAX_DEFAULT;
  long connect_timeout_ms = 60000;
  DWORD send_timeout_ms = 30000;
  DWORD receive_timeout_ms = 30000;
  // Body: -1 none; otherwise the length announced (a known size), or chunked.
  std::int64_t body_size = -1;
  bool body_chunked_by_caller = false;
};

class transfer {
 public:
  explicit transfer(transfer_settings settings);
  ~transfer();
  transfer(const transfer&) = delete;
  transfer& operator=(const transfer&) = delete;

  // Each returns 0 or a WinHTTP error code.
  DWORD send_request();                                  // connected, request about to go out
  DWORD write_body(const void* data, std::size_t size);  // the piece taken by the connection
  DWORD receive_response();                              // final response headers in
  DWORD data_available(std::size_t& available);          // 0 at the end of the body
  DWORD read_body(void* buffer, std::size_t size, std::size_t& read);

  void cancel();
  // Called once on the pumping thread when the connection is made, before the request
  // goes out (the peer's addresses and certificate are known then); false stops the
  // exchange before anything is sent (ERROR_WINHTTP_OPERATION_CANCELLED).
  void set_connected_hook(std::function<bool()> hook) { connected_hook_ = std::move(hook); }

  // After receive_response.
  long status_code() const { return status_code_; }
  const std::string& status_line() const { return status_line_; }
  const std::vector<std::string>& header_lines() const { return header_lines_; }
  // After send_request: the server certificate's DER bytes (empty for plain HTTP).
  const std::vector<unsigned char>& peer_certificate() const { return peer_certificate_; }
  const sockaddr_storage& remote_address() const { return remote_; }
  const sockaddr_storage& local_address() const { return local_; }
  bool connected() const { return connected_; }
  // The WINHTTP_CALLBACK_STATUS_FLAG_* bits of the last TLS failure.
  DWORD secure_failure_flags() const { return secure_failure_flags_; }

 private:
  DWORD start();
  DWORD pump(const std::function<bool()>& ready, DWORD idle_timeout_ms);
  DWORD map_result(CURLcode code);
  void resume();
  void on_connected();
  bool feed_chunked(const unsigned char* data, std::size_t size);
  bool note_content_length(const std::string& value);

  static size_t header_callback(char* data, size_t size, size_t count, void* self);
  static size_t write_callback(char* data, size_t size, size_t count, void* self);
  static size_t read_callback(char* buffer, size_t size, size_t count, void* self);
  static curl_socket_t open_socket_callback(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int prereq_callback(void* self, char* conn_primary_ip, char* conn_local_ip, int conn_primary_port,
                             int conn_local_port);
  static CURLcode ssl_context_callback(CURL* curl, void* ssl_ctx, void* self);

  transfer_settings settings_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* header_list_ = nullptr;
  curl_slist* connect_to_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  bool started_ = false;
  bool done_ = false;
  DWORD done_error_ = 0;
  std::atomic<bool> cancelled_{false};
  std::uint64_t activity_ = 0;

  bool connected_ = false;
  std::function<bool()> connected_hook_;
  sockaddr_storage remote_{};
  sockaddr_storage local_{};
  std::vector<unsigned char> peer_certificate_;
  DWORD secure_failure_flags_ = 0;

  // Body to send.
  std::string upload_;
  std::size_t upload_offset_ = 0;
  bool upload_finished_ = false;
  std::int64_t upload_total_ = 0;
  // Decoder of a body the caller frames in chunks itself.
  enum class chunk_state { size, size_ext, size_lf, data, data_cr, data_lf, trailer, trailer_lf, done };
  chunk_state chunk_state_ = chunk_state::size;
  std::uint64_t chunk_left_ = 0;
  bool chunk_line_empty_ = true;

  // Response.
  bool headers_complete_ = false;
  bool in_header_block_ = false;
  long status_code_ = 0;
  std::string status_line_;
  std::vector<std::string> header_lines_;
  bool location_seen_ = false;
  // The "Content-Length" of the answer's header block (-1: none yet), and whether its
  // headers named lengths that disagree or can't be a length.
  std::int64_t content_length_ = -1;
  bool bad_content_length_ = false;
  std::string download_;
  std::size_t download_offset_ = 0;
  bool paused_ = false;
};

}  // namespace kvn::platform::detail
