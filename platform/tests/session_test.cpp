#include "platform/pipes/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/base/errors.h"
#include "platform/pipes/wts.h"
#include "testing/child_process.h"

namespace kvn::platform {
namespace {

KVN_TEST_CHILD(session_sleeper) {
  ::kvn::testing::child_say("up");
  ::kvn::testing::child_hear();
  return 0;
}

::kvn::testing::child_process start_in_session(const char* session) {
  setenv("KVN_SESSION_ID", session, 1);
  auto child = ::kvn::testing::child_process::start("session_sleeper");
  unsetenv("KVN_SESSION_ID");
  child.read_line();
  return child;
}

TEST(Session, ProcessSessionComesFromItsStartEnvironment) {
  auto child = start_in_session("3");
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(child.pid()), &session));
  EXPECT_EQ(session, 3u);
  // The own process keeps the session it started with, whatever the environment says now.
  DWORD own_before = 0;
  ASSERT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(getpid()), &own_before));
  setenv("KVN_SESSION_ID", "77", 1);
  DWORD own_after = 0;
  ProcessIdToSessionId(static_cast<DWORD>(getpid()), &own_after);
  unsetenv("KVN_SESSION_ID");
  EXPECT_EQ(own_before, own_after);
  child.write_line("bye");
  child.wait();
  EXPECT_FALSE(ProcessIdToSessionId(static_cast<DWORD>(child.pid()), &session));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Session, EnumerationListsTheMachineSessions) {
  auto in3 = start_in_session("3");
  auto in123 = start_in_session("123");
  PWTS_SESSION_INFOW info = nullptr;
  DWORD count = 0;
  ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count));
  std::vector<DWORD> ids;
  for (DWORD i = 0; i < count; ++i) ids.push_back(info[i].SessionId);
  WTSFreeMemory(info);
  for (DWORD wanted : {0u, 3u, 123u})
    EXPECT_NE(std::find(ids.begin(), ids.end(), wanted), ids.end()) << "session " << wanted;
  EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 2, &info, &count));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  setenv("KVN_CONSOLE_SESSION_ID", "123", 1);
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 123u);
  unsetenv("KVN_CONSOLE_SESSION_ID");
  DWORD own = 0;
  ProcessIdToSessionId(static_cast<DWORD>(getpid()), &own);
  // Without the override: the lowest user session of the machine.
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), own != 0 ? std::min(own, 3u) : 3u);
  for (auto* child : {&in3, &in123}) {
    child->write_line("bye");
    child->wait();
  }
}

}  // namespace
}  // namespace kvn::platform
