// A stand-in submit backend for tests and the demo: an HTTPS server on a loopback
// address with a CA made at run time, answering the metadata request ("/V1/MD")
// and the body upload ("V1/PD/<upload id>") as its switches say, and recording
// every request it receives (method, target, headers, the connection's local
// address, the body, and the decoded messages) as files for another process to read.
// Bodies are read as they arrive; an upload's body can be counted and dropped.
// It is as strict as the real backend: a request refused by a check (its agent,
// method, path, content type, the metadata's form and digest, an upload's upload id,
// its gzip form and the archive entries the metadata's file names announce) gets
// 400 (405 for a method, 404 for a path, 415 for a content type) and its record
// says why ("refused").
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kvn::tools::submit_backend {

struct options {
  std::string bind = "127.0.0.1";
  std::uint16_t port = 0;  // 0: a free port
  // Names of the server certificate (DNS names or IP addresses).
  std::vector<std::string> names = {"localhost", "127.0.0.1"};
  // Folder of the records; created with every missing level. The server does not
  // start when a file can't be made in it; a request whose record can't be written
  // is answered 500 and said on standard error. Records are numbered on after the
  // highest number already there ("NNNN.json" and "NNNN.body", up to 9999, so that
  // name order is number order); a number is claimed by creating its body file, so
  // that no record replaces another, of an earlier run or of another backend.
  std::string records;
  // PEM file the CA is appended to (the machine's CA file), its folder made when
  // missing; empty: none. The server does not start when it can't be written.
  std::string trust;
  // PEM file the CA alone is written to; empty: none. The server does not start
  // when it can't be written.
  std::string ca_out;

  // Answer to a metadata request: wanted, not-wanted, postpone, no-type (a
  // resolution without its type), empty (200 without body), status:N, reset,
  // stall, garbage (200 with bytes that are no message), trickle (a wanted answer
  // whose body comes one byte every trickle_ms), padded:N (a wanted answer padded
  // with an unknown field to N bytes, sent chunked without a length).
  std::string metadata = "wanted";
  // Answer to an upload: ok, status:N, reset, stall, early:N (status N as soon as
  // the request's head has arrived, then the connection is closed unread),
  // slow-read (the body is taken trickle_bytes every trickle_ms).
  std::string upload = "ok";
  // Upload ids handed out by another server of the same backend (hexadecimal,
  // comma-separated), taken as if this one had handed them out, announcing no names.
  std::vector<std::string> known_upload_ids;
  // The agent every request must carry as "User-Agent".
  std::string agent = "Korvane Antivirus";
  // Pace of the trickling modes.
  int trickle_ms = 1000;
  int trickle_bytes = 1;
  // What becomes of an upload's body: "keep" records it, "discard" only counts it
  // (the record's body_size) as it arrives, so that large bodies cost no memory.
  std::string upload_body = "keep";
  // Upload identifier as hexadecimal bytes.
  std::string upload_id = "0aff";
  // Server address of a wanted answer: dotted IPv4, "hex:<bytes>" for any bytes,
  // "none" to leave the field out; empty: the bound address.
  std::string server_address;
  // response_data as hexadecimal bytes; "none" leaves the field out.
  std::string response_data = "none";
  std::optional<std::int64_t> aux4;
  std::optional<std::int64_t> aux5;
  // How long a stalled answer is held back before the connection is closed.
  int stall_ms = 60000;
};

// Sets one option by its command-line name (without "--"); false for an unknown
// name or a bad value.
bool set_option(options& target, const std::string& name, const std::string& value);
// Whether `name` (without "--") is the name of an option.
bool known_option(const std::string& name);

class server {
 public:
  explicit server(options initial);
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& ca_pem() const { return ca_pem_; }
  // Changes a switch for the requests that follow; another records folder is made
  // and checked as at the start (the reason it can't be used is said on standard
  // error).
  bool set(const std::string& name, const std::string& value);

 private:
  void accept_loop();
  void serve(int fd, void* ssl);

  std::mutex lock_;  // guards options_ and next_record_
  options options_;
  std::string ca_pem_;
  void* ctx_ = nullptr;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  int next_record_ = 1;  // the number the next record tries to claim
  // The file names each upload id handed out in a wanted answer announced.
  std::mutex uploads_lock_;
  std::map<std::string, std::vector<std::string>> announced_;
  std::mutex connections_lock_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace kvn::tools::submit_backend
