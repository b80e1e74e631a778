// Closing holds at once and in every running program of the owner's or root's. A missing
// machine folder is made closed (0700). A program of the owner's that serves nothing and
// only waits fits a close and a reopening on its own. Root's dump service gives its
// endpoint lock file to the owner, so the owner's close narrows it. And what another
// account made in the shared places is taken out of the way: removed, or a folder it
// filled renamed to a reserved name (another where that account made the reserved one
// first), said once and never again; on a machine narrowed to its group too, for the
// accounts outside it, while the entries of a member that holds the group only in its
// running process stay.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "platform/pipes/pipe_name.h"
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

// The name of the socket file of the pipe argv[1] in the machine's pipes/.
KVN_TEST_CHILD(names_the_pipes_socket) {
  const auto pipe = platform::pipe_name::parse(platform::from_utf8(argv[1]));
  testing::child_say(pipe ? pipe->socket_file() : "no pipe name");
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

// The inode of `path` (without following a link), or 0.
ino_t inode_of(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The entries of `uid` in the shared places of the machine `root` ("<place>/<name>"),
// with their inodes.
std::map<std::string, ino_t> shared_entries_of(const std::string& root, uid_t uid) {
  std::map<std::string, ino_t> found;
  for (const char* place : {"registry", "objects", "pipes", "rpc", "sessions"}) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root + "/" + place, ec)) {
      struct stat st{};
      if (::lstat(entry.path().c_str(), &st) == 0 && st.st_uid == uid)
        found[std::string(place) + "/" + entry.path().filename().string()] = st.st_ino;
    }
  }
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
                         "); another account uses it only where its owner opens it to that account (group write "
                         "for the folder's group's members, other write for every account)\n");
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
  ASSERT_EQ(waiting.read_line_unless_hung(60s).value_or("nothing said"), "written");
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
  EXPECT_EQ(waiting.wait_for_unless_hung(60s).value_or(-1), 0);
}

// Root's dump service on the owner's opened machine: its endpoint lock file is the
// owner's and 0644, as on a closed machine, so another account can't link it; once the
// service is killed the owner's next start, which closes the machine, takes the free file
// out of rpc/, and root's service then makes its own, the owner's and 0644 again.
TEST_F(ClosedAtOnce, RootsEndpointLockFileIsTheOwnersAndNoOtherAccountLinksIt) {
  const uid_t other = kOthers[0].uid;
  const std::string links = platform::machine::current().root() + "/links";
  ASSERT_EQ(::mkdir(links.c_str(), 0700), 0);
  ASSERT_EQ(::chown(links.c_str(), other, other), 0);
  std::vector<std::string> locks;
  {
    auto service = start(0, "turns_into_program", {KVN_DUMPWRIGHT_PATH, "--service"});
    ASSERT_EQ(service.read_line_unless_hung(60s).value_or("nothing said"), kServing);
    locks = endpoint_lock_files(folder_);
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(owner_of(locks[0]), kOwner);
    EXPECT_EQ(mode_of(locks[0]), 0644);
    EXPECT_EQ(run_as(other, {"/bin/ln", locks[0], links + "/endpoint.lock"}).substr(0, 2), "1 ");
    EXPECT_EQ(owner_of(links + "/endpoint.lock"), static_cast<uid_t>(-1));
    service.kill(SIGKILL);
    service.wait_for_unless_hung(60s);
  }
  ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
  EXPECT_EQ(regtool(kOwner, {"query", "HKLM\\SOFTWARE\\Owner", "Account"}).substr(0, 2), "0 ");
  EXPECT_TRUE(endpoint_lock_files(folder_).empty());
  auto service = start(0, "turns_into_program", {KVN_DUMPWRIGHT_PATH, "--service"});
  EXPECT_EQ(service.read_line_unless_hung(60s).value_or("nothing said"), kServing);
  locks = endpoint_lock_files(folder_);
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(owner_of(locks[0]), kOwner);
  EXPECT_EQ(mode_of(locks[0]), 0644);
  // Ended by its ending signal, which it takes on its own thread (none of the layer's).
  service.kill(SIGTERM);
  EXPECT_EQ(service.wait_for_unless_hung(60s).value_or(-1), 0);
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
    ASSERT_EQ(writer.read_line_unless_hung(60s).value_or("nothing said"), "written");
    writer.kill(SIGKILL);
    writer.wait_for_unless_hung(60s);
  }
  ASSERT_NO_FATAL_FAILURE(others_copies_in_place(folder_, other));
  ASSERT_EQ(owner_of(folder_ + "/registry/store.sync"), other);
  // At store files' names: what is no regular store file is not the store's to take back.
  others_hand("mkdir registry/store.db-journal registry/store.db.7.8.new && "
              "touch registry/store.db-journal/inside registry/store.db.7.8.new/inside registry/store.changed.9.9.new");

  ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
  const auto first = run_program_as(kOwner, {KVN_REGTOOL_PATH, "set", "HKLM\\SOFTWARE\\Owner", "Closed", "REG_SZ",
                                              "yes"});
  EXPECT_EQ(first.code, 0) << first.err;
  const auto renamed = lines_with(first.err, "can't be removed from the closed machine");
  EXPECT_EQ(renamed.size(), 6u) << first.err;
  for (const char* entry : {"objects/xdir", "pipes/xdir", "rpc/xdir", "sessions/xdir", "registry/store.db-journal",
                            "registry/store.db.7.8.new"}) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(lines_with(first.err, folder_ + "/" + entry + " of " + account_name(other)).size(), 1u) << first.err;
    EXPECT_EQ(mode_of(folder_ + "/" + entry), -1);
  }
  EXPECT_EQ(mode_of(folder_ + "/registry/x-note"), -1);
  EXPECT_EQ(mode_of(folder_ + "/registry/store.changed.9.9.new"), -1);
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

// Another account makes, while the machine is opened, the reserved name that a close
// would give its filled folder at a named event's record and at a pipe's socket file: the
// close still frees both names. The owner's first program after it creates the event and
// says one line for each, naming another reserved name; the next programs say nothing, and
// the owner's tray server serves the pipe's name.
TEST_F(ClosedAtOnce, AReservedNameAnotherAccountMadeFirstKeepsNoNameTaken) {
  constexpr const char* kPipe = "\\\\.\\pipe\\T8ev";
  const uid_t other = kOthers[0].uid;
  std::string socket;
  {
    auto naming = start(other, "names_the_pipes_socket", {kPipe}, kOthers[0].session);
    socket = naming.read_line_unless_hung(60s).value_or("nothing said");
    ASSERT_EQ(naming.wait_for_unless_hung(60s).value_or(-1), 0);
  }
  ASSERT_TRUE(socket.ends_with(".sock")) << socket;
  const std::vector<std::string> names = {"objects/n-T8ev", "pipes/" + socket};
  for (const std::string& name : names)
    others_hand("mkdir " + name + " && touch " + name + "/inside");
  for (const std::string& name : names) {
    const std::string reserved = name.substr(0, name.find('/') + 1) + ".left-by-" + std::to_string(other) + "-" +
                                 std::to_string(inode_of(folder_ + "/" + name));
    others_hand("mkdir " + reserved + " && touch " + reserved + "/inside");
  }

  ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
  const auto event_by_owner = [&](std::string& lines) {
    auto owners = start(kOwner, "acts_and_tells", {"event", "T8ev"});
    const std::string said = owners.read_line_unless_hung(60s).value_or("nothing said");
    for (std::string line; (line = owners.read_line_unless_hung(60s).value_or("end")) != "end";) lines += line + "\n";
    EXPECT_EQ(owners.wait_for_unless_hung(60s).value_or(-1), 0);
    return said;
  };
  std::string lines;
  EXPECT_EQ(event_by_owner(lines), "event 0") << lines;
  EXPECT_EQ(lines_with(lines, "can't be removed from the closed machine").size(), 2u) << lines;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto said = lines_with(lines, folder_ + "/" + name + " of " + account_name(other));
    ASSERT_EQ(said.size(), 1u) << lines;
    EXPECT_NE(said[0].find(": renamed .left-by-" + std::to_string(other) + "-"), std::string::npos) << said[0];
    EXPECT_EQ(mode_of(folder_ + "/" + name), -1);
  }
  // The next programs say nothing of them.
  EXPECT_EQ(regtool(kOwner, {"query", "HKLM\\SOFTWARE\\Owner", "Account"}),
            "0 HKEY_LOCAL_MACHINE\\SOFTWARE\\Owner\n    Account    REG_SZ    owner\n");
  lines.clear();
  EXPECT_EQ(event_by_owner(lines), "event 0");
  EXPECT_EQ(lines, "");
  auto server = start(kOwner, "serves_its_tray", {kPipe});
  EXPECT_EQ(server.read_line_unless_hung(60s).value_or("nothing said"), "serving");
  server.write_line("end");
  EXPECT_EQ(server.wait_for_unless_hung(60s).value_or(-1), 0);
}

// A machine of the group G, opened to every account (1777) and used by its owner O, a
// member of G. An account Y outside G serves a pipe and fills folders in objects/, rpc/
// and sessions/; a member M, in G only through its running process's groups, serves a
// pipe of its own and does the same. O narrows the machine to its group (2770) and runs
// one program: each of Y's entries is gone from its name, one line for each folder it
// renamed naming Y as an account the machine no longer admits, and O's tray server serves
// Y's pipe name; each of M's entries stays.
class NarrowedMachine : public ::testing::Test, public runs_in_group<4260> {
 protected:
  // G (4260): neither O's nor M's primary group.
  static constexpr uid_t kMember = kOthers[1].uid;   // M
  static constexpr uid_t kOutsider = kOthers[0].uid; // Y

  void SetUp() override {
    if (const std::string why_not = testing::why_other_accounts_cannot_run(); !why_not.empty()) GTEST_SKIP() << why_not;
    ASSERT_NO_FATAL_FAILURE(owners_machine_folder(folder_));
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder_.c_str(), kOwner, kGroup), 0);
    ASSERT_EQ(::chmod(folder_.c_str(), 01777), 0);
    const auto used = in_group(kOwner, {KVN_REGTOOL_PATH, "set", "HKLM\\SOFTWARE\\Owner", "Used", "REG_SZ", "yes"});
    ASSERT_EQ(used.code, 0) << used.out << used.err;
  }
};

TEST_F(NarrowedMachine, TheEntriesOfAnAccountNoLongerAdmittedAreTakenOutOfTheWay) {
  constexpr const char* kOutsidersPipe = "\\\\.\\pipe\\NarrowedTray";
  auto members = start_in_group(kMember, "serves_its_tray", {"\\\\.\\pipe\\MemberTray"}, kOthers[1].session);
  ASSERT_EQ(members.read_line_unless_hung(60s).value_or("nothing said"), "serving");
  auto outsiders = start(kOutsider, "serves_its_tray", {kOutsidersPipe}, kOthers[0].session);
  ASSERT_EQ(outsiders.read_line_unless_hung(60s).value_or("nothing said"), "serving");
  const std::string fill = "cd \"$KVN_MACHINE\" && for p in objects rpc sessions; do mkdir $p/$0 && "
                           "touch $p/$0/inside $p/$0-file || exit 1; done";
  EXPECT_EQ(run_as(kOutsider, {"/bin/sh", "-c", fill, "outsider"}), "0 ");
  const auto filled = in_group(kMember, {"/bin/sh", "-c", fill, "member"});
  EXPECT_EQ(filled.code, 0) << filled.err;
  const auto outsiders_entries = shared_entries_of(folder_, kOutsider);
  const auto members_entries = shared_entries_of(folder_, kMember);
  for (const char* entry : {"objects/outsider", "rpc/outsider-file", "sessions/outsider"})
    ASSERT_EQ(outsiders_entries.count(entry), 1u) << entry;
  ASSERT_EQ(members_entries.count("objects/member"), 1u);

  ASSERT_EQ(::chmod(folder_.c_str(), 02770), 0);
  const auto narrowed = in_group(kOwner, {KVN_REGTOOL_PATH, "query", "HKLM\\SOFTWARE\\Owner", "Used"});
  EXPECT_EQ(narrowed.code, 0) << narrowed.err;
  EXPECT_EQ(lines_with(narrowed.err, "closed machine").size(), 0u) << narrowed.err;
  EXPECT_EQ(lines_with(narrowed.err, "of " + account_name(kOutsider) + " (uid " + std::to_string(kOutsider) +
                                         "), an account the machine no longer admits, can't be removed (not "
                                         "empty): renamed .left-by-")
                .size(),
            3u)
      << narrowed.err;
  for (const auto& [entry, inode] : outsiders_entries)
    EXPECT_NE(inode_of(folder_ + "/" + entry), inode) << entry << " of the outsider stays";
  for (const auto& [entry, inode] : members_entries)
    EXPECT_EQ(inode_of(folder_ + "/" + entry), inode) << entry << " of the member is gone";

  auto owners = start_in_group(kOwner, "serves_its_tray", {kOutsidersPipe}, "1");
  EXPECT_EQ(owners.read_line_unless_hung(60s).value_or("nothing said"), "serving");
  for (auto* server : {&owners, &members}) {
    server->write_line("end");
    EXPECT_EQ(server->wait_for(60s).value_or(-1), 0);
  }
  outsiders.kill(SIGKILL);
  outsiders.wait_for_unless_hung(60s);
}

}  // namespace
}  // namespace kvn
