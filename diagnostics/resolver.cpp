#include "diagnostics/resolver.h"

#include <cstring>
#include <vector>

#include "framework/core/environment.h"
#include "framework/core/text_conversion.h"
#include "framework/log/log.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/net/addrinfo.h"
#include "platform/net/network_params.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"

namespace kvn::net_diag {
namespace {

// What the completion routine reaches through its OVERLAPPED (the first member).
struct completion_context {
  OVERLAPPED overlapped{};
  DWORD error = 0;
  HANDLE done = nullptr;
};
static_assert(offsetof(completion_context, overlapped) == 0);

void on_resolved(DWORD error, DWORD, LPWSAOVERLAPPED overlapped) {
  auto* context = reinterpret_cast<completion_context*>(overlapped);
  context->error = error;
  SetEvent(context->done);
}

bool async_resolution_supported() {
  try {
    const auto version = kvn::environment::os_version::instance();
    return version->major() > 6 || (version->major() == 6 && version->minor() >= 2);
  } catch (const std::exception&) {
    return false;
  }
}

// Closes an event at scope end.
struct event_handle {
  HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  event_handle() = default;
  event_handle(const event_handle&) = delete;
  event_handle& operator=(const event_handle&) = delete;
  ~event_handle() {
    if (handle) CloseHandle(handle);
  }
};

}  // namespace

std::unique_ptr<resolver_intf> resolver::factory::create(std::shared_ptr<kvn::log::ILogger> logger) {
  return std::make_unique<resolver>(std::move(logger));
}

resolver::resolver(std::shared_ptr<kvn::log::ILogger> logger) : logging_base("net_diag", std::move(logger)) {}

resolve_test_result resolver::execute(const std::wstring& host, const std::chrono::milliseconds& timeout,
                                      std::uint16_t family, const test_stopper& stopper) const {
  using kvn::log::WriteFormatted;
  namespace level = kvn::log::level;
  WriteFormatted(logger(), level::debug, location("6B0F5C21", __LINE__), "Resolving host: {}", host);

  resolve_test_result result;
  event_handle cancel_event;
  event_handle done_event;
  if (!cancel_event.handle || !done_event.handle) {
    result.code = static_cast<std::int32_t>(GetLastError());
    return result;
  }
  const HANDLE cancel_signal = cancel_event.handle;
  auto registration = stopper.register_callback([cancel_signal] { SetEvent(cancel_signal); });

  ADDRINFOEXW hints{};
  hints.ai_family = family;
  completion_context context;
  context.done = done_event.handle;
  PADDRINFOEXW chain = nullptr;
  HANDLE cancel_handle = nullptr;
  bool pending = false;

  bool synchronous = true;
  if (async_resolution_supported()) {
    WriteFormatted(logger(), level::debug, location("6B0F5C21", __LINE__),
                   "Calling async version version of host resolve");
    const auto count = timeout.count();
    timeval limit{static_cast<time_t>(count / 1000), static_cast<suseconds_t>((count % 1000) * 1000)};
    const int rc = GetAddrInfoExW(host.c_str(), nullptr, NS_ALL, nullptr, &hints, &chain, &limit,
                                  &context.overlapped, &on_resolved, &cancel_handle);
    if (rc == WSA_IO_PENDING) {
      synchronous = false;
      pending = true;
    } else {
      WriteFormatted(logger(), level::warning, location("6B0F5C21", __LINE__),
                     "Async resolution of host failed (0x{:08X}) Calling sync version", static_cast<std::uint32_t>(rc));
      chain = nullptr;
    }
  } else {
    WriteFormatted(logger(), level::debug, location("6B0F5C21", __LINE__),
                   "Async resolution of host is supported only on Windows8 and above. Calling sync version");
  }
  if (synchronous) {
    context.error = static_cast<DWORD>(
        GetAddrInfoExW(host.c_str(), nullptr, NS_ALL, nullptr, &hints, &chain, nullptr, nullptr, nullptr, nullptr));
    SetEvent(done_event.handle);
  }

  const HANDLE events[2] = {done_event.handle, cancel_event.handle};
  const DWORD waited = WaitForMultipleObjects(2, events, FALSE, static_cast<DWORD>(timeout.count()));
  if (waited == WAIT_OBJECT_0 + 1 || waited == WAIT_TIMEOUT) {
    result.code = waited == WAIT_TIMEOUT ? error_timeout : error_cancelled;
    // The pending query would end on its own time-out; cancelling it ends it now.
    // The context lives on this stack, so the completion must have run before return.
    if (pending) GetAddrInfoExCancel(&cancel_handle);
    WaitForSingleObject(done_event.handle, INFINITE);
  } else {
    if (waited != WAIT_OBJECT_0 && pending) {
      // A failed wait: the completion still writes this stack's context.
      GetAddrInfoExCancel(&cancel_handle);
      WaitForSingleObject(done_event.handle, INFINITE);
    }
    result.code = static_cast<std::int32_t>(context.error);
    // The query's own time-out equals the wait's and often ends first: that is the
    // same time-out.
    if (pending && context.error == static_cast<DWORD>(WSAETIMEDOUT)) result.code = error_timeout;
    const std::string narrow_host = kvn::to_narrow(host);
    for (const ADDRINFOEXW* entry = chain; entry; entry = entry->ai_next) {
      ip_address address;
      if (entry->ai_family == AF_INET && entry->ai_addr) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        address.family = family_ipv4;
        std::memcpy(address.bytes.data(), &v4->sin_addr, 4);
      } else if (entry->ai_family == WS_AF_INET6 && entry->ai_addr) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
        address.family = family_ipv6;
        std::memcpy(address.bytes.data(), &v6->sin6_addr, 16);
      }
      WriteFormatted(logger(), level::debug, location("6B0F5C21", __LINE__), "host '{}' resolved to ip '{}'.",
                     narrow_host, to_text(address));
      result.addresses.push_back(address);
    }
  }
  if (chain) FreeAddrInfoExW(chain);
  return result;
}

std::list<ip_address> get_dns_servers() {
  std::list<ip_address> servers;
  ULONG size = 600;
  std::vector<unsigned char> buffer(size);
  DWORD rc = GetNetworkParams(reinterpret_cast<PFIXED_INFO>(buffer.data()), &size);
  while (rc == ERROR_BUFFER_OVERFLOW) {
    buffer.assign(size, 0);
    rc = GetNetworkParams(reinterpret_cast<PFIXED_INFO>(buffer.data()), &size);
  }
  if (rc != ERROR_SUCCESS) return servers;  // the buffer was not filled
  const auto* info = reinterpret_cast<const FIXED_INFO*>(buffer.data());
  for (const IP_ADDR_STRING* entry = &info->DnsServerList; entry; entry = entry->Next) {
    const std::size_t length = strnlen(entry->IpAddress.String, sizeof(entry->IpAddress.String));
    servers.push_back(parse_address(std::string_view(entry->IpAddress.String, length)));
  }
  return servers;
}

}  // namespace kvn::net_diag
