// `kvn::net_diag::packet_responder`: checks that TCP and UDP traffic on chosen ports
// reaches the maker's packet-responder service and comes back unchanged. The test
// configurations are downloaded by context from the same service over HTTPS (port
// 8443, through the process HTTP client) on a worker thread that each object keeps
// for its whole life; the first download ("network-diagnostics") starts at
// construction.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/resolver.h"
#include "diagnostics/test_stopper.h"
#include "framework/log/logging_base.h"

namespace Json {
class Value;
}

namespace kvn::tasklib {
class cancellation_base;
}

namespace kvn::net_diag {

struct packet_responder_test_result {
  // 0, a Windows error code or a Winsock error code.
  std::int32_t code = 0;
  // Empty on success.
  std::wstring message;
};

class packet_responder_intf {
 public:
  virtual ~packet_responder_intf() = default;
  // Runs the configuration `test_id` of `context`; failures are in the result.
  virtual packet_responder_test_result execute_test(const std::wstring& context, const std::wstring& test_id,
                                                    const test_stopper& stopper) = 0;
};

namespace packet_responder_config {

// One exchange: byte strings sent in order, byte strings expected back in order.
struct exchange {
  std::vector<std::vector<std::uint8_t>> requests;
  std::vector<std::vector<std::uint8_t>> responses;
};

struct endpoint {
  std::uint32_t protocol = 0;  // 6 tcp, 17 udp
  std::uint32_t port = 0;      // its low 16 bits are used
  std::uint32_t timeout = 0;   // milliseconds, the limit of each single wait for data
  std::vector<exchange> exchanges;
};

using test_configuration = std::vector<endpoint>;

// Reads a test configuration object ({"endpoints": [...]}). Throws
// kvn::exceptions::error with code 13 for a configuration that breaks the format,
// and the JSON library's error for a value it can't convert.
test_configuration read(const Json::Value& configuration);

// The bytes of a Base64 text after every line feed is removed; empty when its
// length is then 0 or not a multiple of 4.
std::vector<std::uint8_t> decode_bytes(const std::string& text);

}  // namespace packet_responder_config

class packet_responder : public packet_responder_intf, public kvn::log::logging_base {
 public:
  class factory {
   public:
    virtual ~factory() = default;
    // A new packet-responder test logging on `logger` (empty: the default logger).
    virtual std::unique_ptr<packet_responder_intf> create(std::shared_ptr<kvn::log::ILogger> logger);
  };

  // Starts the worker (std::system_error when no thread can be started) and asks it
  // for "network-diagnostics".
  explicit packet_responder(std::shared_ptr<kvn::log::ILogger> logger);
  // Ends the worker; a download in progress is cancelled, so this returns within
  // about half a second. Tests still waiting for a download return 1223.
  ~packet_responder() override;
  packet_responder(const packet_responder&) = delete;
  packet_responder& operator=(const packet_responder&) = delete;

  packet_responder_test_result execute_test(const std::wstring& context, const std::wstring& test_id,
                                            const test_stopper& stopper) override;

 private:
  using context_map = std::map<std::wstring, packet_responder_config::test_configuration>;

  void worker_loop();
  void download(const std::wstring& context);
  // True (and logged) when a download failed because the destructor cut it.
  bool cut_by_destruction(const std::wstring& context, const std::exception& e);
  const packet_responder_config::test_configuration* find_test(const std::wstring& context,
                                                               const std::wstring& test_id, bool log_missing) const;
  packet_responder_test_result run_endpoint(const packet_responder_config::endpoint& endpoint,
                                            const std::uint8_t (&address)[4], int cancel_socket,
                                            const test_stopper& stopper);
  packet_responder_test_result cancelled();

  std::atomic<bool> stopping_{false};
  std::unique_ptr<resolver_intf> resolver_;
  std::condition_variable worker_wake_;
  std::condition_variable download_finished_;
  std::mutex mutex_;
  std::set<std::wstring> pending_;
  mutable std::shared_timed_mutex store_mutex_;
  std::map<std::wstring, context_map> store_;
  // Cancelled by the destructor: ends a download in progress.
  std::shared_ptr<kvn::tasklib::cancellation_base> download_cancellation_;
  std::thread worker_;
};

// The packet-responder host and the port of its configuration download.
inline constexpr const wchar_t* packet_responder_host = L"packet-responder.korvane.example";
inline constexpr std::uint16_t packet_responder_download_port = 8443;
// Largest configuration answer read (1 MiB); a larger one fails the download.
inline constexpr std::int64_t max_configuration_answer_size = 1048576;

namespace detail {
// Points the objects created afterwards at another host and download port (tests
// run a local service); an empty host restores the defaults.
void set_packet_responder_address_for_testing(const std::wstring& host, std::uint16_t download_port);
}  // namespace detail

}  // namespace kvn::net_diag
