// Name resolution: GetAddrInfoExW over c-ares, synchronous, or asynchronous with a
// time-out, a completion routine (or the OVERLAPPED's event) and cancellation.
// Differences from Windows: WSAStartup is not required; only the DNS name space
// (NS_ALL, NS_DNS) and no provider; "localhost" and names under ".localhost" resolve
// to ::1 and 127.0.0.1 without a query; results carry Windows family values (2, 23);
// hint flags other than AI_CANONNAME and AI_NUMERICHOST are ignored; the time-out of
// a synchronous call is ignored.
#pragma once

#include <sys/time.h>

#include <string>

#include "platform/base/win_types.h"
#include "platform/net/winsock.h"

constexpr DWORD NS_ALL = 0;
constexpr DWORD NS_DNS = 12;

constexpr int AI_PASSIVE_FLAG = 0x01;
constexpr int AI_CANONNAME_FLAG = 0x02;
constexpr int AI_NUMERICHOST_FLAG = 0x04;

struct ADDRINFOEXW {
  int ai_flags;
  int ai_family;
  int ai_socktype;
  int ai_protocol;
  std::size_t ai_addrlen;
  PWSTR ai_canonname;
  sockaddr* ai_addr;
  void* ai_blob;
  std::size_t ai_bufferlength;
  GUID* ai_provider;
  ADDRINFOEXW* ai_next;
};
using PADDRINFOEXW = ADDRINFOEXW*;
static_assert(sizeof(ADDRINFOEXW) == 72);

using LPWSAOVERLAPPED = OVERLAPPED*;
using LPLOOKUPSERVICE_COMPLETION_ROUTINE = void (*)(DWORD error, DWORD bytes, LPWSAOVERLAPPED overlapped);

// 0 (synchronous success), WSA_IO_PENDING (the completion reports the result later),
// or a Winsock error (WSAHOST_NOT_FOUND, WSANO_DATA, WSATRY_AGAIN, WSAEINVAL, ...),
// also set as the last error. An asynchronous call that times out completes with
// WSAETIMEDOUT, a cancelled one with WSA_E_CANCELLED.
int GetAddrInfoExW(PCWSTR name, PCWSTR service_name, DWORD name_space, GUID* provider, const ADDRINFOEXW* hints,
                   PADDRINFOEXW* result, timeval* timeout, LPWSAOVERLAPPED overlapped,
                   LPLOOKUPSERVICE_COMPLETION_ROUTINE completion, LPHANDLE cancel_handle);
// Cancels a pending asynchronous call: 0, or WSA_INVALID_HANDLE (6) when it is unknown
// or already complete.
int GetAddrInfoExCancel(LPHANDLE cancel_handle);
// The result of an asynchronous call: WSA_IO_PENDING (997) while it runs.
int GetAddrInfoExOverlappedResult(LPWSAOVERLAPPED overlapped);
void FreeAddrInfoExW(PADDRINFOEXW result);

namespace kvn::platform {

// Tests: the DNS servers to ask instead of the host's ("127.0.0.1:5353,..."); empty
// returns to the host's configuration.
void set_resolver_servers_for_testing(const std::string& servers);

}  // namespace kvn::platform
