// A one-connection-at-a-time HTTP(S) server on 127.0.0.1 for tests, with a test CA
// and a server certificate made at run time (no key is ever stored). Each accepted
// connection is handed to the test's handler on the server's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kvn::testing {

struct test_certificates {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  std::vector<unsigned char> server_cert_der;
};

// A fresh CA and a server certificate signed by it for `names` (DNS names or IP
// addresses, placed in the subject alternative name).
test_certificates make_test_certificates(const std::vector<std::string>& names);

// A server TLS context (an SSL_CTX*) presenting the server certificate and key
// of `certs`; the caller frees it with SSL_CTX_free.
void* make_server_tls_context(const test_certificates& certs);

struct received_request {
  std::string method;
  std::string target;
  std::vector<std::string> header_lines;
  std::string body;          // decoded when chunked
  std::string raw_body;      // as it came over the wire
  bool chunked = false;
  std::string header(std::string_view name) const;  // first value, "" when absent
};

class loopback_connection {
 public:
  loopback_connection(int fd, void* ssl, const std::atomic<bool>& stopping);
  ~loopback_connection();
  loopback_connection(const loopback_connection&) = delete;
  loopback_connection& operator=(const loopback_connection&) = delete;

  // Reads one request (head and body); false on close, error or after `timeout_ms`.
  bool read_request(received_request& out, int timeout_ms = 5000);
  bool write(std::string_view data);
  // Ends the connection with a TCP reset.
  void reset();
  // Waits until the peer closes, the server stops or `timeout_ms` passes.
  void wait_for_close(int timeout_ms);

 private:
  int read_some(char* buffer, int size, int timeout_ms);
  bool fill(std::size_t want, int timeout_ms);
  int fd_;
  void* ssl_;
  const std::atomic<bool>& stopping_;
  std::string pending_;
};

class https_test_server {
 public:
  using handler = std::function<void(loopback_connection&)>;
  // Starts listening at once on 127.0.0.1 (a free port); `tls` false serves plain HTTP.
  explicit https_test_server(handler on_connection, std::vector<std::string> names = {"localhost", "127.0.0.1"},
                             bool tls = true);
  ~https_test_server();
  https_test_server(const https_test_server&) = delete;
  https_test_server& operator=(const https_test_server&) = delete;

  std::uint16_t port() const { return port_; }
  const test_certificates& certificates() const { return certs_; }
  int connections() const { return connections_.load(); }
  // Appends the test CA to a PEM file (the machine's CA file).
  void trust_in(const std::string& ca_file) const;

 private:
  void run();
  handler handler_;
  test_certificates certs_;
  bool tls_;
  void* ctx_ = nullptr;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (bound and closed again).
std::uint16_t unused_loopback_port();

}  // namespace kvn::testing
