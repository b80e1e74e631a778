// Temporary: the platform functions that are still to come, as local stand-ins.
#pragma once

#include <cstdlib>
#include <random>

#include "platform/base/win_types.h"

namespace kvn::crashguard::detail {
struct UUID {
  std::uint32_t Data1;
  std::uint16_t Data2, Data3;
  std::uint8_t Data4[8];
};
inline long UuidCreate(UUID* uuid) {
  std::random_device device;
  uuid->Data1 = device();
  return 0;
}
inline int _onexit(int (*handler)()) {
  static int (*stored)() = nullptr;
  stored = handler;
  return std::atexit([] { stored(); });
}
inline int SHCreateDirectoryExW(void*, const wchar_t*, void*) { return 0; }
constexpr int SM_SHUTTINGDOWN = 0x2000;
inline int GetSystemMetrics(int) { return 0; }
}  // namespace kvn::crashguard::detail
namespace kvn::crashguard::detail {
inline NTSTATUS NtSystemDebugControl(ULONG, PVOID, ULONG, PVOID, ULONG, PULONG) {
  return static_cast<NTSTATUS>(0xC0000022u);
}
}  // namespace kvn::crashguard::detail
