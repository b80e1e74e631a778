#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "platform/net/sockets.h"

namespace {

namespace ws = kvn::platform::winsock;

sockaddr_in loopback(std::uint16_t port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

struct bound_udp {
  SOCKET s = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in address{};
  bound_udp() {
    sockaddr_in a = loopback();
    EXPECT_EQ(ws::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    int size = sizeof(address);
    EXPECT_EQ(ws::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size), 0);
  }
  ~bound_udp() { ws::closesocket(s); }
};

TEST(WinsockSockets, ALongerDatagramFillsTheBufferAndFailsWithMessageSize) {
  bound_udp receiver, sender;
  const std::string text = "0123456789";
  ASSERT_EQ(ws::sendto(sender.s, text.data(), 10, 0, reinterpret_cast<sockaddr*>(&receiver.address),
                       sizeof(receiver.address)),
            10);
  char buffer[4] = {};
  sockaddr_in from{};
  int from_size = sizeof(from);
  EXPECT_EQ(ws::recvfrom(receiver.s, buffer, 4, 0, reinterpret_cast<sockaddr*>(&from), &from_size), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(from.sin_port, sender.address.sin_port) << "the sender is known even so";

  // A datagram that fits arrives whole.
  ASSERT_EQ(ws::sendto(sender.s, "ab", 2, 0, reinterpret_cast<sockaddr*>(&receiver.address), sizeof(receiver.address)),
            2);
  EXPECT_EQ(ws::recvfrom(receiver.s, buffer, 4, 0, nullptr, nullptr), 2);
}

TEST(WinsockSockets, FailuresCarryWinsockCodes) {
  // Nothing listens on a port that was bound and closed again.
  sockaddr_in free_port{};
  {
    SOCKET probe = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = loopback();
    ASSERT_EQ(ws::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    int size = sizeof(free_port);
    ASSERT_EQ(ws::getsockname(probe, reinterpret_cast<sockaddr*>(&free_port), &size), 0);
    ws::closesocket(probe);
  }
  SOCKET s = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_EQ(ws::connect(s, reinterpret_cast<sockaddr*>(&free_port), sizeof(free_port)), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  ws::closesocket(s);
  EXPECT_EQ(ws::closesocket(s), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(ws::socket(AF_INET, SOCK_STREAM, IPPROTO_UDP), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEPROTONOSUPPORT);
}

// Windows refuses a connection to the unspecified address (0.0.0.0, ::) with
// WSAEADDRNOTAVAIL, where Linux would reach the local machine; so is a datagram
// sent there.
TEST(WinsockSockets, TheUnspecifiedAddressIsRefused) {
  SOCKET listener = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in any = loopback();
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(ws::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
  ASSERT_EQ(::listen(static_cast<int>(listener), 4), 0);
  sockaddr_in bound{};
  int size = sizeof(bound);
  ASSERT_EQ(ws::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size), 0);

  sockaddr_in v4 = loopback(ntohs(bound.sin_port));
  v4.sin_addr.s_addr = htonl(INADDR_ANY);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = bound.sin_port;
  v6.sin6_addr = in6addr_any;
  struct Case {
    const char* name;
    const sockaddr* address;
    int length;
    int family;
  } cases[] = {{"0.0.0.0", reinterpret_cast<sockaddr*>(&v4), sizeof(v4), AF_INET},
               {"::", reinterpret_cast<sockaddr*>(&v6), sizeof(v6), AF_INET6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SOCKET s = ws::socket(c.family, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(ws::connect(s, c.address, c.length), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL);
    ws::closesocket(s);
    SOCKET d = ws::socket(c.family, SOCK_DGRAM, IPPROTO_UDP);
    EXPECT_EQ(ws::sendto(d, "x", 1, 0, c.address, c.length), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL);
    ws::closesocket(d);
  }
  // The loopback address on the same port is still reached.
  SOCKET s = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in local = loopback(ntohs(bound.sin_port));
  EXPECT_EQ(ws::connect(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  ws::closesocket(s);
  ws::closesocket(listener);
}

TEST(WinsockSockets, SelectPollsWithAZeroTimeoutAndSeesData) {
  bound_udp receiver, sender;
  fd_set read;
  FD_ZERO(&read);
  FD_SET(receiver.s, &read);
  const timeval zero{0, 0};
  EXPECT_EQ(ws::select(receiver.s + 1, &read, nullptr, nullptr, &zero), 0);
  ASSERT_EQ(ws::sendto(sender.s, "x", 1, 0, reinterpret_cast<sockaddr*>(&receiver.address), sizeof(receiver.address)),
            1);
  FD_ZERO(&read);
  FD_SET(receiver.s, &read);
  const timeval second{1, 0};
  EXPECT_EQ(ws::select(receiver.s + 1, &read, nullptr, nullptr, &second), 1);
  EXPECT_TRUE(FD_ISSET(receiver.s, &read));
}

TEST(WinsockSockets, SendToAClosedConnectionFailsWithoutASignal) {
  SOCKET listener = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a = loopback();
  ASSERT_EQ(ws::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  int size = sizeof(a);
  ASSERT_EQ(ws::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  SOCKET client = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(ws::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  SOCKET served = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  linger hard{1, 0};
  ::setsockopt(served, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  ws::closesocket(served);
  char buffer[8];
  int result = ws::recvfrom(client, buffer, sizeof(buffer), 0, nullptr, nullptr);
  EXPECT_EQ(result, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  // The reset connection refuses sends; without MSG_NOSIGNAL this would end the process.
  EXPECT_EQ(ws::sendto(client, "abc", 3, 0, nullptr, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  ws::closesocket(client);
  ws::closesocket(listener);
}

}  // namespace
