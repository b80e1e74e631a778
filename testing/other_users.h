// For root tests that let a second account into their machine folder: that account
// reaches the folder only when it may pass through every folder above it. A test
// opens up only what it made itself (its machine folder) and skips when a folder
// above is closed to other users (a private TMPDIR, say), rather than change that
// folder's mode. And the uid that stands for a standard user where a test sets the
// registry's effective user.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <map>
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

// Opens the machine folder `root` to every account: it and every real folder and file
// in it get mode 0777. Links are left alone, and so is what they lead to: a machine's
// tool places (C:\Windows\System32\ipconfig.exe and the others) are links to the
// build's tools program, which must not become writable by everyone.
inline void open_machine_to_other_users(const std::string& root) {
  namespace fs = std::filesystem;
  fs::permissions(root, fs::perms::all);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_symlink()) continue;
    fs::permissions(entry.path(), fs::perms::all);
  }
}

// Every link under `root` with the mode of what it leads to (0 when it leads nowhere).
inline std::map<std::string, unsigned> link_target_modes(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, unsigned> modes;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink()) continue;
    struct stat target{};
    modes[it->path().string()] = ::stat(it->path().c_str(), &target) == 0 ? target.st_mode & 07777 : 0;
  }
  return modes;
}

// Held through a test that opens its machine folder to other users: takes the table
// of the machine's links and the modes of what they lead to when made, and fails the
// test when it ends with any of them changed (the check runs however the test ends).
class link_targets_kept {
 public:
  explicit link_targets_kept(std::string root) : root_(std::move(root)), before_(link_target_modes(root_)) {
    EXPECT_FALSE(before_.empty()) << "the machine " << root_ << " holds no links to check";
  }
  ~link_targets_kept() {
    const auto after = link_target_modes(root_);
    for (const auto& [link, mode] : before_) {
      const auto found = after.find(link);
      EXPECT_TRUE(found != after.end() && found->second == mode)
          << "what " << link << " leads to had mode 0" << to_octal(mode) << ", now "
          << (found == after.end() ? std::string("the link is gone") : "0" + to_octal(found->second));
    }
  }
  link_targets_kept(const link_targets_kept&) = delete;
  link_targets_kept& operator=(const link_targets_kept&) = delete;

 private:
  static std::string to_octal(unsigned mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%o", mode);
    return text;
  }

  std::string root_;
  std::map<std::string, unsigned> before_;
};

}  // namespace kvn::testing
