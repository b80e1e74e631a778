// The owner's process fits its machine to the folder's mode as it is now: closing narrows
// every file an opened machine made as open as the folder (a hard link another account
// made to one would reach the file itself) and every top-level folder, opening again
// widens them, a decision from the mode uses the mode now, and a running process's watch
// fits a close without another call and closes its registry connection. A child forked
// without exec starts a watch of its own and fits, whether or not a fit held the lock
// when it forked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <system_error>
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

// The registry's database, log and index this process has open (its descriptors).
std::vector<std::string> registry_files_open(const std::string& root) {
  std::vector<std::string> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    for (const char* name : {"/registry/store.db", "/registry/store.db-wal", "/registry/store.db-shm"})
      if (!error && target == root + name) open.push_back(target);
  }
  return open;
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
  // Nor does this process's registry go on with the files it had open across the close:
  // the watch closed its connection; its next call opens the store again.
  while (!registry_files_open(root_).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(registry_files_open(root_), std::vector<std::string>{});
  EXPECT_EQ(write_value(L"AfterTheClose"), ERROR_SUCCESS);
  EXPECT_FALSE(registry_files_open(root_).empty());
}

// The threads of this process.
int threads_now() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A fit held by the hook in the process that set it (the first fit that comes: the
// test's), until let go; a forked child's fits pass.
std::atomic<pid_t> holding_process{0};
std::atomic<int> held_fit{0};  // 0: none yet, 1: a fit is held, 2: let go

void hold_the_first_fit() {
  int none = 0;
  if (::getpid() != holding_process.load() || !held_fit.compare_exchange_strong(none, 1)) return;
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       held_fit.load() != 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
}

// Forks a child that goes on using the machine: its machine starts a watch of its own
// (a thread more than the one fork left it), and its fit ends. The child's exit code, or
// -1 where it did not end within the bound (a fit waiting on a lock no thread of it holds).
int forked_child_fits() {
  const pid_t child = ::fork();
  if (child == 0) {
    const int alone = threads_now();
    const machine& used = machine::current();
    const int watched = threads_now();
    fit_machine(used);
    ::_exit(alone == 1 && watched == 2 ? 0 : 10 + watched);
  }
  for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(5ms);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return -1;
}

TEST_F(MachineFit, AChildForkedWithoutExecWatchesAndFitsOnItsOwn) {
  machine::current();
  // A fit of this process held on another thread while the child forks.
  holding_process.store(::getpid());
  held_fit.store(0);
  set_machine_fit_hook_for_testing(&hold_the_first_fit);
  std::thread fitting([] { fit_machine(machine::current()); });
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       held_fit.load() != 1 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(held_fit.load(), 1);
  EXPECT_EQ(forked_child_fits(), 0) << "a fit held at the fork";
  held_fit.store(2);
  fitting.join();
  set_machine_fit_hook_for_testing(nullptr);
  // No fit held at the fork.
  EXPECT_EQ(forked_child_fits(), 0) << "no fit held at the fork";
}

}  // namespace
}  // namespace kvn::platform
