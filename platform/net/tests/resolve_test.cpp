#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/base/errors.h"
#include "platform/net/addrinfo.h"
#include "platform/net/network_params.h"
#include "platform/net/winsock.h"

namespace {

std::vector<std::wstring> texts_of(const ADDRINFOEXW* result) {
  std::vector<std::wstring> out;
  for (; result; result = result->ai_next) {
    wchar_t text[128];
    DWORD length = 128;
    EXPECT_EQ(WSAAddressToStringW(result->ai_addr, static_cast<DWORD>(result->ai_addrlen), nullptr, text, &length), 0);
    out.push_back(text);
  }
  return out;
}

TEST(Winsock, StartupCountsAndAddressTexts) {
  WSADATA data;
  const int before = kvn::platform::winsock_startup_count();
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(kvn::platform::winsock_startup_count(), before + 2);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), 0);
  if (before == 0) {
    EXPECT_EQ(WSACleanup(), -1);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  }

  struct Case {
    const char* address;
    int port;
    USHORT family;
    const wchar_t* text;
  } cases[] = {
      {"192.168.0.1", 443, AF_INET, L"192.168.0.1:443"},
      {"10.0.0.1", 0, AF_INET, L"10.0.0.1"},
      {"::1", 8443, WS_AF_INET6, L"[::1]:8443"},
      {"2001:db8::1", 0, WS_AF_INET6, L"2001:db8::1"},
      {"::ffff:1.2.3.4", 80, AF_INET6, L"[::ffff:1.2.3.4]:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    sockaddr_storage storage{};
    if (c.family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(c.port));
      inet_pton(AF_INET, c.address, &v4->sin_addr);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = c.family;
      v6->sin6_port = htons(static_cast<uint16_t>(c.port));
      inet_pton(AF_INET6, c.address, &v6->sin6_addr);
    }
    wchar_t text[64];
    DWORD length = 64;
    ASSERT_EQ(WSAAddressToStringW(reinterpret_cast<sockaddr*>(&storage), sizeof(storage), nullptr, text, &length), 0);
    EXPECT_EQ(std::wstring(text), c.text);
    EXPECT_EQ(length, std::wstring(c.text).size() + 1);
    DWORD small = 3;
    EXPECT_EQ(WSAAddressToStringW(reinterpret_cast<sockaddr*>(&storage), sizeof(storage), nullptr, text, &small), -1);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    EXPECT_EQ(small, length);
  }
}

TEST(GetAddrInfoEx, LocalhostGivesBothLoopbackAddresses) {
  struct Case {
    int family;
    std::vector<std::wstring> texts;
  } cases[] = {
      {0, {L"::1", L"127.0.0.1"}},
      {AF_INET, {L"127.0.0.1"}},
      {WS_AF_INET6, {L"::1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    ADDRINFOEXW hints{};
    hints.ai_family = c.family;
    PADDRINFOEXW result = nullptr;
    ASSERT_EQ(GetAddrInfoExW(L"localhost", nullptr, NS_ALL, nullptr, &hints, &result, nullptr, nullptr, nullptr,
                             nullptr),
              0);
    EXPECT_EQ(texts_of(result), c.texts);
    for (auto* r = result; r; r = r->ai_next) EXPECT_TRUE(r->ai_family == AF_INET || r->ai_family == WS_AF_INET6);
    FreeAddrInfoExW(result);
  }
  // A numeric address resolves to itself.
  PADDRINFOEXW result = nullptr;
  ASSERT_EQ(GetAddrInfoExW(L"127.0.0.2", nullptr, NS_ALL, nullptr, nullptr, &result, nullptr, nullptr, nullptr,
                           nullptr),
            0);
  EXPECT_EQ(texts_of(result), std::vector<std::wstring>{L"127.0.0.2"});
  FreeAddrInfoExW(result);
}

struct completion_state {
  std::mutex lock;
  std::condition_variable done;
  bool completed = false;
  DWORD error = 0;
};

completion_state* g_completion = nullptr;

void on_complete(DWORD error, DWORD, LPWSAOVERLAPPED) {
  std::lock_guard guard(g_completion->lock);
  g_completion->completed = true;
  g_completion->error = error;
  g_completion->done.notify_all();
}

// A DNS server on loopback that never answers, so that a query stays pending.
class SilentDns : public ::testing::Test {
 protected:
  int fd = -1;
  void SetUp() override {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t size = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    kvn::platform::set_resolver_servers_for_testing("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  }
  void TearDown() override {
    kvn::platform::set_resolver_servers_for_testing("");
    ::close(fd);
  }
};

TEST_F(SilentDns, CancelEndsAPendingCallAtOnceAndTimeOutEndsItInTime) {
  completion_state state;
  g_completion = &state;
  struct Case {
    const char* name;
    bool cancel;
    long timeout_ms;
    DWORD error;
  } cases[] = {{"cancel", true, 30000, WSA_E_CANCELLED}, {"time-out", false, 300, WSAETIMEDOUT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.completed = false;
    OVERLAPPED overlapped{};
    timeval timeout{c.timeout_ms / 1000, (c.timeout_ms % 1000) * 1000};
    PADDRINFOEXW result = nullptr;
    HANDLE cancel = nullptr;
    ADDRINFOEXW hints{};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(GetAddrInfoExW(L"pending.kvn-test.invalid", nullptr, NS_ALL, nullptr, &hints, &result, &timeout,
                             &overlapped, &on_complete, &cancel),
              WSA_IO_PENDING);
    EXPECT_EQ(GetAddrInfoExOverlappedResult(&overlapped), WSA_IO_PENDING);
    if (c.cancel) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(GetAddrInfoExCancel(&cancel), 0);
    }
    std::unique_lock guard(state.lock);
    ASSERT_TRUE(state.done.wait_for(guard, std::chrono::seconds(5), [&] { return state.completed; }));
    EXPECT_EQ(state.error, c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(GetAddrInfoExOverlappedResult(&overlapped), static_cast<int>(c.error));
    guard.unlock();
    EXPECT_NE(GetAddrInfoExCancel(&cancel), 0);  // already complete
  }
  g_completion = nullptr;
}

TEST(NetworkParams, ServersAndDomainFromResolvConf) {
  const auto config = kvn::platform::parse_resolv_conf(
      "# comment\nsearch corp.example other.example\nnameserver 10.0.0.53\n"
      "nameserver fe80::1%eth0\nnameserver 2001:db8:aaaa:bbbb::53\noptions ndots:1\n");
  EXPECT_EQ(config.servers, (std::vector<std::string>{"10.0.0.53", "fe80::1", "2001:db8:aaaa:bbbb::53"}));
  EXPECT_EQ(config.domain, "corp.example");

  ULONG size = 600;
  std::vector<unsigned char> buffer(size);
  auto* info = reinterpret_cast<PFIXED_INFO>(buffer.data());
  ASSERT_EQ(kvn::platform::fill_network_params(config, "host", info, &size), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 600u + 48u);  // the long IPv6 text does not fit and is left out
  buffer.resize(size);
  info = reinterpret_cast<PFIXED_INFO>(buffer.data());
  ASSERT_EQ(kvn::platform::fill_network_params(config, "host", info, &size), ERROR_SUCCESS);
  std::vector<std::string> listed;
  for (auto* e = &info->DnsServerList; e; e = e->Next) listed.push_back(e->IpAddress.String);
  EXPECT_EQ(listed, (std::vector<std::string>{"10.0.0.53", "fe80::1"}));
  EXPECT_STREQ(info->HostName, "host");
  EXPECT_STREQ(info->DomainName, "corp.example");

  // No server: the embedded first entry with an empty text.
  size = 600;
  ASSERT_EQ(kvn::platform::fill_network_params({}, "host", info, &size), ERROR_SUCCESS);
  EXPECT_STREQ(info->DnsServerList.IpAddress.String, "");
  EXPECT_EQ(info->DnsServerList.Next, nullptr);

  // The real call follows the same protocol.
  size = 600;
  std::vector<unsigned char> real(size);
  DWORD code = GetNetworkParams(reinterpret_cast<PFIXED_INFO>(real.data()), &size);
  if (code == ERROR_BUFFER_OVERFLOW) {
    real.resize(size);
    code = GetNetworkParams(reinterpret_cast<PFIXED_INFO>(real.data()), &size);
  }
  EXPECT_EQ(code, ERROR_SUCCESS);
  EXPECT_EQ(GetNetworkParams(nullptr, nullptr), ERROR_INVALID_PARAMETER);
}

}  // namespace
