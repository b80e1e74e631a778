// For root tests on a machine folder that an ordinary account (the owner, the machine's
// administrator) owns, below the test's own: the folders and files such a test makes with
// their owners and modes, the owner's machine folder itself, and what the owner may read
// of what root made.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/base/machine.h"
#include "platform/security/thread_file_identity.h"
#include "testing/other_users.h"

namespace kvn::testing {

// The account that owns the machine folder in these tests (nobody).
inline constexpr uid_t owner_account = 65534;

// The folder `host` made with its owner and mode (the mode set again after mkdir,
// whatever the umask): its path. A step that fails fails the test.
inline std::string make_folder(const std::string& host, uid_t owner, mode_t mode) {
  EXPECT_EQ(::mkdir(host.c_str(), mode), 0) << host;
  EXPECT_EQ(::chown(host.c_str(), owner, owner), 0) << host;
  EXPECT_EQ(::chmod(host.c_str(), mode), 0) << host;
  return host;
}

// The file `host` written with `content`, then given its owner and mode. A step that
// fails fails the test.
inline void write_file(const std::string& host, const std::string& content, uid_t owner, mode_t mode) {
  std::ofstream(host, std::ios::binary) << content;
  EXPECT_EQ(::chown(host.c_str(), owner, owner), 0) << host;
  EXPECT_EQ(::chmod(host.c_str(), mode), 0) << host;
}

// Why a root test can't work on a machine folder of the owner's below the test's own
// (not root, or a folder above the test's closed to other users), else empty; the
// test's folder is then passable (0711), so that the owner reaches what the test makes
// below it. A test folder root can't make passable fails the test.
inline std::string why_owners_machine_cannot_run() {
  if (std::string why = why_other_accounts_cannot_run(); !why.empty()) return why;
  const std::string root = platform::machine::current().root();
  if (::chmod(root.c_str(), 0711) != 0) {
    ADD_FAILURE() << "can't open " << root << " to other users";
    return "can't open " + root + " to other users";
  }
  return {};
}

// A machine folder `name` of the owner's below the test's own, with its
// C:\ProgramData\Dumps (each folder the owner's, 0755): its path; empty, with `why`,
// when the test can't run (why_owners_machine_cannot_run).
inline std::string owners_machine(const std::string& name, std::string& why) {
  why = why_owners_machine_cannot_run();
  if (!why.empty()) return {};
  const std::string folder = make_folder(platform::machine::current().root() + "/" + name, owner_account, 0755);
  for (const char* sub : {"/drive_c", "/drive_c/ProgramData", "/drive_c/ProgramData/Dumps"})
    make_folder(folder + sub, owner_account, 0755);
  return folder;
}

// Whether the owner's identity opens the file `host` for reading.
inline bool owner_reads(const std::string& host) {
  platform::thread_file_identity as_owner(platform::file_identity{owner_account, owner_account, {}});
  const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// "<mode> <uid> <content>" of the file `host` (the mode in octal, the link itself where
// it is one), or "absent".
inline std::string mode_owner_content(const std::string& host) {
  struct stat st {};
  if (::lstat(host.c_str(), &st) != 0) return "absent";
  std::ifstream in(host, std::ios::binary);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
  return std::string(mode) + " " + std::to_string(st.st_uid) + " " +
         std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kvn::testing
