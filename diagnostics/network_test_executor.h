// `kvn::net_diag::test_executor`: the one front of the network tests. It keeps
// Winsock started while it lives, owns one resolver, ping executor, web request test
// and packet-responder test, forwards each operation to the test that carries it out
// and runs the DNS server list and the traceroutes itself. Callers get it from a
// `diag_factory`.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/curl_wrapper.h"
#include "diagnostics/ip_address.h"
#include "diagnostics/packet_responder.h"
#include "diagnostics/ping_executor.h"
#include "diagnostics/resolver.h"
#include "diagnostics/test_stopper.h"
#include "diagnostics/trace_route.h"
#include "framework/log/ilogger.h"
#include "framework/log/logging_base.h"

namespace kvn::net_diag {

class test_executor_intf {
 public:
  virtual ~test_executor_intf() = default;
  virtual ping_test_result ping(const std::wstring& host, const std::chrono::milliseconds& timeout,
                                std::uint64_t count, const test_stopper& stopper) = 0;
  virtual ping_test_result ping(const ip_address& address, const std::chrono::milliseconds& timeout,
                                std::uint64_t count, const test_stopper& stopper) = 0;
  virtual resolve_test_result resolve(const std::wstring& host, const std::chrono::milliseconds& timeout,
                                      std::uint16_t family, const test_stopper& stopper) = 0;
  virtual http_test_result send_request(const std::wstring& url, const std::wstring& method,
                                        const http_header_list& headers, const std::wstring& body,
                                        const test_stopper& stopper) = 0;
  virtual packet_responder_test_result execute_packet_responder_test(const std::wstring& context,
                                                                     const std::wstring& test_id,
                                                                     const test_stopper& stopper) = 0;
  virtual std::list<ip_address> get_dns_servers() = 0;
  virtual std::vector<trace_hop> trace_route_v4(const std::wstring& host, const test_stopper& stopper) = 0;
  virtual std::vector<trace_hop> trace_route_v6(const std::wstring& host, const test_stopper& stopper) = 0;
  virtual std::vector<trace_hop> trace_route(const ip_address& address, const test_stopper& stopper) = 0;
};

class test_executor : public test_executor_intf,
                      public ping_executor::factory,
                      public resolver::factory,
                      public curl_wrapper::factory,
                      public packet_responder::factory,
                      public kvn::log::logging_base {
 public:
  // Only the logging base is set; `diag_factory::create_test_executor` starts
  // Winsock and creates the tests.
  explicit test_executor(std::shared_ptr<kvn::log::ILogger> logger);
  // Cleans up Winsock (when it was started) and destroys the packet-responder test,
  // the web request test, the ping executor and the resolver, in this order.
  ~test_executor() override;
  test_executor(const test_executor&) = delete;
  test_executor& operator=(const test_executor&) = delete;

  ping_test_result ping(const std::wstring& host, const std::chrono::milliseconds& timeout, std::uint64_t count,
                        const test_stopper& stopper) override;
  ping_test_result ping(const ip_address& address, const std::chrono::milliseconds& timeout, std::uint64_t count,
                        const test_stopper& stopper) override;
  resolve_test_result resolve(const std::wstring& host, const std::chrono::milliseconds& timeout,
                              std::uint16_t family, const test_stopper& stopper) override;
  http_test_result send_request(const std::wstring& url, const std::wstring& method, const http_header_list& headers,
                                const std::wstring& body, const test_stopper& stopper) override;
  packet_responder_test_result execute_packet_responder_test(const std::wstring& context,
                                                             const std::wstring& test_id,
                                                             const test_stopper& stopper) override;
  std::list<ip_address> get_dns_servers() override;
  std::vector<trace_hop> trace_route_v4(const std::wstring& host, const test_stopper& stopper) override;
  std::vector<trace_hop> trace_route_v6(const std::wstring& host, const test_stopper& stopper) override;
  std::vector<trace_hop> trace_route(const ip_address& address, const test_stopper& stopper) override;

 private:
  friend class diag_factory;

  // Starts Winsock 2.2 and creates the four tests (the packet-responder test starts
  // its worker). Throws kvn::exceptions::error with WSAStartup's result.
  void start();

  std::unique_ptr<resolver_intf> resolver_;
  std::unique_ptr<ping_executor_intf> ping_executor_;
  std::unique_ptr<curl_wrapper_intf> curl_wrapper_;
  std::unique_ptr<packet_responder_intf> packet_responder_;
  bool winsock_started_ = false;
};

class diag_factory {
 public:
  virtual ~diag_factory() = default;
  // A new executor whose tests log on `logger` (empty: the log module's default
  // logger, or nothing when there is none). Throws kvn::exceptions::error "Failed to
  // start WSA (Windows Sockets)" with WSAStartup's result.
  virtual std::unique_ptr<test_executor_intf> create_test_executor(std::shared_ptr<kvn::log::ILogger> logger);
};

}  // namespace kvn::net_diag
