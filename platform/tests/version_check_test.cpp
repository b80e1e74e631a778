/*
 * Asks VerifyVersionInfoW whether the machine meets a version, using a condition mask built field
 * by field, and pins the answers for Windows 10.0 build 19045 without a service pack.
 */
#include "platform/system/version_check.h"

#include <gtest/gtest.h>

#include "platform/base/errors.h"

namespace {

BOOL at_least(DWORD major, DWORD minor, WORD service_pack) {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  info.dwMajorVersion = major;
  info.dwMinorVersion = minor;
  info.wServicePackMajor = service_pack;
  ULONGLONG mask = 0;
  // Each call adds one field's condition to the mask it is given, so the result is fed to the next
  // call. The machine's value is the left operand: machine >= info.
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask);
}

TEST(VersionCheck, TheMachineIsWindows10AndComparesMajorMinorAndServicePackAsOneNumber) {
  struct Case {
    DWORD major, minor;
    WORD service_pack;
    bool expected;
  };
  // 6.3 with service pack 5 passes because major 10 > 6 decides at once; testing each field alone
  // would fail on service pack 0 >= 5.
  const Case cases[] = {
      {10, 0, 0, true}, {6, 2, 0, true}, {6, 3, 5, true}, {5, 1, 3, true},
      {10, 1, 0, false}, {11, 0, 0, false}, {10, 0, 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(at_least(c.major, c.minor, c.service_pack) != FALSE, c.expected) << c.major << "." << c.minor;
    if (!c.expected) { EXPECT_EQ(GetLastError(), ERROR_OLD_WIN_VERSION); }
  }
}

TEST(VersionCheck, SingleFieldsAndMissingConditions) {
  OSVERSIONINFOEXW info{};
  info.dwBuildNumber = 19045;
  EXPECT_TRUE(VerifyVersionInfoW(&info, VER_BUILDNUMBER, VerSetConditionMask(0, VER_BUILDNUMBER, VER_EQUAL)));
  info.dwBuildNumber = 22000;
  EXPECT_TRUE(VerifyVersionInfoW(&info, VER_BUILDNUMBER, VerSetConditionMask(0, VER_BUILDNUMBER, VER_LESS)));
  // A field named in the type mask but given no condition is an argument error, not a mismatch.
  EXPECT_FALSE(VerifyVersionInfoW(&info, VER_BUILDNUMBER, 0));
  EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
  info.dwMajorVersion = 10;
  EXPECT_TRUE(VerifyVersionInfoW(&info, VER_MAJORVERSION, VerSetConditionMask(0, VER_MAJORVERSION, VER_EQUAL)));
  EXPECT_FALSE(VerifyVersionInfoW(&info, VER_MAJORVERSION, VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER)));
}

}  // namespace
