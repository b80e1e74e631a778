#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/sync/mutex.h"
#include "testing/child_process.h"
#include "testing/other_users.h"

namespace kvn::platform {
namespace {

constexpr uid_t kOtherAccount = 65534;

// Creates the mutex named argv[1] as another account and holds it until told to end.
KVN_TEST_CHILD(other_account_mutex) {
  if (setresgid(kOtherAccount, kOtherAccount, kOtherAccount) != 0 ||
      setresuid(kOtherAccount, kOtherAccount, kOtherAccount) != 0)
    return 3;
  const std::wstring name(argv[1], argv[1] + std::string(argv[1]).size());
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  ::kvn::testing::child_say(mutex != nullptr ? "created" : "failed " + std::to_string(GetLastError()));
  ::kvn::testing::child_hear();
  return 0;
}

TEST(NamedObjectOwner, AnotherAccountsObjectIsNotOpened) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
  if (const std::string closed = kvn::testing::folder_above_closed_to_others(machine::current().root());
      !closed.empty())
    GTEST_SKIP() << closed << " can't be passed by other users";
  const ::kvn::testing::link_targets_kept links(machine::current().root());
  // Let the other account use this (temporary) machine.
  HANDLE own = CreateMutexW(nullptr, FALSE, L"Global\\OwnedHere");  // creates the namespace lock file
  ::kvn::testing::open_machine_to_other_users(machine::current().root());

  auto child = ::kvn::testing::child_process::start("other_account_mutex", {"Global\\Squatted"});
  ASSERT_EQ(child.read_line(), "created");
  SetLastError(0);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, L"Global\\Squatted"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  child.write_line("done");
  EXPECT_EQ(child.wait(), 0);
  CloseHandle(own);
}

}  // namespace
}  // namespace kvn::platform
