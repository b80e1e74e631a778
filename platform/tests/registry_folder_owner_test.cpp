// The registry of a machine folder that belongs to another user, used by root: a link
// the owner put at registry/ is not followed, and the files root makes there stay
// usable by the owner.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "platform/registry/registry.h"
#include "platform/tests/registry_test_support.h"
#include "testing/child_process.h"

namespace kvn::platform {
namespace {

namespace fs = std::filesystem;
using kvn::testing::child_hear;
using kvn::testing::child_process;
using kvn::testing::child_say;
using testing::create;
using testing::get_dword;
using testing::scoped_key;
using testing::set_dword;

constexpr uid_t owner_account = 65534;

HKEY hive_named(const std::string& name) { return name == "HKLM" ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// Sets the DWORD value argv[3] of the key argv[2] below the hive argv[1] ("HKLM" or
// "HKCU") to argv[4] and says the status; then, with argv[5] "hold", keeps the registry
// open until the parent says a line.
KVN_TEST_CHILD(registry_set) {
  if (argc < 5) return 2;
  LONG status = 0;
  {
    scoped_key key;
    status = create(hive_named(argv[1]), from_utf8(argv[2]), key);
    if (status == 0) status = set_dword(key.get(), from_utf8(argv[3]), static_cast<DWORD>(std::stoul(argv[4])));
  }
  child_say(std::to_string(status));
  if (argc > 5 && std::string(argv[5]) == "hold") child_hear();
  return 0;
}

// Reads the DWORD value argv[2] of HKLM\argv[1] and sets HKCU\Software\argv[3] = 1:
// says "read <status> <value> set <status>".
KVN_TEST_CHILD(registry_read_and_set) {
  if (argc < 4) return 2;
  LONG read = 0;
  DWORD value = 0;
  {
    scoped_key key;
    read = RegOpenKeyExW(HKEY_LOCAL_MACHINE, from_utf8(argv[1]).c_str(), 0, KEY_READ, key.out());
    if (read == 0) value = get_dword(key.get(), from_utf8(argv[2]), &read);
  }
  LONG set = 0;
  {
    scoped_key key;
    set = create(HKEY_CURRENT_USER, L"Software\\" + from_utf8(argv[3]), key);
    if (set == 0) set = set_dword(key.get(), L"v", 1);
  }
  child_say("read " + std::to_string(read) + " " + std::to_string(value) + " set " + std::to_string(set));
  return 0;
}

// Skips unless this process is root and the machine folder can be reached by another
// user; then gives the whole machine folder to the owner account, as a user's own
// machine folder is.
class RegistryFolderOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "using a machine folder of another uid needs root";
    for (std::string dir = root_.substr(0, root_.rfind('/')); !dir.empty(); dir = dir.substr(0, dir.rfind('/'))) {
      struct stat st{};
      if (::stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
        GTEST_SKIP() << dir << " can't be passed by other users";
    }
    ASSERT_EQ(::lchown(root_.c_str(), owner_account, owner_account), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root_))
      ASSERT_EQ(::lchown(entry.path().c_str(), owner_account, owner_account), 0) << entry.path();
  }

  const std::string root_ = machine::current().root();
  const std::string registry_ = root_ + "/registry";
  const child_process::other_user owner_{owner_account, owner_account, {}};
};

// Through the link root would make its files where the link leads: no process follows it,
// the owner's own refuse it too.
TEST_F(RegistryFolderOwner, ALinkAtTheRegistryFolderIsNotFollowed) {
  struct link_case {
    const char* what;
    bool as_owner;
    uid_t target_owner;
  };
  const link_case cases[] = {
      {"root, the link leading to a root-only folder", false, 0},
      {"the owner, the link leading to a folder of its own", true, owner_account},
  };
  int round = 0;
  for (const link_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = root_ + "/linked-" + std::to_string(round);
    ASSERT_TRUE(fs::create_directory(target));
    ASSERT_EQ(::chown(target.c_str(), c.target_owner, c.target_owner), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
    fs::remove_all(registry_);
    ASSERT_EQ(::symlink(target.c_str(), registry_.c_str()), 0);
    ASSERT_EQ(::lchown(registry_.c_str(), owner_account, owner_account), 0);

    const std::vector<std::string> args = {c.as_owner ? "HKCU" : "HKLM", c.as_owner ? "Software\\X" : "SOFTWARE\\X",
                                           "v", std::to_string(++round)};
    auto child = c.as_owner ? child_process::start_as(&owner_, "registry_set", args)
                            : child_process::start("registry_set", args);
    EXPECT_EQ(child.read_line(std::chrono::seconds(60)).value_or("none"), std::to_string(ERROR_ACCESS_DENIED));
    EXPECT_EQ(child.wait_for(std::chrono::seconds(60)).value_or(-1), 0);

    struct stat st{};
    ASSERT_EQ(::lstat(registry_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(fs::is_empty(target)) << fs::begin(fs::directory_iterator(target))->path();
  }
}

TEST_F(RegistryFolderOwner, RegistryFilesRootMakesInAUsersMachineBelongToTheOwner) {
  // The registry folder as the owner's own layout has it, without any store file yet.
  fs::remove_all(registry_);
  ASSERT_TRUE(fs::create_directory(registry_));
  ASSERT_EQ(::chown(registry_.c_str(), owner_account, owner_account), 0);

  auto by_root = child_process::start("registry_set", {"HKLM", "SOFTWARE\\RootMade", "v", "7", "hold"});
  ASSERT_EQ(by_root.read_line(std::chrono::seconds(60)).value_or("none"), "0");
  // While root's store is open: its database, its log and SQLite's shared memory among them.
  std::vector<std::string> made;
  for (const auto& entry : fs::directory_iterator(registry_)) {
    made.push_back(entry.path().filename());
    struct stat st{};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner_account) << entry.path();
    EXPECT_EQ(st.st_gid, owner_account) << entry.path();
  }
  for (const char* name : {"store.db", "store.db-wal", "store.db-shm", "store.sync", "store.changed"})
    EXPECT_NE(std::find(made.begin(), made.end(), name), made.end()) << name;
  by_root.write_line("done");
  EXPECT_EQ(by_root.wait_for(std::chrono::seconds(60)).value_or(-1), 0);

  auto by_owner = child_process::start_as(&owner_, "registry_read_and_set", {"SOFTWARE\\RootMade", "v", "OwnerMade"});
  EXPECT_EQ(by_owner.read_line(std::chrono::seconds(60)).value_or("none"), "read 0 7 set 0");
  EXPECT_EQ(by_owner.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
}

}  // namespace
}  // namespace kvn::platform
