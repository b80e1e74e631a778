// Closing holds at once and in every running program of the owner's or root's. A missing
// machine folder is made closed (0700). A program of the owner's that serves nothing and
// only waits fits a close and a reopening on its own. Root's dump service gives its
// endpoint lock file to the owner, so the owner's close narrows it. And what another
// account made in the shared places is taken out of the way: removed, or a folder it
// filled renamed to a reserved name, said once and never again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/registry/registry.h"
#include "testing/child_process.h"
#include "testing/other_users.h"
#include "tools/other_accounts/tests/accounts.h"
#include "tools/other_accounts/tests/opened_machine.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;
using namespace other_accounts;

constexpr const char* kServing = "Dumpwright service: serving [ostrelDumpwright64]";
constexpr const char* kTopLevel[] = {"drive_c", "registry", "objects", "pipes", "rpc", "sessions"};

// Another account: opens the file argv[1] to read and write, else to read; says
// "opened" or "refused <errno>".
KVN_TEST_CHILD(opens_the_file) {
  int fd = ::open(argv[1], O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fd = ::open(argv[1], O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  testing::child_say(fd >= 0 ? std::string("opened") : "refused " + std::to_string(errno));
  if (fd >= 0) ::close(fd);
  return 0;
}

// The mode of `path` (without following a link), or -1.
int mode_of(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

uid_t owner_of(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// What of the machine `root` is still open after a close, "" once none: each top-level
// folder not 0700 and each entry of the shared places that gives group or others write,
// with its mode, and each of `gone` still there.
std::string not_closed(const std::string& root, const std::vector<std::string>& gone) {
  std::string found;
  char mode[16];
  for (const char* name : kTopLevel) {
    if (mode_of(root + "/" + name) != 0700) {
      std::snprintf(mode, sizeof mode, "%04o", mode_of(root + "/" + name));
      found += std::string(" ") + name + " " + mode;
    }
  }
  for (const char* place : {"registry", "objects", "pipes", "rpc", "sessions"}) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root + "/" + place, ec)) {
      const int m = mode_of(entry.path());
      if (m < 0 || (m & 022) == 0) continue;
      std::snprintf(mode, sizeof mode, "%04o", m);
      found += " " + std::string(place) + "/" + entry.path().filename().string() + " " + mode;
    }
  }
  for (const std::string& name : gone)
    if (mode_of(root + "/" + name) >= 0) found += " " + name + " there";
  return found;
}

// The lines of `text` that contain `part`.
std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) found.push_back(line);
  return found;
}

// The endpoint lock files of the machine's rpc/.
std::vector<std::string> endpoint_lock_files(const std::string& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/rpc", ec))
    if (entry.path().extension() == ".lock") found.push_back(entry.path());
  return found;
}

// A missing machine folder, made by the owner's first program under umask 022: 0700, and
// another account is refused as on any closed machine.
class MissingMachineFolder : public ::testing::Test, public runs_as_accounts {
 protected:
  void SetUp() override {
    if (const std::string why_not = testing::why_other_accounts_cannot_run(); !why_not.empty()) GTEST_SKIP() << why_not;
    owners_machine_folder(folder_);
  }
};

TEST_F(MissingMachineFolder, IsMadeClosedToEveryOtherAccount) {
  EXPECT_EQ(run_as(kOwner, {"/bin/sh", "-c", "umask 022 && exec \"$0\" \"$@\"", KVN_REGTOOL_PATH, "set",
                            "HKLM\\SOFTWARE\\Owner", "Account", "REG_SZ", "owner"}),
            "0 ");
  EXPECT_EQ(owner_of(folder_), kOwner);
  EXPECT_EQ(mode_of(folder_), 0700);
  const std::string refused = regtool(kOthers[0].uid, {"query", "HKLM\\SOFTWARE\\Owner"});
  EXPECT_EQ(refused, "2 regtool: the machine folder " + folder_ + " belongs to " + account_name(kOwner) + " (uid " +
                         std::to_string(kOwner) +
                         "); another account uses it only where its owner opens it to others (group or other write "
                         "on the folder)\n");
}

class ClosedAtOnce : public opened_machine_test {
 protected:
  // Another account's entries made by hand in the opened machine: `script` run in the
  // machine folder.
  void others_hand(const std::string& script) {
    ASSERT_EQ(run_as(kOthers[0].uid, {"/bin/sh", "-c", "cd \"$KVN_MACHINE\" && " + script}), "0 ");
  }
};

// The only program of the owner's that runs waits on its input: it fits the close and
// the reopening on its own.
TEST_F(ClosedAtOnce, AProgramThatOnlyWaitsFitsACloseAndAReopening) {
  auto waiting = start(kOwner, "keeps_the_store_open", {});
  ASSERT_EQ(waiting.read_line(60s).value_or("nothing said"), "written");
  others_hand("mkdir objects/xdir sessions/xdir && touch objects/xfile sessions/xfile");
  const std::vector<std::string> gone = {"objects/xdir", "sessions/xdir", "objects/xfile", "sessions/xfile"};

  // Closed with 755, and no program started: looked at until it is so (the bound only
  // catches a hang).
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  std::string open = not_closed(folder_, gone);
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       !open.empty() && std::chrono::steady_clock::now() < until; open = not_closed(folder_, gone))
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(open, "");

  // Opened again, the same program still waiting: the shared files are as open as the
  // folder and the other account uses the machine.
  ASSERT_EQ(::chmod(folder_.c_str(), 01777), 0);
  std::string others;
  for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    others = regtool(kOthers[0].uid, {"set", "HKCU\\Software\\Other", "Again", "REG_SZ", "yes"});
    if (others == "0 ") break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(others, "0 ");
  for (const char* file : {"registry/store.db", "registry/store.sync", "objects/share_modes.gate",
                           "objects/names.gate", "objects/byte_range_locks.table"})
    EXPECT_EQ(mode_of(folder_ + "/" + file), 0666) << file;
  waiting.write_line("end");
  EXPECT_EQ(waiting.wait_for(60s).value_or(-1), 0);
}

// Root's dump service on the owner's opened machine: its endpoint lock file is the
// owner's, so the owner's close narrows it, a link made while opened opens nothing, and
// root's service serves again.
TEST_F(ClosedAtOnce, RootsEndpointLockFileIsTheOwnersAndClosedByTheOwnersClose) {
  const uid_t other = kOthers[0].uid;
  const std::string links = platform::machine::current().root() + "/links";
  ASSERT_EQ(::mkdir(links.c_str(), 0700), 0);
  ASSERT_EQ(::chown(links.c_str(), other, other), 0);
  {
    auto service = start(0, "turns_into_program", {KVN_DUMPWRIGHT_PATH, "--service"});
    ASSERT_EQ(service.read_line(60s).value_or("nothing said"), kServing);
    const auto locks = endpoint_lock_files(folder_);
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(owner_of(locks[0]), kOwner);
    EXPECT_EQ(mode_of(locks[0]), 0666);
    EXPECT_EQ(run_as(other, {"/bin/ln", locks[0], links + "/endpoint.lock"}), "0 ");
    service.kill(SIGKILL);
    service.wait_for(60s);
  }
  ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
  EXPECT_EQ(regtool(kOwner, {"query", "HKLM\\SOFTWARE\\Owner", "Account"}).substr(0, 2), "0 ");
  const auto locks = endpoint_lock_files(folder_);
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(owner_of(locks[0]), kOwner);
  EXPECT_EQ(mode_of(locks[0]), 0600);
  {
    auto opener = start(other, "opens_the_file", {links + "/endpoint.lock"}, kOthers[0].session);
    EXPECT_EQ(opener.read_line(60s).value_or("nothing said"), "refused 13");
    EXPECT_EQ(opener.wait_for(60s).value_or(-1), 0);
  }
  auto service = start(0, "turns_into_program", {KVN_DUMPWRIGHT_PATH, "--service"});
  EXPECT_EQ(service.read_line(60s).value_or("nothing said"), kServing);
  // Ended by its ending signal, which it takes on its own thread (none of the layer's).
  service.kill(SIGTERM);
  EXPECT_EQ(service.wait_for(60s).value_or(-1), 0);
}

// Another account's folders it filled in every place of entries, a file of its own in
// registry/, and store.sync it made again: after the close the owner's first program
// says one line for each folder it renamed, every name they held is free, the store's
// file is the owner's with its content, and the next program says nothing of them.
TEST_F(ClosedAtOnce, AnotherAccountsEntriesAreTakenOutOfTheWay) {
  const uid_t other = kOthers[0].uid;
  others_hand("for p in objects pipes rpc sessions; do mkdir $p/xdir && touch $p/xdir/inside || exit 1; done && "
              "touch registry/x-note");
  {
    auto writer = start(other, "keeps_the_store_open", {}, kOthers[0].session);
    ASSERT_EQ(writer.read_line(60s).value_or("nothing said"), "written");
    writer.kill(SIGKILL);
    writer.wait_for(60s);
  }
  ASSERT_NO_FATAL_FAILURE(others_copies_in_place(folder_, other));
  ASSERT_EQ(owner_of(folder_ + "/registry/store.sync"), other);

  ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
  const auto first = run_program_as(kOwner, {KVN_REGTOOL_PATH, "set", "HKLM\\SOFTWARE\\Owner", "Closed", "REG_SZ",
                                              "yes"});
  EXPECT_EQ(first.code, 0) << first.err;
  const auto renamed = lines_with(first.err, "can't be removed from the closed machine");
  EXPECT_EQ(renamed.size(), 4u) << first.err;
  for (const char* place : {"objects", "pipes", "rpc", "sessions"}) {
    SCOPED_TRACE(place);
    EXPECT_EQ(lines_with(first.err, folder_ + "/" + place + "/xdir of " + account_name(other)).size(), 1u)
        << first.err;
    EXPECT_EQ(mode_of(folder_ + "/" + place + "/xdir"), -1);
  }
  EXPECT_EQ(mode_of(folder_ + "/registry/x-note"), -1);
  EXPECT_EQ(owner_of(folder_ + "/registry/store.sync"), kOwner);
  // The next program says nothing of them.
  EXPECT_EQ(regtool(kOwner, {"query", "HKLM\\SOFTWARE\\Owner", "Closed"}),
            "0 HKEY_LOCAL_MACHINE\\SOFTWARE\\Owner\n    Closed    REG_SZ    yes\n");
  // Opened again, the other account's value is there.
  ASSERT_EQ(::chmod(folder_.c_str(), 0777), 0);
  EXPECT_EQ(regtool(kOwner, {"query", "HKLM\\SOFTWARE\\Owner", "Closed"}).substr(0, 2), "0 ");
  EXPECT_EQ(regtool(other, {"query", "HKCU\\Software\\Other", "Kept"}),
            "0 HKEY_CURRENT_USER\\Software\\Other\n    Kept    REG_SZ    yes\n");
}

}  // namespace
}  // namespace kvn
