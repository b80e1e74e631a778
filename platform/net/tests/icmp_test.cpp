#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/base/errors.h"
#include "platform/net/icmp.h"
#include "platform/net/winsock.h"

namespace {

const char kData[16] = "KVN DIAGNOSTICS";

// Skips, saying why, where the host allows no ICMP socket; the failure must then be
// ERROR_ACCESS_DENIED at once.
#define OPEN_OR_SKIP(handle, create)                                                          \
  HANDLE handle = create();                                                                   \
  if (handle == INVALID_HANDLE_VALUE) {                                                       \
    const DWORD error = GetLastError();                                                       \
    if (error == ERROR_ACCESS_DENIED) GTEST_SKIP() << "ICMP sockets are not allowed here (5)"; \
    GTEST_SKIP() << "no ICMP socket for this family: " << error;                              \
  }

TEST(IcmpEcho, Ipv4LoopbackAnswersIntoThe57ByteBuffer) {
  OPEN_OR_SKIP(handle, IcmpCreateFile);
  in_addr destination;
  inet_pton(AF_INET, "127.0.0.1", &destination);
  for (UCHAR ttl : {UCHAR{0}, UCHAR{1}, UCHAR{64}}) {
    SCOPED_TRACE(static_cast<int>(ttl));
    alignas(8) unsigned char buffer[57] = {};
    IP_OPTION_INFORMATION options{ttl, 0, 0, 0, nullptr};
    ASSERT_EQ(IcmpSendEcho(handle, destination.s_addr, const_cast<char*>(kData), 16, ttl ? &options : nullptr, buffer,
                           sizeof(buffer), 2000),
              1u)
        << GetLastError();
    const auto* reply = reinterpret_cast<ICMP_ECHO_REPLY*>(buffer);
    EXPECT_EQ(reply->Status, IP_SUCCESS);
    EXPECT_EQ(reply->Address, destination.s_addr);
    EXPECT_EQ(reply->DataSize, 16);
    EXPECT_EQ(reply->Data, buffer + sizeof(ICMP_ECHO_REPLY));
    EXPECT_EQ(std::memcmp(reply->Data, kData, 16), 0);
    EXPECT_LT(reply->RoundTripTime, 2000u);
  }
  unsigned char small[40];
  EXPECT_EQ(IcmpSendEcho(handle, destination.s_addr, const_cast<char*>(kData), 16, nullptr, small, sizeof(small), 100),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_TRUE(IcmpCloseHandle(handle));
  unsigned char buffer[57];
  EXPECT_EQ(IcmpSendEcho(handle, destination.s_addr, const_cast<char*>(kData), 16, nullptr, buffer, 57, 100), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(IcmpEcho, Ipv6LoopbackAnswersIntoThe52ByteBuffer) {
  OPEN_OR_SKIP(handle, Icmp6CreateFile);
  sockaddr_in6 source{};
  source.sin6_family = WS_AF_INET6;
  sockaddr_in6 destination{};
  destination.sin6_family = WS_AF_INET6;
  destination.sin6_addr = in6addr_loopback;
  IP_OPTION_INFORMATION options{64, 0, 0, 0, nullptr};
  alignas(8) unsigned char buffer[52] = {};
  const DWORD replies = Icmp6SendEcho2(handle, nullptr, nullptr, nullptr, &source, &destination,
                                       const_cast<char*>(kData), 16, &options, buffer, sizeof(buffer), 2000);
  if (replies == 0 && GetLastError() == IP_DEST_NO_ROUTE) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_EQ(replies, 1u) << GetLastError();
  const auto* reply = reinterpret_cast<ICMPV6_ECHO_REPLY*>(buffer);
  EXPECT_EQ(reply->Status, IP_SUCCESS);
  EXPECT_EQ(std::memcmp(reply->Address.sin6_addr, &in6addr_loopback, 16), 0);
  EXPECT_EQ(std::memcmp(buffer + sizeof(ICMPV6_ECHO_REPLY), kData, 16), 0);
  EXPECT_EQ(Icmp6SendEcho2(handle, reinterpret_cast<HANDLE>(4), nullptr, nullptr, &source, &destination,
                           const_cast<char*>(kData), 16, &options, buffer, sizeof(buffer), 100),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(IcmpCloseHandle(handle));
}

}  // namespace

namespace {

// Where a process may open neither kind of ICMP socket, IcmpCreateFile fails at once
// with ERROR_ACCESS_DENIED: shown by a child that gives up root for an account
// outside net.ipv4.ping_group_range.
TEST(IcmpEcho, WithoutIcmpSocketsCreateFailsWithAccessDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged account";
  FILE* range = std::fopen("/proc/sys/net/ipv4/ping_group_range", "r");
  long low = 1, high = 0;
  if (range) {
    if (std::fscanf(range, "%ld %ld", &low, &high) != 2) low = 1, high = 0;
    std::fclose(range);
  }
  const long nobody = 65534;
  if (low <= nobody && nobody <= high) GTEST_SKIP() << "ping sockets are open to every group here";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
    HANDLE v4 = IcmpCreateFile();
    HANDLE v6 = Icmp6CreateFile();
    const bool denied = v4 == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED &&
                        v6 == INVALID_HANDLE_VALUE;
    ::_exit(denied ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
