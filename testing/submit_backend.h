// Runs the stand-in submit backend (tools/submit_backend) as a separate process for
// a test and reads back what it recorded. The backend checks every request as the
// real one does and refuses what the real one would refuse. The backend's CA is added to the
// machine's CA file, so HTTPS requests of the test trust it.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kvn::testing {

// One request as the backend received it.
struct backend_record {
  int index = 0;
  std::string method;
  std::string target;
  std::string kind;           // "metadata", "upload" or "other"
  std::string host;           // the Host header
  std::string local_address;  // the address the connection was made to
  std::vector<std::string> headers;
  bool chunked = false;
  std::string body;           // decoded when chunked
  std::string answer;         // the switch that answered it ("refused" when a check refused it)
  std::string refused;        // why a check refused it, "" when accepted
  std::string user_agent;     // the "User-Agent" header
  Json::Value json;           // the whole record, with the decoded messages
  std::string header(const std::string& name) const;  // first value, "" when absent
};

class submit_backend {
 public:
  // Starts the backend with its command-line switches (e.g. {"--metadata",
  // "postpone"}); the records folder and the trust of its CA are added here.
  // Throws std::runtime_error when it does not start listening within 30 s.
  explicit submit_backend(const std::vector<std::string>& switches = {});
  // Stops it (end of input, then a kill after 10 s) and removes the records.
  ~submit_backend();
  submit_backend(const submit_backend&) = delete;
  submit_backend& operator=(const submit_backend&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://localhost:<port>"
  std::string base_url() const;
  // Changes a switch for the requests that follow; false when refused.
  bool set(const std::string& name, const std::string& value);
  // Every complete record so far, in arrival order.
  std::vector<backend_record> records() const;
  // Waits until at least `count` records exist (or the time passes).
  std::vector<backend_record> wait_for_records(std::size_t count,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  const std::string& records_dir() const { return records_; }

 private:
  std::string read_line(std::chrono::milliseconds timeout);
  void stop() noexcept;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffered_;
  std::string records_;
  std::uint16_t port_ = 0;
};

// Path of the backend program of this build.
const char* submit_backend_program();

}  // namespace kvn::testing
