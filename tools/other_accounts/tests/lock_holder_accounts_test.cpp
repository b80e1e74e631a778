// Locks another account holds on a machine folder its owner opened to every account: the
// owner's waits name the holding process and its account (or say that the holder is
// unknown), never the locked file's owner; a held share gate is met once per run; and
// what another account puts at the names of the owner's pipe and dump service is
// removed where the owner's server may remove it, or named with its owner.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <iterator>
#include <utility>
#include <string>
#include <vector>

#include "pipelane/pipelane.h"
#include "pipelane/tests/recorder.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/layer_lines.h"
#include "platform/base/utf16.h"
#include "platform/files/detail/gate_file.h"
#include "platform/files/files.h"
#include "platform/rpc/detail/rpc_internal.h"
#include "testing/child_process.h"
#include "testing/other_users.h"
#include "testing/program_run.h"
#include "testing/file_lock.h"
#include "tools/other_accounts/tests/accounts.h"
#include "tools/other_accounts/tests/opened_machine.h"

namespace kvn {
namespace {

using testing::child_process;
using namespace std::chrono_literals;
using namespace other_accounts;

constexpr const char* kDumpService = "[ostrelDumpwright64]";
constexpr const char* kOwnersTray = "\\\\.\\pipe\\OwnersTray";

// Opens argv[1] read-only, as any account an opened machine admits may (to write for a
// write lock, on a file it may write), and takes the lock argv[2] names over the whole file
// ("posix-read", "ofd-read", "flock-ex", "posix-write" or "ofd-write": testing/file_lock.h).
// Says "locked" and holds it until told.
KVN_TEST_CHILD(locks_read_only) {
  const bool write = std::string(argv[2]).ends_with("-write");
  const int fd = ::open(argv[1], (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const bool locked = fd >= 0 && testing::take_lock(fd, argv[2]);
  testing::child_say(locked ? "locked" : std::string("not locked: ") + std::strerror(errno));
  testing::child_hear();
  return 0;
}

// Starts a tray server of the pipe argv[1]: says "serving" or "not started", then each line
// the layer wrote to the standard error meanwhile, then "end"; stops at any line.
KVN_TEST_CHILD(tray_server_tells) {
  int lines[2];
  if (::pipe2(lines, O_NONBLOCK | O_CLOEXEC) != 0 || ::dup2(lines[1], 2) < 0) return 1;
  pipelane::testing::Recorder calls;
  void* server =
      StartTrayServer(platform::from_utf8(argv[1]).c_str(), &calls, &pipelane::testing::Recorder::Callback);
  testing::child_say(server != nullptr ? "serving" : "not started");
  testing::child_say_lines_of(lines[0]);
  testing::child_hear();
  return server == nullptr || StopServer(server) ? 0 : 1;
}

// Opens (making them when missing) the files C:\ProgramData\gate-<n>.txt, n from 1 to
// argv[1], one after the other, waiting up to argv[2] ms for a held gate: says "opened"
// with each open's error (0 when it opened), then each line the layer wrote to the
// standard error meanwhile, then "end".
KVN_TEST_CHILD(opens_files_and_tells) {
  platform::detail::set_gate_wait_limit_for_tests(std::chrono::milliseconds(std::stoll(argv[2])));
  int lines[2];
  if (::pipe2(lines, O_NONBLOCK | O_CLOEXEC) != 0 || ::dup2(lines[1], 2) < 0) return 1;
  std::string said = "opened";
  for (int n = 1; n <= std::stoi(argv[1]); ++n) {
    const std::wstring path = L"C:\\ProgramData\\gate-" + std::to_wstring(n) + L".txt";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    said += " " + std::to_string(file == INVALID_HANDLE_VALUE ? GetLastError() : 0);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  testing::child_say(said);
  testing::child_say_lines_of(lines[0]);
  return 0;
}

class LockHolderAccounts : public opened_machine_test {
 protected:
  // `uid`'s read-only lock `kind` on `path` (locks_read_only), held.
  child_process lock_as(uid_t uid, const std::string& path, const char* kind) {
    auto locker = start(uid, "locks_read_only", {path, kind}, "3");
    EXPECT_EQ(locker.read_line_unless_hung(60s).value_or("nothing said"), "locked") << path;
    return locker;
  }

  static void let_go(child_process& child) {
    child.write_line("let go");
    EXPECT_EQ(child.wait_for_unless_hung(60s).value_or(-1), 0);
  }

  // The owner's tray server of kOwnersTray: its lines, "serving" or "not started" first.
  std::vector<std::string> owners_tray_server() {
    auto server = start(kOwner, "tray_server_tells", {kOwnersTray});
    std::vector<std::string> said;
    while (auto line = server.read_line_unless_hung(60s)) {
      if (*line == "end") break;
      said.push_back(*line);
    }
    let_go(server);
    return said;
  }

  // The owner's dump service, started: "serving" once it says so (then ended with
  // `ending`), else what it said.
  std::string owners_service(int ending) {
    auto service = start(kOwner, "turns_into_program", {KVN_DUMPWRIGHT_PATH, "--service"});
    const std::string said = service.read_line_unless_hung(60s).value_or("nothing said");
    service.kill(ending);
    service.wait_for_unless_hung(60s);
    return said == std::string("Dumpwright service: serving ") + kDumpService ? "serving" : said;
  }

  std::string service_file(const char* suffix) const {
    return folder_ + "/rpc/" + platform::rpc::detail::endpoint_hash(platform::from_utf8(kDumpService)) + suffix;
  }

  // The owner's tray server's lock file, left by a server killed at once.
  std::string pipe_lock_file() {
    auto server = start(kOwner, "tray_server_tells", {kOwnersTray});
    EXPECT_EQ(server.read_line_unless_hung(60s).value_or("nothing said"), "serving");
    server.kill(SIGKILL);
    server.wait_for_unless_hung(60s);
    for (const auto& entry : std::filesystem::directory_iterator(folder_ + "/pipes"))
      if (entry.path().extension() == ".lock") return entry.path();
    ADD_FAILURE() << "no lock file in " << folder_ << "/pipes";
    return {};
  }
};

std::string account_of(uid_t uid) { return account_name(uid) + " (uid " + std::to_string(uid) + ")"; }

// Another account's read locks over the share gate: a POSIX lock's holder is named, an
// open-file-description lock's is unknown to the owner (it can't read another account's
// open files, which show that holder).
struct gate_lock {
  const char* kind;
  bool holder_known;
};
constexpr gate_lock kGateLocks[] = {{"posix-read", true}, {"ofd-read", false}};

// The line the owner's process says of the share gate of `folder` held by `lock` of the
// process `pid` of `uid`.
std::string held_gate_line(const std::string& folder, const gate_lock& lock, pid_t pid, uid_t uid) {
  const std::string holder = lock.holder_known ? "held by process " + std::to_string(pid) +
                                                     " (kvn_other_accounts_tests) of " + account_of(uid)
                                               : "held by a holder that is unknown";
  return "files: the gate file " + folder + "/objects/share_modes.gate is held by another process or thread beyond "
         "the wait limit (" + holder + "); not opened";
}

// The share gate under another account's read lock over the whole file: the owner's
// process waits for it once (the gate's limit: 10 s here, so that a loaded machine's start
// of the process fits below two limits), answers every later open at once with 32, and
// says one line naming the holder: the process and its account for a POSIX lock, an
// unknown holder for an open-file-description lock (the owner can't read another
// account's open files).
TEST_F(LockHolderAccounts, ASharedGateHeldByAnotherAccountIsMetOnceAndItsHolderNamed) {
  const std::string data = folder_ + "/drive_c/ProgramData";
  std::filesystem::create_directories(data);
  ASSERT_EQ(::chown(data.c_str(), kOwner, kOwner), 0);
  constexpr int files = 12;
  constexpr auto limit = 10s;
  auto opens = [&](std::vector<std::string>& said) {
    auto owner = start(kOwner, "opens_files_and_tells",
                       {std::to_string(files), std::to_string(std::chrono::milliseconds(limit).count())});
    while (auto line = owner.read_line_unless_hung(60s)) {
      if (*line == "end") break;
      said.push_back(*line);
    }
    EXPECT_EQ(owner.wait_for_unless_hung(60s).value_or(-1), 0);
  };
  std::vector<std::string> free_run;
  opens(free_run);
  std::string all_opened = "opened";
  for (int n = 0; n < files; ++n) all_opened += " 0";
  EXPECT_EQ(free_run, std::vector<std::string>{all_opened});

  const uid_t other = kOthers[0].uid;
  std::string all_refused = "opened";
  for (int n = 0; n < files; ++n) all_refused += " 32";
  for (const gate_lock& lock : kGateLocks) {
    SCOPED_TRACE(lock.kind);
    auto locker = lock_as(other, folder_ + "/objects/share_modes.gate", lock.kind);
    std::vector<std::string> held_run;
    const auto from = std::chrono::steady_clock::now();
    opens(held_run);
    const auto took = std::chrono::steady_clock::now() - from;
    EXPECT_GE(took, limit) << "no wait for the gate";
    EXPECT_LT(took, 2 * limit) << "a wait for each open";
    EXPECT_EQ(held_run,
              (std::vector<std::string>{all_refused, held_gate_line(folder_, lock, locker.pid(), other)}));
    let_go(locker);
  }
  // Let go, the gate is had again at the next open.
  std::vector<std::string> again;
  opens(again);
  EXPECT_EQ(again, std::vector<std::string>{all_opened});
}

// The owner's reporter with the share gate under another account's read lock: it meets
// the gate's limit (4 s) once (its single-instance lock file is not waited for as another
// instance's), says one line naming the holder, and ends before its work, since it can't
// tell whether another instance works: it takes at least the limit, and less than two
// limits beyond a run without the lock (the program's own start and work).
TEST_F(LockHolderAccounts, TheOwnersReporterMeetsAHeldGateOnceAndNamesItsHolder) {
  const std::vector<std::string> report = {KVN_KESTROX_PATH, "--send", "logs", "--force"};
  const auto started = std::chrono::steady_clock::now();
  const auto free_run = run_program_as(kOwner, report);
  const auto free_time = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(free_run.code.has_value()) << "still running at the bound";
  EXPECT_EQ(free_run.err.find("share_modes.gate"), std::string::npos) << free_run.err;

  const uid_t other = kOthers[0].uid;
  for (const gate_lock& lock : kGateLocks) {
    SCOPED_TRACE(lock.kind);
    auto locker = lock_as(other, folder_ + "/objects/share_modes.gate", lock.kind);
    const auto from = std::chrono::steady_clock::now();
    const auto held_run = run_program_as(kOwner, report);
    const auto took = std::chrono::steady_clock::now() - from;
    ASSERT_TRUE(held_run.code.has_value()) << "still running at the bound";
    EXPECT_GE(took, 4s) << "no wait for the gate";
    EXPECT_LT(took, free_time + 2 * 4s) << "more than one wait for the gate";
    const std::string said = held_run.out + held_run.err;
    // Whether another instance works can't be known: the run ends before its work.
    EXPECT_EQ(held_run.code, 5);
    EXPECT_NE(said.find("Another instance could not be excluded, not running."), std::string::npos) << said;
    EXPECT_EQ(said.find("Processing package type"), std::string::npos) << said;
    const std::string line = held_gate_line(folder_, lock, locker.pid(), other) + "\n";
    const auto at = said.find(line);
    EXPECT_NE(at, std::string::npos) << said;
    EXPECT_EQ(said.find("share_modes.gate", at + line.size()), std::string::npos) << "said again:\n" << said;
    EXPECT_EQ(said.find("share_modes.gate"), at + line.find("share_modes.gate")) << "said before:\n" << said;
    let_go(locker);
  }
}

// Another account's write lock on the registry's database or on its writers' lock file
// (store.sync), a POSIX or an open-file-description lock: every wait of the owner's
// `regtool set` (the writers' lock, SQLite's busy waits for each statement) shares the
// call's one limit (30 s), so it ends with 2 within 55 s (a second limit would take it
// past 60 s; the rest is the program's start on a loaded host), its line naming the holding
// process and its account, or saying that the holder is unknown (the owner can't see
// another account's open-file-description lock). The rows run side by side, each on a
// machine of its own.
TEST_F(LockHolderAccounts, AnotherAccountsWriteLockOnTheRegistryHoldsAWriteUpForOneLimit) {
  struct Case {
    const char* file;
    const char* kind;
    bool holder_known;
    const char* line;  // the start of the line, before the registry folder's path
  };
  const Case cases[] = {
      {"store.db", "posix-write", true, "registry: the registry's database "},
      {"store.db", "ofd-write", false, "registry: the registry's database "},
      {"store.sync", "posix-write", true, "registry: the writers' lock of "},
      {"store.sync", "ofd-write", false, "registry: the writers' lock of "},
  };
  const uid_t other = kOthers[0].uid;
  const std::string home = std::filesystem::path(folder_).parent_path();
  struct Run {
    std::string folder;
    child_process locker;
    std::future<std::pair<testing::program_outcome, std::chrono::steady_clock::duration>> set;
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string folder = home + "/registry-held-" + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(open_machine_used_by_owner(folder));
    std::vector<std::string> set = run_as_words(kOwner);
    set.insert(set.end(), {KVN_REGTOOL_PATH, "set", "HKLM\\SOFTWARE\\Owner", "Account", "REG_SZ", "owner"});
    auto locker = lock_as(other, folder + "/registry/" + cases[i].file, cases[i].kind);
    set.back() = "again";
    auto setting = std::async(std::launch::async, [set, folder] {
      const auto from = std::chrono::steady_clock::now();
      auto outcome = testing::run_program(set, folder + ".held", {"KVN_MACHINE=" + folder});
      return std::make_pair(std::move(outcome), std::chrono::steady_clock::now() - from);
    });
    runs.push_back({folder, std::move(locker), std::move(setting)});
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.kind) + " lock on " + c.file);
    const auto [outcome, took] = runs[i].set.get();
    EXPECT_EQ(outcome.code.value_or(-1), 2) << outcome.err;
    EXPECT_LT(took, 55s);
    const std::string holder = c.holder_known ? "(held by process " + std::to_string(runs[i].locker.pid()) +
                                                    " (kvn_other_accounts_tests) of " + account_of(other) + ")"
                                              : "(held by a holder that is unknown)";
    const std::string line = c.line + runs[i].folder + "/registry";
    const auto at = outcome.err.find(line);
    ASSERT_NE(at, std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find(holder, at), std::string::npos) << outcome.err;
    let_go(runs[i].locker);
  }
}

// A killed dump service's lock file, the owner's, locked by another account: the owner's
// service names that account, not the file's owner.
TEST_F(LockHolderAccounts, AKilledServicesNameLockedByAnotherAccountNamesThatAccount) {
  ASSERT_EQ(owners_service(SIGKILL), "serving");
  for (const other_account& other : kOthers) {
    SCOPED_TRACE("uid " + std::to_string(other.uid));
    auto locker = lock_as(other.uid, service_file(".lock"), "flock-ex");
    const auto service = run_program_as(kOwner, {KVN_DUMPWRIGHT_PATH, "--service"});
    EXPECT_EQ(service.code.value_or(-1), 3);
    EXPECT_EQ(service.err, std::string("Dumpwright service: the endpoint ") + kDumpService + " is held by " +
                               account_of(other.uid) + "\n");
    let_go(locker);
  }
  EXPECT_EQ(owners_service(SIGTERM), "serving");
}

// Another account's empty folder, FIFO or link at the lock or socket name of the owner's
// pipe and dump service is removed and the name served; a folder with an entry stays, and
// the line names its owner.
TEST_F(LockHolderAccounts, WhatAnotherAccountPutsAtTheOwnersNamesIsRemovedOrNamed) {
  const std::string pipe_lock = pipe_lock_file();
  ASSERT_EQ(owners_service(SIGKILL), "serving");
  const std::string pipe_socket = pipe_lock.substr(0, pipe_lock.size() - 5) + ".sock";
  const uid_t other = kOthers[0].uid;
  auto plant = [&](const std::string& path, const std::string& what) {
    std::filesystem::remove_all(path);
    int made = -1;
    if (what == "an empty folder" || what == "a folder with an entry") {
      made = ::mkdir(path.c_str(), 0755);
    } else if (what == "a FIFO") {
      made = ::mkfifo(path.c_str(), 0644);
    } else if (what == "a link") {
      made = ::symlink("/etc/passwd", path.c_str());
    }
    ASSERT_EQ(made, 0) << what << " at " << path;
    if (what == "a folder with an entry") {
      const std::string inside = path + "/entry";
      ASSERT_EQ(::close(::open(inside.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
      ASSERT_EQ(::lchown(inside.c_str(), other, other), 0);
    }
    ASSERT_EQ(::lchown(path.c_str(), other, other), 0);
  };
  for (const std::string& name : {std::string("lock"), std::string("socket")}) {
    for (const char* what : {"an empty folder", "a FIFO", "a link"}) {
      SCOPED_TRACE(std::string(what) + " at the " + name + " names");
      plant(name == "lock" ? pipe_lock : pipe_socket, what);
      plant(service_file(name == "lock" ? ".lock" : ".sock"), what);
      EXPECT_EQ(owners_tray_server(), std::vector<std::string>{"serving"});
      EXPECT_EQ(owners_service(SIGTERM), "serving");
    }
    SCOPED_TRACE("a folder with an entry at the " + name + " names");
    const std::string at_pipe = name == "lock" ? pipe_lock : pipe_socket;
    const std::string at_service = service_file(name == "lock" ? ".lock" : ".sock");
    plant(at_pipe, "a folder with an entry");
    plant(at_service, "a folder with an entry");
    const std::string file = name == "lock" ? "the lock file " : "the socket file ";
    const std::string stays = " is a folder of " + account_of(other) + " and can't be removed (it is not empty); ";
    EXPECT_EQ(owners_tray_server(), (std::vector<std::string>{"not started", "pipes: " + file + at_pipe + stays +
                                                                                 "the pipe " +
                                                                                 platform::as_one_line(kOwnersTray) +
                                                                                 " is not served"}));
    const auto service = run_program_as(kOwner, {KVN_DUMPWRIGHT_PATH, "--service"});
    EXPECT_EQ(service.code.value_or(-1), 3);
    EXPECT_NE(service.err.find("rpc: " + file + at_service + stays + "the endpoint " + kDumpService +
                               " is not served\n"),
              std::string::npos)
        << service.err;
    std::filesystem::remove_all(at_pipe);
    std::filesystem::remove_all(at_service);
  }
}

// Another account's live tray server at the owner's pipe name: the owner's tray server
// does not start and says whose server holds the name.
TEST_F(LockHolderAccounts, AnotherAccountsServerAtTheOwnersPipeNameIsNamed) {
  for (const other_account& other : kOthers) {
    SCOPED_TRACE("uid " + std::to_string(other.uid));
    auto held = start(other.uid, "tray_server_tells", {kOwnersTray}, other.session);
    ASSERT_EQ(held.read_line_unless_hung(60s).value_or("nothing said"), "serving");
    ASSERT_EQ(held.read_line_unless_hung(60s).value_or("nothing said"), "end");
    EXPECT_EQ(owners_tray_server(),
              (std::vector<std::string>{"not started", "pipes: " + platform::as_one_line(kOwnersTray) +
                                                           " is held by another server, process " +
                                                           std::to_string(held.pid()) +
                                                           " (kvn_other_accounts_tests) of " + account_of(other.uid) +
                                                           "; the pipe is not served"}));
    let_go(held);
  }
}

}  // namespace
}  // namespace kvn
