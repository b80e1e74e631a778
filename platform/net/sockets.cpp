#include "platform/net/sockets.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

namespace kvn::platform::winsock {

namespace {

int failed() {
  WSASetLastError(error_from_errno(errno));
  return SOCKET_ERROR;
}

bool is_stream(SOCKET s) {
  int type = 0;
  socklen_t size = sizeof(type);
  return ::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
}

// The unspecified address (0.0.0.0, ::) as a destination: Windows refuses it with
// WSAEADDRNOTAVAIL, where Linux would reach the local machine.
bool is_unspecified(const sockaddr* address, int length) {
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET && length >= static_cast<int>(sizeof(sockaddr_in)))
    return reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr == htonl(INADDR_ANY);
  if (address->sa_family == AF_INET6 && length >= static_cast<int>(sizeof(sockaddr_in6)))
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  return false;
}

}  // namespace

int error_from_errno(int value) {
  switch (value) {
    case EINTR:
      return WSAEINTR;
    case EBADF:
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    case EAGAIN:
    case EINPROGRESS:
      return WSAEWOULDBLOCK;
    case EDESTADDRREQ:
      return WSAEDESTADDRREQ;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTOTYPE:
      return WSAEPROTOTYPE;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
      return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
      return WSAEOPNOTSUPP;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ECONNABORTED:
      return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE:
      return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    default:
      return WSAEINVAL;
  }
}

SOCKET socket(int family, int type, int protocol) {
  const int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
  return s < 0 ? failed() : s;
}

int bind(SOCKET s, const sockaddr* address, int length) {
  if (length < 0) return WSASetLastError(WSAEFAULT), SOCKET_ERROR;
  return ::bind(s, address, static_cast<socklen_t>(length)) == 0 ? 0 : failed();
}

int getsockname(SOCKET s, sockaddr* address, int* length) {
  if (length == nullptr || *length < 0) return WSASetLastError(WSAEFAULT), SOCKET_ERROR;
  socklen_t size = static_cast<socklen_t>(*length);
  if (::getsockname(s, address, &size) != 0) return failed();
  *length = static_cast<int>(size);
  return 0;
}

int connect(SOCKET s, const sockaddr* address, int length) {
  if (length < 0) return WSASetLastError(WSAEFAULT), SOCKET_ERROR;
  if (is_unspecified(address, length)) return WSASetLastError(WSAEADDRNOTAVAIL), SOCKET_ERROR;
  int result;
  do {
    result = ::connect(s, address, static_cast<socklen_t>(length));
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : failed();
}

int sendto(SOCKET s, const char* data, int length, int flags, const sockaddr* to, int to_length) {
  if (length < 0 || to_length < 0) return WSASetLastError(WSAEFAULT), SOCKET_ERROR;
  ssize_t sent;
  const bool stream = is_stream(s);
  if (!stream && is_unspecified(to, to_length)) return WSASetLastError(WSAEADDRNOTAVAIL), SOCKET_ERROR;
  do {
    sent = stream || to == nullptr
               ? ::send(s, data, static_cast<std::size_t>(length), flags | MSG_NOSIGNAL)
               : ::sendto(s, data, static_cast<std::size_t>(length), flags | MSG_NOSIGNAL, to,
                          static_cast<socklen_t>(to_length));
  } while (sent < 0 && errno == EINTR);
  return sent < 0 ? failed() : static_cast<int>(sent);
}

int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* from_length) {
  if (length < 0 || (from != nullptr && (from_length == nullptr || *from_length < 0)))
    return WSASetLastError(WSAEFAULT), SOCKET_ERROR;
  const bool stream = is_stream(s);
  socklen_t size = from_length != nullptr ? static_cast<socklen_t>(*from_length) : 0;
  ssize_t got;
  do {
    // MSG_TRUNC makes a datagram socket report the datagram's whole length.
    got = ::recvfrom(s, buffer, static_cast<std::size_t>(length), flags | (stream ? 0 : MSG_TRUNC), from,
                     from != nullptr ? &size : nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return failed();
  if (from_length != nullptr && from != nullptr) *from_length = stream ? 0 : static_cast<int>(size);
  if (!stream && got > length) {
    WSASetLastError(WSAEMSGSIZE);
    return SOCKET_ERROR;
  }
  return static_cast<int>(got);
}

int select(int highest_plus_one, fd_set* read, fd_set* write, fd_set* except, const timeval* timeout) {
  timeval left{};
  timeval* wait = nullptr;
  if (timeout != nullptr) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return WSASetLastError(WSAEINVAL), SOCKET_ERROR;
    left = *timeout;
    wait = &left;
  }
  // Linux counts down `left` across an interrupted call, so the retry keeps the bound.
  fd_set r, w, e;
  for (;;) {
    if (read) r = *read;
    if (write) w = *write;
    if (except) e = *except;
    const int ready =
        ::select(highest_plus_one, read ? &r : nullptr, write ? &w : nullptr, except ? &e : nullptr, wait);
    if (ready >= 0) {
      if (read) *read = r;
      if (write) *write = w;
      if (except) *except = e;
      return ready;
    }
    if (errno != EINTR) return failed();
  }
}

int closesocket(SOCKET s) { return ::close(s) == 0 ? 0 : failed(); }

}  // namespace kvn::platform::winsock
