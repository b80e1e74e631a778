#include "diagnostics/ping_executor.h"

#include <cstring>
#include <stdexcept>

#include "framework/log/log.h"
#include "platform/base/errors.h"
#include "platform/net/icmp.h"
#include "platform/net/winsock.h"

namespace kvn::net_diag {
namespace {

constexpr char request_data[16] = "KVN DIAGNOSTICS";  // 15 characters and the zero
constexpr std::size_t v4_reply_size = 57;   // one ICMP_ECHO_REPLY, the data, one spare byte
constexpr std::size_t v6_reply_size = 52;   // one ICMPV6_ECHO_REPLY and the data
// WSANO_DATA: a resolution that succeeded without any address.
constexpr std::int32_t error_no_address = 11004;

// Closes an ICMP handle at scope end.
struct icmp_handle {
  HANDLE handle;
  explicit icmp_handle(HANDLE h) : handle(h) {}
  icmp_handle(const icmp_handle&) = delete;
  icmp_handle& operator=(const icmp_handle&) = delete;
  ~icmp_handle() {
    if (handle != INVALID_HANDLE_VALUE) IcmpCloseHandle(handle);
  }
};

}  // namespace

std::unique_ptr<ping_executor_intf> ping_executor::factory::create(std::shared_ptr<kvn::log::ILogger> logger) {
  return std::make_unique<ping_executor>(std::move(logger));
}

ping_executor::ping_executor(std::shared_ptr<kvn::log::ILogger> logger)
    : logging_base("net_diag", logger), resolver_(logger) {}

ping_test_result ping_executor::execute(const std::wstring& host, const std::chrono::milliseconds& timeout,
                                        std::uint64_t count, const test_stopper& stopper) const {
  const resolve_test_result resolved = resolver_.execute(host, timeout, 0, stopper);
  ping_test_result result;
  if (resolved.code != 0) {
    result.code = resolved.code;
    return result;
  }
  if (resolved.addresses.empty()) {
    result.code = error_no_address;
    return result;
  }
  return execute(resolved.addresses.front(), timeout, count, stopper);
}

ping_test_result ping_executor::execute(const ip_address& address, const std::chrono::milliseconds& timeout,
                                        std::uint64_t count, const test_stopper& stopper) const {
  const auto limit = static_cast<std::uint32_t>(timeout.count());
  if (address.family == family_ipv4) return echo_v4(address, limit, count, stopper);
  if (address.family == family_ipv6) return echo_v6(address, limit, count, stopper);
  kvn::log::WriteFormatted(logger(), kvn::log::level::error, location("2E7A9D40", __LINE__),
                           "Invalid address for ping '{}'", to_text(address));
  throw std::logic_error("Not supported destination IP version. (Invalid IP?)");
}

void ping_executor::finish(ping_test_result& result, std::uint64_t received) const {
  // No request sent (a count of 0 or a stop before the first) counts as no loss.
  result.packet_loss =
      result.sent == 0 ? 0.0 : static_cast<double>(result.sent - received) / static_cast<double>(result.sent);
  kvn::log::WriteFormatted(logger(), kvn::log::level::debug, location("2E7A9D40", __LINE__),
                           "ICMP requests sent ({}), packet loss ({:.2f})", result.sent, result.packet_loss);
}

ping_test_result ping_executor::echo_v4(const ip_address& address, std::uint32_t timeout, std::uint64_t count,
                                        const test_stopper& stopper) const {
  ping_test_result result;
  icmp_handle handle(IcmpCreateFile());
  if (handle.handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    kvn::log::WriteFormatted(logger(), kvn::log::level::error, location("2E7A9D40", __LINE__),
                             "Failed to create ICMP handle (0x{:08X})", error);
    result.code = static_cast<std::int32_t>(error);
    return result;
  }
  kvn::log::WriteFormatted(logger(), kvn::log::level::debug, location("2E7A9D40", __LINE__),
                           "Sending {} ICMP requests to address {}", count, to_text(address));
  IPAddr destination;
  std::memcpy(&destination, address.bytes.data(), 4);
  std::uint64_t received = 0;
  while (result.sent < count) {
    if (stopper.stopped()) {
      result.code = error_cancelled;
      break;
    }
    alignas(8) unsigned char buffer[v4_reply_size] = {};
    const DWORD replies = IcmpSendEcho(handle.handle, destination, const_cast<char*>(request_data),
                                       sizeof(request_data), nullptr, buffer, sizeof(buffer), timeout);
    ping_reply reply;
    if (replies == 0) {
      reply.status = GetLastError();
      reply.round_trip = timeout;
    } else {
      const auto* echo = reinterpret_cast<const ICMP_ECHO_REPLY*>(buffer);
      reply.status = echo->Status;
      reply.address.family = family_ipv4;
      std::memcpy(reply.address.bytes.data(), &echo->Address, 4);
      reply.round_trip = echo->RoundTripTime;
      if (echo->Status == IP_SUCCESS && echo->Address == destination) ++received;
    }
    result.replies.push_back(reply);
    ++result.sent;
  }
  finish(result, received);
  return result;
}

ping_test_result ping_executor::echo_v6(const ip_address& address, std::uint32_t timeout, std::uint64_t count,
                                        const test_stopper& stopper) const {
  ping_test_result result;
  sockaddr_in6 destination{};
  destination.sin6_family = WS_AF_INET6;
  std::memcpy(&destination.sin6_addr, address.bytes.data(), 16);
  sockaddr_in6 source{};
  source.sin6_family = WS_AF_INET6;
  IP_OPTION_INFORMATION options{};
  options.Ttl = 64;
  icmp_handle handle(Icmp6CreateFile());
  if (handle.handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    kvn::log::WriteFormatted(logger(), kvn::log::level::error, location("2E7A9D40", __LINE__),
                             "Failed to create ICMP handle (0x{:08X})", error);
    result.code = static_cast<std::int32_t>(error);
    return result;
  }
  kvn::log::WriteFormatted(logger(), kvn::log::level::debug, location("2E7A9D40", __LINE__),
                           "Sending {} ICMP requests to address {}", count, to_text(address));
  std::uint64_t received = 0;
  while (result.sent < count) {
    if (stopper.stopped()) {
      result.code = error_cancelled;
      break;
    }
    alignas(8) unsigned char buffer[v6_reply_size] = {};
    const DWORD replies =
        Icmp6SendEcho2(handle.handle, nullptr, nullptr, nullptr, &source, &destination,
                       const_cast<char*>(request_data), sizeof(request_data), &options, buffer, sizeof(buffer), timeout);
    ping_reply reply;
    if (replies == 0) {
      reply.status = GetLastError();
      reply.round_trip = timeout;
    } else {
      const auto* echo = reinterpret_cast<const ICMPV6_ECHO_REPLY*>(buffer);
      reply.status = echo->Status;
      reply.address.family = family_ipv6;
      std::memcpy(reply.address.bytes.data(), echo->Address.sin6_addr, 16);
      reply.round_trip = echo->RoundTripTime;
      if (echo->Status == IP_SUCCESS && reply.address.bytes == address.bytes) ++received;
    }
    result.replies.push_back(reply);
    ++result.sent;
  }
  finish(result, received);
  return result;
}

}  // namespace kvn::net_diag
