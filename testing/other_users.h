// For root tests that let a second account into their machine folder: that account
// reaches the folder only when it may pass through every folder above it. A test
// opens up only what it made itself (its machine folder, as the owner would: before
// its first use) and skips when a folder above is closed to other users (a private
// TMPDIR, say), rather than change that folder's mode. And the uid that stands for a
// standard user where a test sets the registry's effective user.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/base/machine.h"

namespace kvn::testing {

// A uid that is a standard user of the test's machine (set it with
// kvn::platform::set_registry_effective_uid_for_testing): neither root nor the owner
// of the machine folder, who administers the machine (the account running the tests,
// whichever uid that is).
inline uid_t standard_user_uid() {
  constexpr uid_t standard = 4242;
  return platform::machine::current().owner_uid() == standard ? standard + 1 : standard;
}

// The first folder above `host_path` (nearest first) that other users can't pass
// through (it lacks execute permission for others, or can't be examined); empty when
// there is none.
inline std::string folder_above_closed_to_others(const std::string& host_path) {
  std::string dir = host_path;
  for (;;) {
    const std::size_t cut = dir.rfind('/');
    if (cut == std::string::npos) return {};
    dir = cut == 0 ? std::string("/") : dir.substr(0, cut);
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return dir;
    if (dir == "/") return {};
  }
}

// For a root test that runs real second accounts on a machine folder below its own: why
// it can't (not root, or a folder above the test's own closed to other users), else empty.
inline std::string why_other_accounts_cannot_run() {
  if (::geteuid() != 0) return "running real second accounts needs root";
  const std::string closed = folder_above_closed_to_others(platform::machine::current().root());
  return closed.empty() ? std::string() : closed + " can't be passed by other users";
}

// The test's machine folder made passable (0711) and a home of `owner` made below it
// (0755, the owner's), where the owner's programs make their machine folder: the home's
// path, or empty when a step failed.
inline std::string make_owners_home(uid_t owner) {
  const std::string root = platform::machine::current().root();
  const std::string home = root + "/home";
  if (::chmod(root.c_str(), 0711) != 0 || ::mkdir(home.c_str(), 0755) != 0 || ::chown(home.c_str(), owner, owner) != 0)
    return {};
  return home;
}

// Opens the machine folder `root` to every account as its owner would: the folder
// itself gets mode 0777 (other write on it), nothing below it. Done before the machine's
// first use, the layer then makes every place the accounts share as open as the folder.
inline void open_machine_to_other_users(const std::string& root) {
  std::filesystem::permissions(root, std::filesystem::perms::all);
}

// For a test whose process lets another account into its machine: a fresh machine
// folder `name` below the test's own, opened to every account before its first use;
// the process is switched to it, and its children (KVN_MACHINE) use it too. The test's
// own machine is made before the test starts, so it can't be opened before its first
// use; it is only made passable (0711). Empty when it can't be made.
inline std::string switch_to_opened_machine(const std::string& name) {
  const std::string root = platform::machine::current().root();
  const std::string folder = root + "/" + name;
  std::error_code ec;
  if (::chmod(root.c_str(), 0711) != 0 || !std::filesystem::create_directory(folder, ec) || ec) return {};
  open_machine_to_other_users(folder);
  ::setenv("KVN_MACHINE", folder.c_str(), 1);
  platform::machine::switch_to(folder);
  return folder;
}

}  // namespace kvn::testing
