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

#include "pipelane/pipelane.h"
#include "pipelane/tests/recorder.h"
#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "platform/files/file_locks.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "testing/child_process.h"
#include "testing/other_users.h"
#include "testing/program_run.h"
#include "testing/file_lock.h"
#include "tools/other_accounts/tests/accounts.h"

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
  namespace fs = std::filesystem;
  const fs::path root = argv[1];
  std::string said = "locked";
  std::vector<int> held;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    const bool flocked = testing::take_lock(fd, "flock-ex");
    const bool read_locked = testing::take_lock(fd, "posix-read");
    if (flocked || read_locked) said += " " + it->path().lexically_relative(root).string();
    held.push_back(fd);
  }
  testing::child_say(said);
  testing::child_hear();
  for (int fd : held) ::close(fd);
  return 0;
}

// The owner's tray server argv[1]: says "serving" (or "no server") and serves until told.
KVN_TEST_CHILD(serves_a_tray) {
  pipelane::testing::Recorder calls;
  void* server = StartTrayServer(platform::from_utf8(argv[1]).c_str(), &calls, &pipelane::testing::Recorder::Callback);
  testing::child_say(server != nullptr ? "serving" : "no server");
  if (server == nullptr) return 1;
  testing::child_hear();
  return StopServer(server) ? 0 : 2;
}

// Becomes the program argv[1] with the words after it.
KVN_TEST_CHILD(becomes_the_program) {
  ::execv(argv[1], argv + 1);
  testing::child_say(std::string("not started: ") + std::strerror(errno));
  return 127;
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

class ClosedMachineLocks : public ::testing::TestWithParam<history> {
 protected:
  void SetUp() override {
    if (const std::string why_not = testing::why_other_accounts_cannot_run(); !why_not.empty()) GTEST_SKIP() << why_not;
    const std::string home = testing::make_owners_home(kOwner);
    ASSERT_FALSE(home.empty());
    folder_ = home + "/machine";
  }

  // The program `program` run as `uid`: "<exit code> <output><errors>".
  std::string run_as(uid_t uid, const std::vector<std::string>& program) {
    std::vector<std::string> args = run_as_words(uid);
    args.insert(args.end(), program.begin(), program.end());
    const auto ran = testing::run_program(args, platform::machine::current().root() + "/run" + std::to_string(++runs_),
                                          {"KVN_MACHINE=" + folder_});
    return (ran.code ? std::to_string(*ran.code) : std::string("no end")) + " " + ran.out + ran.err;
  }

  std::string regtool(const std::vector<std::string>& words) {
    std::vector<std::string> args = {KVN_REGTOOL_PATH};
    args.insert(args.end(), words.begin(), words.end());
    return run_as(kOwner, args);
  }

  child_process start(uid_t uid, const char* child, const std::vector<std::string>& args) {
    const child_process::other_user user{uid, uid, {"KVN_MACHINE=" + folder_, "KVN_SESSION_ID=1"}};
    return child_process::start_as(&user, child, args);
  }

  // The owner's folder made by hand before any program uses it, with `mode`.
  void owner_makes_folder(mode_t mode) {
    ASSERT_EQ(::mkdir(folder_.c_str(), mode), 0);
    ASSERT_EQ(::chown(folder_.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(::chmod(folder_.c_str(), mode), 0);
  }

  // The owner's next use of its machine.
  void owner_uses() { EXPECT_EQ(regtool({"set", "HKLM\\SOFTWARE\\Owner", "Used", "REG_SZ", "yes"}), "0 "); }

  std::string folder_;
  int runs_ = 0;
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
      const std::string locked = before.read_line(60s).value_or("nothing said");
      EXPECT_NE(locked.find(" registry/store.sync"), std::string::npos) << locked;
      EXPECT_NE(locked.find(" objects/share_modes.gate"), std::string::npos) << locked;
      before.write_line("end");
      EXPECT_EQ(before.wait_for(60s).value_or(-1), 0);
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
    EXPECT_EQ(made.read_line(60s).value_or("nothing said"), "made");
    EXPECT_EQ(made.wait_for(60s).value_or(-1), 0);
  }
  const std::string report = run_as(kOwner, {KVN_KESTROX_PATH, "--send", "logs", "--force"});
  {
    auto tray = start(kOwner, "serves_a_tray", {kOwnersTray});
    ASSERT_EQ(tray.read_line(60s).value_or("nothing said"), "serving");
    tray.kill(SIGKILL);
    tray.wait_for(60s);
    auto service = start(kOwner, "becomes_the_program", {KVN_DUMPWRIGHT_PATH, "--service"});
    ASSERT_EQ(service.read_line(60s).value_or("nothing said"), kServing);
    service.kill(SIGKILL);
    service.wait_for(60s);
  }

  child_process locker = start(kOthers[0].uid, "locks_what_it_can_read", {folder_});
  EXPECT_EQ(locker.read_line(60s).value_or("nothing said"), "locked");

  EXPECT_EQ(regtool({"set", "HKLM\\SOFTWARE\\Owner", "Locked", "REG_SZ", "not"}), "0 ");
  EXPECT_EQ(regtool({"query", "HKLM\\SOFTWARE\\Owner", "Locked"}),
            "0 HKEY_LOCAL_MACHINE\\SOFTWARE\\Owner\n    Locked    REG_SZ    not\n");
  const std::string again = run_as(kOwner, {KVN_KESTROX_PATH, "--send", "logs", "--force"});
  EXPECT_EQ(again.substr(0, again.find(' ')), report.substr(0, report.find(' '))) << again;
  EXPECT_EQ(again.find("held"), std::string::npos) << again;
  auto tray = start(kOwner, "serves_a_tray", {kOwnersTray});
  EXPECT_EQ(tray.read_line(60s).value_or("nothing said"), "serving");
  auto service = start(kOwner, "becomes_the_program", {KVN_DUMPWRIGHT_PATH, "--service"});
  EXPECT_EQ(service.read_line(60s).value_or("nothing said"), kServing);
  auto drive_file = start(kOwner, "uses_the_drive_file", {"lock"});
  EXPECT_EQ(drive_file.read_line(60s).value_or("nothing said"), "locked");
  EXPECT_EQ(drive_file.wait_for(60s).value_or(-1), 0);

  tray.write_line("stop");
  EXPECT_EQ(tray.wait_for(60s).value_or(-1), 0);
  service.kill(SIGTERM);
  EXPECT_EQ(service.wait_for(60s).value_or(-1), 0);
  locker.write_line("end");
  EXPECT_EQ(locker.wait_for(60s).value_or(-1), 0);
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
