// Whether this host lets the process open ICMP sockets of a family; where it does
// not, the tests check the documented failure (ERROR_ACCESS_DENIED) instead.
#pragma once

#include "platform/base/errors.h"
#include "platform/net/icmp.h"

namespace kvn::net_diag::testing {

// 0 when an ICMP handle of the family can be opened, else the error.
inline DWORD icmp_open_error(bool v6) {
  HANDLE handle = v6 ? Icmp6CreateFile() : IcmpCreateFile();
  if (handle == INVALID_HANDLE_VALUE) return GetLastError();
  IcmpCloseHandle(handle);
  return 0;
}

}  // namespace kvn::net_diag::testing
