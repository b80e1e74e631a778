// A closed machine is closed to locks too: a descriptor opened only to read is enough
// to flock a file or read-lock it against the owner's writers, so another account must
// reach nothing below the machine folder. Another account walks a closed machine the
// owner used and locks every file and folder it can open read-only; the owner's
// registry writes, reporter, tray server, dump service and LockFileEx then go as
// without it. The same on a machine whose top-level entries an earlier build made 0755
// (drive_c/ made by hand before the first use), and on one opened, used and closed again:
// the owner's next use narrows them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "platform/files/file_locks.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "testing/child_process.h"
#include "testing/other_users.h"
#include "testing/file_lock.h"
#include "tools/other_accounts/tests/accounts.h"
#include "tools/other_accounts/tests/opened_machine.h"

namespace kvn {
namespace {

using testing::child_process;
using namespace std::chrono_literals;
using namespace other_accounts;

constexpr const char* kOwnersTray = "\\\\.\\pipe\\LockedOutTray";
constexpr const char* kDriveFile = "C:\\ProgramData\\locks.bin";
constexpr const char* kServing = "Dumpwright service: serving [ostrelDumpwright64]";
// The top-level folders of the machine's layout.
constexpr const char* kTopLevel[] = {"drive_c", "registry", "objects", "pipes", "rpc", "sessions"};

// Another account: walks the machine folder argv[1] and, on every file and folder below
// it that it can open read-only, takes flock and a read lock over the whole file. Says
// "locked" and the paths (below the folder) it locked, and holds them until told.
KVN_TEST_CHILD(locks_what_it_can_read) {
  std::string said = "locked";
  std::vector<int> held;
  open_each_below(argv[1], [&](int fd, const std::string& below) {
    const bool flocked = testing::take_lock(fd, "flock-ex");
    const bool read_locked = testing::take_lock(fd, "posix-read");
    if (flocked || read_locked) said += " " + below;
    held.push_back(fd);
  });
  testing::child_say(said);
  testing::child_hear();
  for (int fd : held) ::close(fd);
  return 0;
}

// The owner's drive file kDriveFile: with "make", made with 64 bytes ("made" or "make
// <error>"); otherwise opened for reading and writing and its first 16 bytes locked
// exclusively without waiting ("locked", "open <error>" or "lock <error>").
KVN_TEST_CHILD(uses_the_drive_file) {
  const bool make = std::string(argv[1]) == "make";
  HANDLE file = CreateFileW(platform::from_utf8(kDriveFile).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, make ? CREATE_ALWAYS : OPEN_EXISTING, 0,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    testing::child_say((make ? "make " : "open ") + std::to_string(GetLastError()));
    return 0;
  }
  DWORD put = 0;
  OVERLAPPED at{};
  if (make) {
    const bool written = WriteFile(file, std::string(64, 'o').data(), 64, &put, nullptr);
    testing::child_say(written ? "made" : "make " + std::to_string(GetLastError()));
  } else {
    const bool locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 16, 0, &at);
    testing::child_say(locked ? "locked" : "lock " + std::to_string(GetLastError()));
  }
  CloseHandle(file);
  return 0;
}

// What a machine folder has been through before the other account comes.
enum class history { used_by_its_programs, entries_of_an_earlier_build, opened_used_and_closed };

class ClosedMachineLocks : public ::testing::TestWithParam<history>, public runs_as_accounts {
 protected:
  void SetUp() override {
    if (const std::string why_not = testing::why_other_accounts_cannot_run(); !why_not.empty()) GTEST_SKIP() << why_not;
    owners_machine_folder(folder_);
  }

  // The owner's folder made by hand before any program uses it, with `mode`.
  void owner_makes_folder(mode_t mode) {
    ASSERT_EQ(::mkdir(folder_.c_str(), mode), 0);
    ASSERT_EQ(::chown(folder_.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(::chmod(folder_.c_str(), mode), 0);
  }

  // The owner's next use of its machine.
  void owner_uses() { EXPECT_EQ(regtool(kOwner, {"set", "HKLM\\SOFTWARE\\Owner", "Used", "REG_SZ", "yes"}), "0 "); }
};

TEST_P(ClosedMachineLocks, AnotherAccountLocksNothingAndTheOwnersProgramsGoOn) {
  switch (GetParam()) {
    case history::used_by_its_programs:
      owner_uses();
      break;
    case history::entries_of_an_earlier_build: {
      // drive_c/ made by hand before the first use, and every top-level entry 0755 as an
      // earlier build left it: until the owner's next use another account locks the
      // registry's, the gates' and the drive's files.
      owner_makes_folder(0755);
      EXPECT_EQ(run_as(kOwner, {"/bin/mkdir", "-m", "755", folder_ + "/drive_c"}), "0 ");
      owner_uses();
      EXPECT_EQ(run_as(kOwner, {"/bin/sh", "-c",
                                "cd \"$KVN_MACHINE\" && chmod 755 drive_c registry objects pipes rpc sessions"}),
                "0 ");
      child_process before = start(kOthers[0].uid, "locks_what_it_can_read", {folder_});
      const std::string locked = before.read_line_unless_hung(60s).value_or("nothing said");
      EXPECT_NE(locked.find(" registry/store.sync"), std::string::npos) << locked;
      EXPECT_NE(locked.find(" objects/share_modes.gate"), std::string::npos) << locked;
      before.write_line("end");
      EXPECT_EQ(before.wait_for_unless_hung(60s).value_or(-1), 0);
      owner_uses();
      break;
    }
    case history::opened_used_and_closed:
      owner_makes_folder(0777);
      owner_uses();
      ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
      owner_uses();
      break;
  }
  if (HasFailure()) return;
  for (const char* name : kTopLevel) {
    struct stat st{};
    ASSERT_EQ(::lstat((folder_ + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << name;
    EXPECT_EQ(st.st_uid, kOwner) << name;
  }

  // Before the other account comes: the owner's drive file, a run of its reporter, and
  // its tray server and dump service killed, leaving their names' lock files.
  {
    auto made = start(kOwner, "uses_the_drive_file", {"make"});
    EXPECT_EQ(made.read_line_unless_hung(60s).value_or("nothing said"), "made");
    EXPECT_EQ(made.wait_for_unless_hung(60s).value_or(-1), 0);
  }
  const std::string report = run_as(kOwner, {KVN_KESTROX_PATH, "--send", "logs", "--force"});
  {
    auto tray = start(kOwner, "serves_its_tray", {kOwnersTray});
    ASSERT_EQ(tray.read_line_unless_hung(60s).value_or("nothing said"), "serving");
    tray.kill(SIGKILL);
    tray.wait_for_unless_hung(60s);
    auto service = start(kOwner, "turns_into_program", {KVN_DUMPWRIGHT_PATH, "--service"});
    ASSERT_EQ(service.read_line_unless_hung(60s).value_or("nothing said"), kServing);
    service.kill(SIGKILL);
    service.wait_for_unless_hung(60s);
  }

  child_process locker = start(kOthers[0].uid, "locks_what_it_can_read", {folder_});
  EXPECT_EQ(locker.read_line_unless_hung(60s).value_or("nothing said"), "locked");

  EXPECT_EQ(regtool(kOwner, {"set", "HKLM\\SOFTWARE\\Owner", "Locked", "REG_SZ", "not"}), "0 ");
  EXPECT_EQ(regtool(kOwner, {"query", "HKLM\\SOFTWARE\\Owner", "Locked"}),
            "0 HKEY_LOCAL_MACHINE\\SOFTWARE\\Owner\n    Locked    REG_SZ    not\n");
  const std::string again = run_as(kOwner, {KVN_KESTROX_PATH, "--send", "logs", "--force"});
  EXPECT_EQ(again.substr(0, again.find(' ')), report.substr(0, report.find(' '))) << again;
  EXPECT_EQ(again.find("held"), std::string::npos) << again;
  auto tray = start(kOwner, "serves_its_tray", {kOwnersTray});
  EXPECT_EQ(tray.read_line_unless_hung(60s).value_or("nothing said"), "serving");
  auto service = start(kOwner, "turns_into_program", {KVN_DUMPWRIGHT_PATH, "--service"});
  EXPECT_EQ(service.read_line_unless_hung(60s).value_or("nothing said"), kServing);
  auto drive_file = start(kOwner, "uses_the_drive_file", {"lock"});
  EXPECT_EQ(drive_file.read_line_unless_hung(60s).value_or("nothing said"), "locked");
  EXPECT_EQ(drive_file.wait_for_unless_hung(60s).value_or(-1), 0);

  tray.write_line("stop");
  EXPECT_EQ(tray.wait_for_unless_hung(60s).value_or(-1), 0);
  service.kill(SIGTERM);
  EXPECT_EQ(service.wait_for_unless_hung(60s).value_or(-1), 0);
  locker.write_line("end");
  EXPECT_EQ(locker.wait_for_unless_hung(60s).value_or(-1), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryHistory, ClosedMachineLocks,
                         ::testing::Values(history::used_by_its_programs, history::entries_of_an_earlier_build,
                                           history::opened_used_and_closed),
                         [](const ::testing::TestParamInfo<history>& info) {
                           switch (info.param) {
                             case history::used_by_its_programs: return std::string("UsedByItsPrograms");
                             case history::entries_of_an_earlier_build: return std::string("EntriesOfAnEarlierBuild");
                             case history::opened_used_and_closed: return std::string("OpenedUsedAndClosed");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace kvn
