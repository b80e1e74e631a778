#include "platform/system/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

RPC_STATUS UuidCreate(UUID* uuid) {
  if (uuid == nullptr) return RPC_S_INVALID_ARG;
  unsigned char bytes[16];
  std::size_t done = 0;
  while (done < sizeof bytes) {
    const ssize_t n = getrandom(bytes + done, sizeof bytes - done, 0);
    if (n > 0) done += static_cast<std::size_t>(n);
    else if (errno != EINTR) return RPC_S_INVALID_ARG;
  }
  std::memcpy(uuid, bytes, sizeof bytes);
  uuid->Data3 = static_cast<WORD>((uuid->Data3 & 0x0FFF) | 0x4000);  // version 4
  uuid->Data4[0] = static_cast<BYTE>((uuid->Data4[0] & 0x3F) | 0x80);  // the RFC 4122 variant
  return RPC_S_OK;
}
