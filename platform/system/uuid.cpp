/*
 * Makes, compares, prints and parses 128-bit identifiers. CoCreateGuid wraps UuidCreate and turns
 * its status into an HRESULT. The text UuidToStringW writes has the layout UuidFromStringW
 * accepts, so a value survives the round trip. The caller owns that text and hands it back to
 * RpcStringFreeW. No state is kept between calls.
 */
#include "platform/system/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

RPC_STATUS UuidCreate(UUID* uuid) {
  if (uuid == nullptr) return RPC_S_INVALID_ARG;
  unsigned char bytes[16];
  std::size_t done = 0;
  // getrandom may be interrupted by a signal or give fewer bytes than asked, so the loop goes on
  // from `done`; the caller's UUID is written only once all 16 bytes are there.
  while (done < sizeof bytes) {
    const ssize_t n = getrandom(bytes + done, sizeof bytes - done, 0);
    if (n > 0) done += static_cast<std::size_t>(n);
    else if (errno != EINTR) return RPC_S_INVALID_ARG;
  }
  std::memcpy(uuid, bytes, sizeof bytes);
  // Only the top four bits are replaced: a random 0xABCD becomes 0x4BCD.
  uuid->Data3 = static_cast<WORD>((uuid->Data3 & 0x0FFF) | 0x4000);  // version 4
  uuid->Data4[0] = static_cast<BYTE>((uuid->Data4[0] & 0x3F) | 0x80);  // the RFC 4122 variant
  return RPC_S_OK;
}

HRESULT CoCreateGuid(GUID* guid) {
  if (guid == nullptr) return static_cast<HRESULT>(0x80070057u);  // E_INVALIDARG
  return UuidCreate(guid) == RPC_S_OK ? S_OK : E_FAIL;
}

RPC_STATUS UuidCreateNil(UUID* nil_uuid) {
  if (nil_uuid == nullptr) return RPC_S_INVALID_ARG;
  *nil_uuid = UUID{};
  return RPC_S_OK;
}

int UuidIsNil(UUID* uuid, RPC_STATUS* status) {
  if (status != nullptr) *status = RPC_S_OK;
  return uuid == nullptr || *uuid == UUID{};
}

int UuidEqual(UUID* a, UUID* b, RPC_STATUS* status) {
  if (status != nullptr) *status = RPC_S_OK;
  const UUID nil{};
  return (a ? *a : nil) == (b ? *b : nil);
}

RPC_STATUS UuidToStringW(const UUID* uuid, RPC_WSTR* string_uuid) {
  if (string_uuid == nullptr) return RPC_S_INVALID_ARG;
  const UUID value = uuid ? *uuid : UUID{};
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", value.Data1, value.Data2,
                value.Data3, value.Data4[0], value.Data4[1], value.Data4[2], value.Data4[3], value.Data4[4],
                value.Data4[5], value.Data4[6], value.Data4[7]);
  // 32 digits, 4 dashes and the terminator make 37 characters; the loop below copies the
  // terminator too.
  auto* out = static_cast<WCHAR*>(std::malloc(sizeof text * sizeof(WCHAR)));
  if (out == nullptr) return 14;  // RPC_S_OUT_OF_MEMORY
  for (std::size_t i = 0; i < sizeof text; ++i) out[i] = static_cast<WCHAR>(text[i]);
  *string_uuid = out;
  return RPC_S_OK;
}

RPC_STATUS UuidFromStringW(RPC_WSTR string_uuid, UUID* uuid) {
  if (uuid == nullptr) return RPC_S_INVALID_ARG;
  if (string_uuid == nullptr || string_uuid[0] == L'\0') {
    *uuid = UUID{};
    return RPC_S_OK;
  }
  std::uint8_t bytes[16];
  std::size_t n = 0;
  std::size_t i = 0;
  for (; string_uuid[i] != L'\0'; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (string_uuid[i] != L'-') return RPC_S_INVALID_STRING_UUID;
      continue;
    }
    // Without this bound a 33rd digit would be written to bytes[16], past the array.
    if (i >= 36) return RPC_S_INVALID_STRING_UUID;
    const wchar_t c = string_uuid[i];
    int digit = c >= L'0' && c <= L'9' ? c - L'0' : c >= L'a' && c <= L'f' ? c - L'a' + 10
                : c >= L'A' && c <= L'F' ? c - L'A' + 10 : -1;
    if (digit < 0) return RPC_S_INVALID_STRING_UUID;
    // The first digit of a pair is the high half: "4b" stores 0x40, then 0x4B.
    if (n % 2 == 0) bytes[n / 2] = static_cast<std::uint8_t>(digit << 4);
    else bytes[n / 2] = static_cast<std::uint8_t>(bytes[n / 2] | digit);
    ++n;
  }
  if (i != 36 || n != 32) return RPC_S_INVALID_STRING_UUID;
  UUID value{};
  // Shifts make the first digits the most significant on any host: "12345678" gives 0x12345678.
  // Data4 is single bytes, so it is copied in text order.
  value.Data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
                bytes[3];
  value.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  value.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(value.Data4, bytes + 8, 8);
  *uuid = value;
  return RPC_S_OK;
}

RPC_STATUS RpcStringFreeW(RPC_WSTR* string) {
  if (string == nullptr) return RPC_S_INVALID_ARG;
  // Pairs with the malloc in UuidToStringW; free accepts a null *string.
  std::free(*string);
  *string = nullptr;
  return RPC_S_OK;
}
