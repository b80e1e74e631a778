// For root tests that let a second account into their machine folder: that account
// reaches the folder only when it may pass through every folder above it. A test
// opens up only what it made itself (its machine folder) and skips when a folder
// above is closed to other users (a private TMPDIR, say), rather than change that
// folder's mode. And the uid that stands for a standard user where a test sets the
// registry's effective user.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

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

}  // namespace kvn::testing
