// Who may use a machine: the one rule from the machine folder's mode and access ACL and
// an account's uid and groups, judged on a folder of the test's own with accounts given
// as data (no second account needed), as the kernel judges write and search.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/base/detail/fd_holder.h"
#include "platform/base/machine.h"
#include "platform/base/machine_users.h"

namespace kvn::platform {
namespace {

// An access ACL entry as its extended attribute holds it.
struct acl_entry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;
constexpr std::uint32_t kNoId = 0xFFFFFFFF;

std::vector<unsigned char> acl_bytes(const std::vector<acl_entry>& entries) {
  std::vector<unsigned char> bytes = {2, 0, 0, 0};
  for (const acl_entry& e : entries) {
    for (int i = 0; i < 2; ++i) bytes.push_back(static_cast<unsigned char>(e.tag >> (8 * i)));
    for (int i = 0; i < 2; ++i) bytes.push_back(static_cast<unsigned char>(e.perm >> (8 * i)));
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(e.id >> (8 * i)));
  }
  return bytes;
}

TEST(MachineUsers, OneRuleFromTheFoldersModeAclAndTheAccountsGroups) {
  const std::string folder = machine::current().root() + "/judged";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const detail::fd_holder fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  struct stat st{};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  const uid_t owner = st.st_uid;
  const gid_t group = st.st_gid;
  // Accounts other than the owner, as data: uids and groups no real account needs to have.
  const uid_t other = owner == 50001 ? 50002 : 50001;
  const gid_t another_group = group == 50011 ? 50012 : 50011;
  const machine_user stranger{other, another_group, {}};
  const machine_user member{other, another_group, {group}};
  const machine_user named_group_member{other, another_group + 100, {another_group}};

  struct row {
    const char* what;
    mode_t mode;
    std::vector<acl_entry> acl;  // empty: none
    machine_user user;
    bool may;
  };
  const std::vector<row> rows = {
      {"the owner of a closed folder", 0700, {}, machine_user{owner, group, {}}, true},
      {"root on a closed folder", 0700, {}, machine_user{0, 0, {}}, true},
      {"a closed folder", 0755, {}, stranger, false},
      {"opened to others", 0777, {}, stranger, true},
      {"sticky, opened to others", 01777, {}, stranger, true},
      {"others may write but not enter", 0776, {}, stranger, false},
      {"opened to its group: a member by a supplementary group", 0770, {}, member, true},
      {"opened to its group: a member by its primary group", 0770, {}, machine_user{other, group, {}}, true},
      {"opened to its group: not a member", 0770, {}, stranger, false},
      {"the group class decides for a member", 0757, {}, member, false},
      {"others write where the group can't", 0757, {}, stranger, true},
      {"a named user's entry under a full mask", 0770,
       {{kUserObj, 7, kNoId}, {kUser, 7, other}, {kGroupObj, 0, kNoId}, {kMask, 7, kNoId}, {kOther, 0, kNoId}},
       stranger, true},
      {"a named user's entry under a mask without write", 0757,
       {{kUserObj, 7, kNoId}, {kUser, 7, other}, {kGroupObj, 5, kNoId}, {kMask, 5, kNoId}, {kOther, 7, kNoId}},
       stranger, false},
      {"a named group's entry", 0770,
       {{kUserObj, 7, kNoId}, {kGroupObj, 0, kNoId}, {kGroup, 7, another_group}, {kMask, 7, kNoId}, {kOther, 0, kNoId}},
       named_group_member, true},
      {"a named group without write, others with", 0777,
       {{kUserObj, 7, kNoId}, {kGroupObj, 0, kNoId}, {kGroup, 5, another_group}, {kMask, 7, kNoId}, {kOther, 7, kNoId}},
       named_group_member, false},
  };
  bool acls = true;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ::removexattr(folder.c_str(), "system.posix_acl_access");
    ASSERT_EQ(::chmod(folder.c_str(), r.mode), 0);
    if (!r.acl.empty()) {
      const auto bytes = acl_bytes(r.acl);
      if (::setxattr(folder.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) != 0) {
        ASSERT_EQ(errno, EOPNOTSUPP) << "the ACL was refused";
        acls = false;
        continue;
      }
      ASSERT_EQ(::chmod(folder.c_str(), r.mode), 0);  // the mode's group class is the ACL's mask
    }
    EXPECT_EQ(may_use_machine_folder(fd.get(), r.user), r.may);
  }
  if (!acls) std::printf("ACL rows skipped: the test's folder keeps no ACL\n");
}

// This process's own account: its uid, its group and its supplementary groups.
TEST(MachineUsers, ThisProcessIsItsEffectiveIdsAndGroups) {
  const machine_user self = this_process_user();
  EXPECT_EQ(self.uid, ::geteuid());
  EXPECT_EQ(self.gid, ::getegid());
  std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
  groups.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
  EXPECT_EQ(self.groups, groups);
}

}  // namespace
}  // namespace kvn::platform
