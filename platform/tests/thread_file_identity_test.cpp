// A thread taking another user's file-system identity: the kernel checks that user's
// uid, gid and supplementary groups, new files belong to it, the other threads keep
// the process's identity, and the end of the scope gives the thread its own back.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/base/machine_fit.h"
#include "platform/base/path_mapper.h"
#include "platform/files/files.h"
#include "platform/security/thread_file_identity.h"
#include "testing/other_users.h"

namespace kvn::platform {
namespace {

constexpr std::uint32_t other_user = 65534;
constexpr std::uint32_t shared_group = 54321;

std::string host_of(const std::wstring& path) {
  mapped_path mapped;
  EXPECT_EQ(path_mapper::current().map(path, mapped), 0u);
  return mapped.host;
}

std::vector<gid_t> own_groups() {
  std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)));
  groups.resize(static_cast<std::size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
  return groups;
}

TEST(ThreadFileIdentity, TheKernelChecksTheTakenUserAndGroupsOnThisThreadAloneUntilTheScopeEnds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take another user's identity";
  if (const std::string closed = kvn::testing::folder_above_closed_to_others(machine::current().root());
      !closed.empty())
    GTEST_SKIP() << closed << " can't be passed by other users";
  // A folder the group may write and one only root may; made (and the machine's gate
  // files opened) as root first.
  ASSERT_TRUE(CreateDirectoryW(L"C:\\GroupShared", nullptr));
  ASSERT_TRUE(CreateDirectoryW(L"C:\\RootOnly", nullptr));
  HANDLE scratch = CreateFileW(L"C:\\RootOnly\\scratch", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(scratch, INVALID_HANDLE_VALUE);
  CloseHandle(scratch);
  const std::string shared = host_of(L"C:\\GroupShared");
  ASSERT_EQ(chown(shared.c_str(), 0, shared_group), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0770), 0);
  ASSERT_EQ(chmod(host_of(L"C:\\RootOnly").c_str(), 0700), 0);
  // The other user reaches the drive (the test's machine folder is the root's own).
  ASSERT_EQ(chmod(machine::current().root().c_str(), 0755), 0);
  // The folder's new mode fitted first (a 0755 folder admits no other account: its drive
  // stays 0700), as the machine's watch would within a second, so that its fit can't set
  // the drive opened below back under the checks (a fit waits for one under way).
  fit_machine(machine::current());
  ASSERT_EQ(chmod(host_of(L"C:\\").c_str(), 0755), 0);
  const auto groups_before = own_groups();
  // A thread started before: it keeps the process's identity while this one has another
  // (a thread started meanwhile would inherit the other one, as the kernel copies it).
  std::promise<void> taken;
  std::promise<bool> seen;
  std::thread other([&] {
    taken.get_future().wait();
    seen.set_value(setfsuid(static_cast<uid_t>(-1)) == 0 && own_groups() == groups_before);
  });

  {
    thread_file_identity member(file_identity{other_user, other_user, {shared_group}});
    ASSERT_TRUE(member.taken());
    EXPECT_EQ(check_folder_writable(L"C:\\GroupShared"), 0u);
    EXPECT_EQ(check_folder_writable(L"C:\\RootOnly"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(check_folder_writable(L"C:\\Absent"), ERROR_PATH_NOT_FOUND);
    HANDLE made = CreateFileW(L"C:\\GroupShared\\made", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    EXPECT_NE(made, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    if (made != INVALID_HANDLE_VALUE) CloseHandle(made);
    EXPECT_EQ(CreateFileW(L"C:\\RootOnly\\refused", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
              INVALID_HANDLE_VALUE);
    taken.set_value();
    EXPECT_TRUE(seen.get_future().get());
    other.join();
  }
  {
    thread_file_identity stranger(file_identity{other_user, other_user, {}});
    ASSERT_TRUE(stranger.taken());
    EXPECT_EQ(check_folder_writable(L"C:\\GroupShared"), ERROR_ACCESS_DENIED);
  }

  EXPECT_EQ(setfsuid(static_cast<uid_t>(-1)), 0);
  EXPECT_EQ(setfsgid(static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(own_groups(), groups_before);
  struct stat st {};
  ASSERT_EQ(stat(host_of(L"C:\\GroupShared\\made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, other_user);
  EXPECT_EQ(check_folder_writable(L"C:\\RootOnly"), 0u);
}

}  // namespace
}  // namespace kvn::platform
