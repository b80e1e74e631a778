// The accounts of the tests of other accounts: the owner of the machine folder and two
// other accounts, each in a session of its own (nobody, which has a name, and a uid with
// none), how a line names each, and how a program runs as one of them.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/machine.h"
#include "testing/other_users.h"
#include "testing/program_run.h"

namespace kvn::other_accounts {

constexpr uid_t kOwner = 4242;

struct other_account {
  uid_t uid;
  const char* session;
};
constexpr other_account kOthers[] = {{65534, "3"}, {4243, "4"}};

// How a line names an account: its name, or its number where it has none.
inline std::string account_name(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

// The words that run a program (appended after them) as `uid`, with that uid's group
// and no other. An account other than the owner runs it under umask 077, as a careful
// user would, so that what it makes is open only where the layer opens it.
inline std::vector<std::string> run_as_words(uid_t uid) {
  std::vector<std::string> words = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                    "--regid=" + std::to_string(uid), "--clear-groups"};
  if (uid != kOwner) words.insert(words.end(), {"/bin/sh", "-c", "umask 077 && exec \"$0\" \"$@\""});
  return words;
}

// Makes the owner's machine folder `folder` (0755, the owner's), opens it to every
// account and has the owner use it once (a value of its HKLM set).
inline void open_machine_used_by_owner(const std::string& folder) {
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), kOwner, kOwner), 0);
  testing::open_machine_to_other_users(folder);
  std::vector<std::string> args = run_as_words(kOwner);
  args.insert(args.end(), {KVN_REGTOOL_PATH, "set", "HKLM\\SOFTWARE\\Owner", "Account", "REG_SZ", "owner"});
  const auto ran = testing::run_program(args, folder + ".first", {"KVN_MACHINE=" + folder});
  ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
}

// The path of the owner's machine folder below its fresh home, where the owner's
// programs make it on first use: in `folder`. For a fixture's SetUp (or a test), after
// the check that other accounts can run; a home that can't be made fails the test.
inline void owners_machine_folder(std::string& folder) {
  const std::string home = testing::make_owners_home(kOwner);
  ASSERT_FALSE(home.empty());
  folder = home + "/machine";
}

// The owner's machine folder below its home, opened to every account before its first
// use, then used once by the owner (a registry write): its path in `folder`. For a
// fixture's SetUp, after the check that other accounts can run.
inline void make_opened_machine_used_by_owner(std::string& folder) {
  ASSERT_NO_FATAL_FAILURE(owners_machine_folder(folder));
  open_machine_used_by_owner(folder);
}

}  // namespace kvn::other_accounts
