// Winsock's socket calls that the network tests make, over Linux's BSD sockets:
// each fails with SOCKET_ERROR (INVALID_SOCKET for `socket`) and leaves the Winsock
// code (WSAE...) in WSAGetLastError.
// Differences from Windows: a SOCKET is a Linux descriptor and `select` takes
// Linux's fd_set (its first argument is the highest descriptor plus one, as Linux
// wants); a send on a connection the peer closed fails with WSAECONNRESET and raises
// no signal.
#pragma once

#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include "platform/net/winsock.h"

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

constexpr int WSAEINTR = 10004;
constexpr int WSAEACCES = 10013;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;

namespace kvn::platform::winsock {

SOCKET socket(int family, int type, int protocol);
int bind(SOCKET s, const sockaddr* address, int length);
int getsockname(SOCKET s, sockaddr* address, int* length);
int connect(SOCKET s, const sockaddr* address, int length);
// On a connected stream socket the address is ignored, as Winsock does.
int sendto(SOCKET s, const char* data, int length, int flags, const sockaddr* to, int to_length);
// On a datagram socket, a datagram longer than `length` fills the buffer, the rest
// is dropped, and the call fails with WSAEMSGSIZE (the sender's address is still
// filled in). 0 is an orderly close of a stream.
int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* from_length);
// The number of ready sockets, 0 when `timeout` passed first.
int select(int highest_plus_one, fd_set* read, fd_set* write, fd_set* except, const timeval* timeout);
int closesocket(SOCKET s);

// The Winsock code of a Linux errno value of a socket call.
int error_from_errno(int errno_value);

}  // namespace kvn::platform::winsock
