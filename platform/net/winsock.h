// Winsock: start-up counting, address texts and the Windows form of socket
// addresses. Addresses that cross these calls may carry the Windows family values
// (AF_INET 2, IPv6 23) or Linux's (IPv6 10); results carry the Windows ones.
// Differences from Windows: socket functions are Linux's own; WSAStartup accepts
// versions 1.0 to 2.2 and reports 2.2.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/base/win_types.h"

// The Windows value of the IPv6 address family.
constexpr USHORT WS_AF_INET6 = 23;

constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;
constexpr int WSA_NOT_ENOUGH_MEMORY = 8;
constexpr int WSA_INVALID_PARAMETER = 87;
constexpr int WSA_IO_PENDING = 997;
constexpr int WSA_E_CANCELLED = 10111;
constexpr int WSAECANCELLED = 10103;
constexpr int WSAETIMEDOUT = 10060;

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[257];
  char szSystemStatus[129];
};
using LPWSADATA = WSADATA*;

constexpr WORD MAKEWORD(BYTE low, BYTE high) { return static_cast<WORD>(low | (high << 8)); }

// Counts a start-up; 0 or a Winsock error (WSAVERNOTSUPPORTED, WSAEFAULT).
int WSAStartup(WORD version_requested, LPWSADATA data);
// Drops a start-up; SOCKET_ERROR (-1) with WSANOTINITIALISED when none is left.
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);

// The text of an IPv4 or IPv6 socket address: "a.b.c.d[:port]" or "[v6%scope]:port"
// (no brackets without a port). `length` is in WCHARs and includes the terminator;
// too small gives WSAEFAULT with the needed length.
int WSAAddressToStringW(sockaddr* address, DWORD address_length, void* protocol_info, LPWSTR text,
                        LPDWORD length);

namespace kvn::platform {

// Start-ups not yet cleaned up in this process.
int winsock_startup_count();

}  // namespace kvn::platform
