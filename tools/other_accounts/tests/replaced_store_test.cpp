// The registry's store.db is another account's file (the same content), as an earlier
// build left it where every account of an opened machine replaced the store's files. Once
// the owner closed the machine, the first use of the owner (or of root for the owner)
// makes store.db the owner's again, with every value, and what is written from then on
// never reaches the other account's file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/base/machine.h"
#include "testing/other_users.h"
#include "tools/other_accounts/tests/accounts.h"
#include "tools/other_accounts/tests/opened_machine.h"

namespace kvn {
namespace {

using namespace other_accounts;

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text as UTF-16LE, as the store may keep it.
std::string utf16(const std::string& text) {
  std::string out;
  for (char c : text) out += std::string{c, '\0'};
  return out;
}

bool holds(const std::string& bytes, const std::string& text) {
  return bytes.find(text) != std::string::npos || bytes.find(utf16(text)) != std::string::npos;
}

// The account whose program first uses the closed machine: the owner, or root.
class ReplacedStore : public ::testing::TestWithParam<uid_t>, public runs_as_accounts {
 protected:
  void SetUp() override {
    if (const std::string why_not = testing::why_other_accounts_cannot_run(); !why_not.empty()) GTEST_SKIP() << why_not;
    make_opened_machine_used_by_owner(folder_);
  }
};

TEST_P(ReplacedStore, TheOwnersFirstUseOfTheClosedMachineTakesStoreDbBack) {
  const uid_t other = kOthers[0].uid;
  const std::string links = platform::machine::current().root() + "/links";
  ASSERT_EQ(::mkdir(links.c_str(), 0700), 0);
  ASSERT_EQ(::chown(links.c_str(), other, other), 0);
  // Its own copy, open to every account (as the store's files of an opened machine are),
  // linked from its folder, put in place of store.db by root as the earlier build left it.
  const std::string db = folder_ + "/registry/store.db";
  std::filesystem::copy_file(db, db + ".others");
  ASSERT_EQ(::chown((db + ".others").c_str(), other, other), 0);
  ASSERT_EQ(::chmod((db + ".others").c_str(), 0666), 0);
  ASSERT_EQ(::link((db + ".others").c_str(), (links + "/store.db").c_str()), 0);
  ASSERT_EQ(::rename((db + ".others").c_str(), db.c_str()), 0);
  struct stat st{};
  ASSERT_EQ(::lstat(db.c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, other);

  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  EXPECT_EQ(regtool(GetParam(), {"set", "HKLM\\SOFTWARE\\Owner", "Closed", "REG_SZ", "written-once-closed"}), "0 ");
  ASSERT_EQ(::lstat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOwner);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(regtool(kOwner, {"set", "HKLM\\SOFTWARE\\Owner", "Later", "REG_SZ", "written-later"}), "0 ");
  EXPECT_EQ(regtool(kOwner, {"query", "HKLM\\SOFTWARE\\Owner"}),
            "0 HKEY_LOCAL_MACHINE\\SOFTWARE\\Owner\n    Account    REG_SZ    owner\n"
            "    Closed    REG_SZ    written-once-closed\n    Later    REG_SZ    written-later\n");
  // The values are in the owner's files, none of them in the other account's.
  const std::string owners = bytes_of(db) + bytes_of(db + "-wal");
  const std::string others = bytes_of(links + "/store.db");
  for (const char* value : {"written-once-closed", "written-later"}) {
    EXPECT_TRUE(holds(owners, value)) << value;
    EXPECT_FALSE(holds(others, value)) << value;
  }
}

INSTANTIATE_TEST_SUITE_P(FirstUser, ReplacedStore, ::testing::Values(kOwner, uid_t{0}),
                         [](const auto& info) { return info.param == kOwner ? "Owner" : "Root"; });

}  // namespace
}  // namespace kvn
