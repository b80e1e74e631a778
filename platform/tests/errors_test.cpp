/*
 * Checks that a last-error value set on one thread is neither seen nor changed by another, and
 * that errno values translate to the expected Win32 codes.
 */
#include "platform/base/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace kvn::platform {
namespace {

TEST(Errors, LastErrorIsPerThread) {
  SetLastError(87);
  std::thread([] {
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError(5);
  }).join();
  EXPECT_EQ(GetLastError(), 87u);
}

TEST(Errors, ErrnoMapping) {
  struct Case {
    int e;
    // Of the rows below, ENOENT is tried both ways: 2 without this flag, 3 with it.
    bool for_path;
    DWORD expected;
  };
  const Case cases[] = {
      {ENOENT, false, 2}, {ENOENT, true, 3}, {EACCES, false, 5}, {EPERM, false, 5}, {EEXIST, false, 183},
      {ENOSPC, false, 112}, {EINVAL, false, 87}, {ENAMETOOLONG, false, 206}, {ENOTDIR, false, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win32_error_from_errno(c.e, c.for_path), c.expected) << "errno " << c.e;
  }
}

}  // namespace
}  // namespace kvn::platform
