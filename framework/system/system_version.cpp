/*
 * Answers a minimum-version question by letting Windows compare the wanted version with the
 * running one.
 */
#include "framework/system/system_version.h"

#include "platform/system/version_check.h"

namespace kvn::systools {

bool is_windows_version_or_greater(std::uint16_t major, std::uint16_t minor) {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  info.dwMajorVersion = major;
  info.dwMinorVersion = minor;
  info.wServicePackMajor = 0;
  ULONGLONG mask = 0;
  // The parts are compared in order of weight, so 10.0 satisfies a request for 6.2 although its
  // minor number is smaller.
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
}

}  // namespace kvn::systools
