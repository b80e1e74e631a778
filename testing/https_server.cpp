/*
 * Makes a throwaway CA and server certificate in memory, then serves loopback clients over TLS or
 * plain TCP from one background thread. run() accepts a client, does the TLS handshake if there is
 * one, wraps the socket in a loopback_connection and calls the handler, so the next client waits
 * until the handler returns. Reads go through read_some(), and read_request() keeps surplus bytes
 * in pending_ for the next request on that connection. The connection shares the server's
 * stopping_ flag, so a waiting read ends soon after the destructor sets it.
 */
#include "testing/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace kvn::testing {

namespace {

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

// Builds the extension from OpenSSL's configuration syntax, with `issuer` and `cert` as the
// context for computed values: "hash" needs the public key already set on `cert`, and "keyid"
// needs the subject key identifier already on `issuer`. X509_add_ext stores a copy, so the local
// one is freed.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("certificate extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Leaves the certificate unsigned, because the signature also covers the extensions, which the
// caller adds first. A null `issuer` makes the certificate name itself as issuer. The caller owns
// the result.
X509* new_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, long serial) {
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

}  // namespace

test_certificates make_test_certificates(const std::vector<std::string>& names) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* server_key = EVP_EC_gen("P-256");
  if (!ca_key || !server_key) throw std::runtime_error("key generation");
  X509* ca = new_certificate(ca_key, "Loopback Test CA", nullptr, 1);
  add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, ca_key, EVP_sha256());

  X509* server = new_certificate(server_key, names.empty() ? "server" : names.front().c_str(), ca, 2);
  std::string alt;
  for (const auto& n : names) {
    in6_addr probe;
    const bool ip = inet_pton(AF_INET, n.c_str(), &probe) == 1 || inet_pton(AF_INET6, n.c_str(), &probe) == 1;
    alt += (alt.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
  }
  add_extension(server, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server, ca, NID_ext_key_usage, "serverAuth");
  add_extension(server, ca, NID_authority_key_identifier, "keyid");
  if (!alt.empty()) add_extension(server, ca, NID_subject_alt_name, alt);
  X509_sign(server, ca_key, EVP_sha256());

  test_certificates out;
  out.ca_pem = pem_of(ca);
  out.server_cert_pem = pem_of(server);
  out.server_key_pem = pem_of(server_key);
  const int len = i2d_X509(server, nullptr);
  out.server_cert_der.resize(static_cast<std::size_t>(len));
  unsigned char* cursor = out.server_cert_der.data();
  i2d_X509(server, &cursor);
  X509_free(ca);
  X509_free(server);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(server_key);
  return out;
}

std::string received_request::header(std::string_view name) const {
  for (const auto& line : header_lines) {
    const auto colon = line.find(':');
    // Comparing the colon's position with the name's length rules out prefixes: "Content" doesn't
    // match "Content-Length: 5". A line without a colon gives npos and doesn't match either.
    if (colon == name.size() && ::strncasecmp(line.data(), name.data(), colon) == 0) {
      std::size_t i = colon + 1;
      while (i < line.size() && line[i] == ' ') ++i;
      return line.substr(i);
    }
  }
  return {};
}

// Takes over `fd` and `ssl` (null for plain HTTP), which the destructor or reset() releases.
// `stopping` is kept by reference and must outlive the connection.
loopback_connection::loopback_connection(int fd, void* ssl, const std::atomic<bool>& stopping)
    : fd_(fd), ssl_(ssl), stopping_(stopping) {}

loopback_connection::~loopback_connection() {
  if (ssl_) {
    SSL_shutdown(static_cast<SSL*>(ssl_));
    SSL_free(static_cast<SSL*>(ssl_));
  }
  if (fd_ >= 0) ::close(fd_);
}

// Returns the byte count, 0 at a clean end of stream, or -1 on error, timeout or server stop.
// Polling in 50 ms slices lets it notice stopping_ long before a large timeout runs out.
int loopback_connection::read_some(char* buffer, int size, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (fd_ < 0 || stopping_.load()) return -1;
    // Bytes OpenSSL has already decrypted no longer show up in poll(), so they are taken first;
    // otherwise the loop could time out with data at hand.
    if (ssl_ && SSL_pending(static_cast<SSL*>(ssl_)) > 0) return SSL_read(static_cast<SSL*>(ssl_), buffer, size);
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, 50);
    if (ready > 0) {
      if (!ssl_) return static_cast<int>(::recv(fd_, buffer, static_cast<std::size_t>(size), 0));
      const int n = SSL_read(static_cast<SSL*>(ssl_), buffer, size);
      if (n > 0) return n;
      // WANT_READ means the bytes so far gave no application data, so the loop goes on waiting.
      const int err = SSL_get_error(static_cast<SSL*>(ssl_), n);
      if (err != SSL_ERROR_WANT_READ) return n == 0 ? 0 : -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
  }
}

// `want` is the total size pending_ must reach, not the number of bytes to add. The timeout
// applies to each read, so a slow sender can take longer overall.
bool loopback_connection::fill(std::size_t want, int timeout_ms) {
  char buffer[16384];
  while (pending_.size() < want) {
    const int n = read_some(buffer, sizeof(buffer), timeout_ms);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

bool loopback_connection::read_request(received_request& out, int timeout_ms) {
  out = received_request{};
  std::size_t head_end;
  char buffer[16384];
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
    const int n = read_some(buffer, sizeof(buffer), timeout_ms);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string head = pending_.substr(0, head_end);
  // Whatever followed the blank line stays in pending_ as the start of the body or of the next
  // request.
  pending_.erase(0, head_end + 4);
  std::size_t start = 0;
  bool first = true;
  while (start <= head.size()) {
    std::size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(start, end - start);
    start = end + 2;
    if (first) {
      const auto a = line.find(' ');
      const auto b = line.find(' ', a + 1);
      out.method = line.substr(0, a);
      out.target = line.substr(a + 1, b - a - 1);
      first = false;
    } else if (!line.empty()) {
      out.header_lines.push_back(line);
    }
  }
  if (::strcasecmp(out.header("Transfer-Encoding").c_str(), "chunked") == 0) {
    out.chunked = true;
    for (;;) {
      std::size_t line_end;
      while ((line_end = pending_.find("\r\n")) == std::string::npos)
        if (!fill(pending_.size() + 1, timeout_ms)) return false;
      // For the chunk "5\r\nhello\r\n", line_end is 1 and size is 5, so the whole chunk takes 1 +
      // 2 + 5 + 2 = 10 bytes; raw_body gets all ten and body only "hello".
      const std::size_t size = std::strtoul(pending_.c_str(), nullptr, 16);
      if (!fill(line_end + 2 + size + 2, timeout_ms)) return false;
      out.raw_body += pending_.substr(0, line_end + 2 + size + 2);
      out.body += pending_.substr(line_end + 2, size);
      pending_.erase(0, line_end + 2 + size + 2);
      if (size == 0) break;
    }
  } else if (const std::string length = out.header("Content-Length"); !length.empty()) {
    const std::size_t size = std::strtoul(length.c_str(), nullptr, 10);
    if (!fill(size, timeout_ms)) return false;
    out.body = pending_.substr(0, size);
    out.raw_body = out.body;
    pending_.erase(0, size);
  }
  return true;
}

bool loopback_connection::write(std::string_view data) {
  while (!data.empty()) {
    const int n = ssl_ ? SSL_write(static_cast<SSL*>(ssl_), data.data(), static_cast<int>(data.size()))
                       : static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void loopback_connection::reset() {
  // Linger with a zero time makes close() discard unsent data and send RST instead of FIN.
  linger option{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
  if (ssl_) {
    // Freed without SSL_shutdown, so that no close_notify precedes the reset. The null pointer and
    // fd_ = -1 keep the destructor from releasing either again.
    SSL_free(static_cast<SSL*>(ssl_));
    ssl_ = nullptr;
  }
  ::close(fd_);
  fd_ = -1;
}

void loopback_connection::wait_for_close(int timeout_ms) {
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    const int n = read_some(buffer, sizeof(buffer), 50);
    if (n == 0 || stopping_.load() || fd_ < 0) return;
    if (n < 0) {
      // A negative result may be just the 50 ms slice running out, so a poll that doesn't wait
      // tells a broken connection from an idle one.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) return;
    }
  }
}

void* make_server_tls_context(const test_certificates& certs) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(certs.server_cert_pem.data(), static_cast<int>(certs.server_cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO* key_bio = BIO_new_mem_buf(certs.server_key_pem.data(), static_cast<int>(certs.server_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  return ctx;
}

https_test_server::https_test_server(handler on_connection, std::vector<std::string> names, bool tls)
    : handler_(std::move(on_connection)), tls_(tls) {
  // TLS writes to a client that has gone would otherwise end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  if (tls_) {
    certs_ = make_test_certificates(names);
    ctx_ = make_server_tls_context(certs_);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("test server: bind");
  socklen_t size = sizeof(address);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("test server: pipe");
  // Started last, because run() uses the sockets, pipe and TLS context set up above. Clients that
  // connect before it accepts wait in the listen backlog.
  thread_ = std::thread([this] { run(); });
}

https_test_server::~https_test_server() {
  // The flag is set before the pipe is written, so that the woken loop sees it. The join comes
  // before the descriptors and context go, as the thread uses them until it ends; a handler still
  // running must return first.
  stopping_.store(true);
  char byte = 1;
  (void)!::write(wake_[1], &byte, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void https_test_server::trust_in(const std::string& ca_file) const {
  std::ofstream out(ca_file, std::ios::app);
  out << certs_.ca_pem;
}

void https_test_server::run() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A wake-up goes back to the loop condition, where stopping_ is already set.
    if (::poll(fds, 2, 1000) <= 0 || (fds[1].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the handshake, so clients that reject the certificate are included.
    connections_.fetch_add(1);
    SSL* ssl = nullptr;
    if (tls_) {
      // A bound on each read of the handshake, so that a client that never completes it
      // cannot hold the server for ever; generous, because a client under test may be
      // starved of processor time for seconds on a loaded machine.
      timeval timeout{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
      ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(fd);
        // OpenSSL's error queue belongs to the thread, and leftovers could make SSL_get_error
        // misjudge a later connection.
        ERR_clear_error();
        continue;
      }
    }
    loopback_connection connection(fd, ssl, stopping_);
    handler_(connection);
  }
}

std::uint16_t unused_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  // The kernel picked the port, since bind() was given port 0; getsockname() reads it back.
  socklen_t size = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace kvn::testing
