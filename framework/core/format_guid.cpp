/*
 * Prints the fields as zero-padded hex groups, so a Data1 of 0x1A comes out as 0000001a.
 */
#include "framework/core/format_guid.h"

#include <fmt/xchar.h>

namespace kvn {

std::wstring format_guid(const GUID& guid) {
  const auto* d = guid.Data4;
  return fmt::format(L"{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", guid.Data1, guid.Data2,
                     guid.Data3, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
}

}  // namespace kvn
