// The owner's process fits its machine to the folder's mode as it is now: closing narrows
// every file an opened machine made as open as the folder (a hard link another account
// made to one would reach the file itself) and every top-level folder, opening again
// widens them, a decision from the mode uses the mode now, and a running process's watch
// fits a close without another call.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/base/machine_fit.h"
#include "platform/registry/registry.h"
#include "testing/other_users.h"

namespace kvn::platform {
namespace {

using namespace std::chrono_literals;

int mode_of(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A registry write on the current machine: its store files are made (or used).
LONG write_value(const wchar_t* value) {
  HKEY key = nullptr;
  LONG s = RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Fit", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (s != ERROR_SUCCESS) return s;
  s = RegSetValueExW(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>("\1\0\0\0"), 4);
  RegCloseKey(key);
  return s;
}

// The files an opened machine makes as open as the folder, and the modes they have.
const std::vector<std::string> kSharedFiles = {"registry/store.db", "registry/store.sync", "registry/store.changed",
                                               "objects/names.gate", "objects/share_modes.gate",
                                               "objects/byte_range_locks.table", "objects/.namespace.lock"};

std::vector<std::string> modes_of(const std::string& root, const std::vector<std::string>& names) {
  std::vector<std::string> said;
  for (const std::string& name : names) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", mode_of(root + "/" + name));
    said.push_back(name + " " + mode);
  }
  return said;
}

std::vector<std::string> all(const std::vector<std::string>& names, const char* mode) {
  std::vector<std::string> said;
  for (const std::string& name : names) said.push_back(name + " " + mode);
  return said;
}

class MachineFit : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kvn::testing::switch_to_opened_machine("fitted");
    ASSERT_FALSE(root_.empty());
    ASSERT_EQ(write_value(L"Opened"), ERROR_SUCCESS);
    ASSERT_EQ(modes_of(root_, kSharedFiles), all(kSharedFiles, "0666"));
  }

  std::string root_;
};

TEST_F(MachineFit, ClosingNarrowsWhatOpeningWidenedAndOpeningAgainWidensIt) {
  const machine& used = machine::current();
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  // Before any fit: a file shared now is shared as the folder is now (closed: not at all).
  const std::string made = root_ + "/objects/made-after-closing";
  const int fd = ::open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  share_now(used, fd, shared_place::file);
  ::close(fd);
  EXPECT_EQ(mode_of(made), 0600);
  ::unlink(made.c_str());

  fit_machine_if_changed(used);
  EXPECT_EQ(modes_of(root_, kSharedFiles), all(kSharedFiles, "0600"));
  const std::vector<std::string> top = {"drive_c", "registry", "objects", "pipes", "rpc", "sessions"};
  EXPECT_EQ(modes_of(root_, top), all(top, "0700"));
  // The closed machine serves its owner as before.
  EXPECT_EQ(write_value(L"Closed"), ERROR_SUCCESS);
  EXPECT_EQ(modes_of(root_, kSharedFiles), all(kSharedFiles, "0600"));

  ASSERT_EQ(::chmod(root_.c_str(), 0777), 0);
  fit_machine_if_changed(used);
  EXPECT_EQ(modes_of(root_, kSharedFiles), all(kSharedFiles, "0666"));
  EXPECT_EQ(mode_of(root_ + "/drive_c"), 0755);
  EXPECT_EQ(mode_of(root_ + "/objects") & 01777, 01777);
  EXPECT_EQ(write_value(L"OpenedAgain"), ERROR_SUCCESS);
}

TEST_F(MachineFit, ARunningProcessesWatchFitsAClose) {
  watch_machine_folder_mode();
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  // No call of this process looks: the watch does. The bound only catches a hang.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (modes_of(root_, kSharedFiles) != all(kSharedFiles, "0600") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(modes_of(root_, kSharedFiles), all(kSharedFiles, "0600"));
  EXPECT_EQ(mode_of(root_ + "/registry"), 0700);
}

}  // namespace
}  // namespace kvn::platform
