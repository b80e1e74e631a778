#include "platform/net/winsock.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/utf16.h"

namespace {

std::atomic<int> g_startups{0};

}  // namespace

int WSAStartup(WORD version, LPWSADATA data) {
  if (data == nullptr) return WSAEFAULT;
  const BYTE major = static_cast<BYTE>(version & 0xFF);
  const BYTE minor = static_cast<BYTE>(version >> 8);
  std::memset(data, 0, sizeof(*data));
  data->wHighVersion = MAKEWORD(2, 2);
  if (major < 1) {
    data->wVersion = MAKEWORD(2, 2);
    return WSAVERNOTSUPPORTED;
  }
  data->wVersion = major >= 2 ? MAKEWORD(2, minor > 2 || major > 2 ? 2 : minor) : version;
  std::strcpy(data->szDescription, "WinSock 2.0");
  std::strcpy(data->szSystemStatus, "Running");
  g_startups.fetch_add(1);
  return 0;
}

int WSACleanup() {
  int current = g_startups.load();
  while (current > 0 && !g_startups.compare_exchange_weak(current, current - 1)) {
  }
  if (current <= 0) {
    WSASetLastError(WSANOTINITIALISED);
    return -1;
  }
  return 0;
}

int WSAGetLastError() { return static_cast<int>(GetLastError()); }
void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

int WSAAddressToStringW(sockaddr* address, DWORD address_length, void*, LPWSTR text, LPDWORD length) {
  if (address == nullptr || length == nullptr) {
    WSASetLastError(WSAEFAULT);
    return -1;
  }
  std::string out;
  char buffer[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    if (address_length < sizeof(sockaddr_in)) {
      WSASetLastError(WSAEFAULT);
      return -1;
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, buffer, sizeof(buffer));
    out = buffer;
    if (v4->sin_port != 0) out += ":" + std::to_string(ntohs(v4->sin_port));
  } else if (address->sa_family == WS_AF_INET6 || address->sa_family == AF_INET6) {
    if (address_length < sizeof(sockaddr_in6)) {
      WSASetLastError(WSAEFAULT);
      return -1;
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &v6->sin6_addr, buffer, sizeof(buffer));
    out = buffer;
    if (v6->sin6_scope_id != 0) out += "%" + std::to_string(v6->sin6_scope_id);
    if (v6->sin6_port != 0) out = "[" + out + "]:" + std::to_string(ntohs(v6->sin6_port));
  } else {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  const std::wstring wide = kvn::platform::from_utf8(out);
  const DWORD need = static_cast<DWORD>(wide.size() + 1);
  if (text == nullptr || *length < need) {
    *length = need;
    WSASetLastError(WSAEFAULT);
    return -1;
  }
  std::memcpy(text, wide.c_str(), need * sizeof(WCHAR));
  *length = need;
  return 0;
}

namespace kvn::platform {

int winsock_startup_count() { return g_startups.load(); }

}  // namespace kvn::platform
