#include "diagnostics/network_test_executor.h"

#include "framework/core/exceptions.h"
#include "framework/log/log.h"
#include "platform/net/winsock.h"

namespace kvn::net_diag {

test_executor::test_executor(std::shared_ptr<kvn::log::ILogger> logger) : logging_base("net_diag", std::move(logger)) {}

test_executor::~test_executor() {
  if (winsock_started_) WSACleanup();
  packet_responder_.reset();
  curl_wrapper_.reset();
  ping_executor_.reset();
  resolver_.reset();
}

void test_executor::start() {
  WSADATA data{};
  const int result = WSAStartup(MAKEWORD(2, 2), &data);
  if (result != 0) {
    kvn::log::WriteFormatted(logger(), 7, location("5B0E7C21", __LINE__), "Failed to start WSA (Windows Sockets) (0x{:08X})",
                             static_cast<std::uint32_t>(result));
    throw kvn::exceptions::error(result, "Failed to start WSA (Windows Sockets)");
  }
  winsock_started_ = true;
  resolver_ = resolver::factory::create(logger());
  ping_executor_ = ping_executor::factory::create(logger());
  packet_responder_ = packet_responder::factory::create(logger());
  curl_wrapper_ = std::make_unique<curl_wrapper>(logger());
}

ping_test_result test_executor::ping(const std::wstring& host, const std::chrono::milliseconds& timeout,
                                     std::uint64_t count, const test_stopper& stopper) {
  return ping_executor_->execute(host, timeout, count, stopper);
}

ping_test_result test_executor::ping(const ip_address& address, const std::chrono::milliseconds& timeout,
                                     std::uint64_t count, const test_stopper& stopper) {
  return ping_executor_->execute(address, timeout, count, stopper);
}

resolve_test_result test_executor::resolve(const std::wstring& host, const std::chrono::milliseconds& timeout,
                                           std::uint16_t family, const test_stopper& stopper) {
  return resolver_->execute(host, timeout, family, stopper);
}

http_test_result test_executor::send_request(const std::wstring& url, const std::wstring& method,
                                             const http_header_list& headers, const std::wstring& body,
                                             const test_stopper& stopper) {
  return curl_wrapper_->send_request(url, method, headers, body, stopper);
}

packet_responder_test_result test_executor::execute_packet_responder_test(const std::wstring& context,
                                                                          const std::wstring& test_id,
                                                                          const test_stopper& stopper) {
  return packet_responder_->execute_test(context, test_id, stopper);
}

std::list<ip_address> test_executor::get_dns_servers() { return net_diag::get_dns_servers(); }

std::vector<trace_hop> test_executor::trace_route_v4(const std::wstring& host, const test_stopper& stopper) {
  return net_diag::trace_route_v4(logger(), host, stopper);
}

std::vector<trace_hop> test_executor::trace_route_v6(const std::wstring& host, const test_stopper& stopper) {
  return net_diag::trace_route_v6(logger(), host, stopper);
}

std::vector<trace_hop> test_executor::trace_route(const ip_address& address, const test_stopper& stopper) {
  return net_diag::trace_route(logger(), address, stopper);
}

std::unique_ptr<test_executor_intf> diag_factory::create_test_executor(std::shared_ptr<kvn::log::ILogger> logger) {
  auto executor = std::make_unique<test_executor>(std::move(logger));
  executor->start();
  return executor;
}

}  // namespace kvn::net_diag
