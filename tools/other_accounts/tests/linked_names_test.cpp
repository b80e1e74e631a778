// What another account linked, locked or made at the layer's names while the machine was
// opened is taken out at a narrowing and a close. On a machine of the group G, opened to
// every account and used by its owner O: Y (outside G) can link none of O's files but the
// nine fixed ones; a hard link Y made of the owner's objects/.namespace.lock at a pipe's and
// at an RPC endpoint's lock file name is gone, so O's servers serve those names while O's
// named objects answer at once; a link of a live server's lock file at another server's
// name keeps no name busy, nor does Y's lock of a stopped server's lock file once Y is no
// longer admitted; the layer's fixed files keep their inodes whatever their link count;
// and what Y made at another account's profile name in C:\Users is moved out of the way,
// so that account's profile is its own.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/base/machine.h"
#include "platform/pipes/named_pipe.h"
#include "platform/sync/event.h"
#include "platform/system/file_mapping.h"
#include "platform/base/utf16.h"
#include "platform/pipes/pipe_name.h"
#include "platform/rpc/detail/rpc_internal.h"
#include "testing/child_process.h"
#include "testing/other_users.h"
#include "tools/other_accounts/tests/accounts.h"
#include "tools/other_accounts/tests/opened_machine.h"

namespace kvn {
namespace {

using namespace std::chrono_literals;
using namespace other_accounts;

constexpr const char* kServing = "Dumpwright service: serving [ostrelDumpwright64]";
constexpr const wchar_t* kServiceEndpoint = L"[ostrelDumpwright64]";
constexpr const char* kPipe = "\\\\.\\pipe\\LinkedTray";

// The name of the lock file of the pipe argv[1] in the machine's pipes/.
KVN_TEST_CHILD(names_the_pipes_lock_file) {
  const auto pipe = platform::pipe_name::parse(platform::from_utf8(argv[1]));
  testing::child_say(pipe ? pipe->lock_file() : "no pipe name");
  return 0;
}

// O's programs: hold the named event LinkedOwnersEvent and the named mapping
// LinkedOwnersMap, serve the pipe LinkedOwnersPipe. Say "holding" and hold them until told.
KVN_TEST_CHILD(holds_owners_objects) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"LinkedOwnersEvent");
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"LinkedOwnersMap");
  HANDLE pipe = CreateNamedPipeW(L"\\\\.\\pipe\\LinkedOwnersPipe", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                 4096, 4096, 0, nullptr);
  if (event == nullptr || mapping == nullptr || pipe == INVALID_HANDLE_VALUE) {
    testing::child_say("not held " + std::to_string(GetLastError()));
    return 1;
  }
  testing::child_say("holding");
  testing::child_hear();
  CloseHandle(pipe);
  CloseHandle(mapping);
  CloseHandle(event);
  return 0;
}

ino_t inode_of(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

uid_t owner_of(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The layer's fixed files below the shared places.
constexpr const char* kFixedFiles[] = {"objects/.namespace.lock", "objects/names.gate",   "objects/share_modes.gate",
                                       "objects/byte_range_locks.table", "registry/store.db", "registry/store.db-wal",
                                       "registry/store.db-shm",          "registry/store.sync", "registry/store.changed"};

// The machine of the group G (O a member, N a member through its process's groups, Y
// outside), opened to every account (1777) and used by O.
class LinkedNames : public ::testing::Test, public runs_in_group<4261> {
 protected:
  static constexpr uid_t kMember = kOthers[1].uid;    // N: has no name, its profile is its number
  static constexpr uid_t kOutsider = kOthers[0].uid;  // Y

  void SetUp() override {
    if (const std::string why_not = testing::why_other_accounts_cannot_run(); !why_not.empty()) GTEST_SKIP() << why_not;
    ASSERT_NO_FATAL_FAILURE(owners_machine_folder(folder_));
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder_.c_str(), kOwner, kGroup), 0);
    ASSERT_NO_FATAL_FAILURE(open_and_fit());
  }

  // Opens the machine to every account, and O's program fits it.
  void open_and_fit() {
    ASSERT_EQ(::chmod(folder_.c_str(), 01777), 0);
    const auto used = in_group(kOwner, {KVN_REGTOOL_PATH, "set", "HKLM\\SOFTWARE\\Owner", "Used", "REG_SZ", "yes"});
    ASSERT_EQ(used.code, 0) << used.out << used.err;
  }

  // Y's shell `script`, run in the machine folder.
  void outsiders_hand(const std::string& script) {
    ASSERT_EQ(run_as(kOutsider, {"/bin/sh", "-c", "cd \"$KVN_MACHINE\" && " + script}), "0 ");
  }

  // The first line of O's child `words` (other_account_acts's), with G.
  std::string owners_act(const std::vector<std::string>& words) {
    auto acting = start_in_group(kOwner, "other_account_acts", words);
    const std::string said = acting.read_line_unless_hung(60s).value_or("nothing said");
    EXPECT_EQ(acting.wait_for_unless_hung(60s).value_or(-1), 0);
    return said;
  }

  void servers_serve_linked_names_after(mode_t mode);
  void servers_serve_past_a_linked_live_lock_after(mode_t mode);

  // The lock file name of the pipe kPipe, below the machine folder.
  std::string pipes_lock_file() {
    auto naming = start_in_group(kOwner, "names_the_pipes_lock_file", {kPipe});
    const std::string lock = "pipes/" + naming.read_line_unless_hung(60s).value_or("nothing said");
    EXPECT_EQ(naming.wait_for_unless_hung(60s).value_or(-1), 0);
    return lock;
  }

  // O's dump service at `endpoint` (its brand's name when empty), serving.
  testing::child_process owners_service(const std::string& endpoint = "") {
    std::vector<std::string> words = {KVN_DUMPWRIGHT_PATH, "--service"};
    if (!endpoint.empty()) words.insert(words.end(), {"--endpoint", endpoint});
    auto service = start(0, "turns_into_program", in_group_words(kOwner, words), "1");
    EXPECT_EQ(service.read_line_unless_hung(60s).value_or("nothing said"),
              endpoint.empty() ? std::string(kServing) : "Dumpwright service: serving " + endpoint);
    return service;
  }

  std::map<std::string, ino_t> fixed_inodes() {
    std::map<std::string, ino_t> found;
    for (const char* name : kFixedFiles) found[name] = inode_of(folder_ + "/" + name);
    return found;
  }
};

// Y's links of objects/.namespace.lock at the lock file names of O's pipe and of O's dump
// service's endpoint, then the machine narrowed or closed (`mode`): O's next program says
// one line for each and both names are free; O's tray server and dump service serve them,
// and O's event is made while they serve (a server holding the gate's inode would hold
// every named object call up to the gate's wait limit, then answer 32).
void LinkedNames::servers_serve_linked_names_after(mode_t mode) {
  std::string pipe_lock;
  {
    auto naming = start_in_group(kOwner, "names_the_pipes_lock_file", {kPipe});
    pipe_lock = "pipes/" + naming.read_line_unless_hung(60s).value_or("nothing said");
    ASSERT_EQ(naming.wait_for_unless_hung(60s).value_or(-1), 0);
  }
  ASSERT_TRUE(pipe_lock.ends_with(".lock")) << pipe_lock;
  const std::string endpoint_lock = "rpc/" + platform::rpc::detail::endpoint_hash(kServiceEndpoint) + ".lock";
  const ino_t gate = inode_of(folder_ + "/objects/.namespace.lock");
  outsiders_hand("ln objects/.namespace.lock " + pipe_lock + " && ln objects/.namespace.lock " + endpoint_lock);
  ASSERT_EQ(inode_of(folder_ + "/" + pipe_lock), gate);

  ASSERT_EQ(::chmod(folder_.c_str(), mode), 0);
  const auto fitted = in_group(kOwner, {KVN_REGTOOL_PATH, "query", "HKLM\\SOFTWARE\\Owner", "Used"});
  EXPECT_EQ(fitted.code, 0) << fitted.err;
  for (const std::string& name : {pipe_lock, endpoint_lock}) {
    EXPECT_EQ(lines_with(fitted.err, folder_ + "/" + name + " is one of the machine's fixed files").size(), 1u)
        << fitted.err;
    EXPECT_EQ(inode_of(folder_ + "/" + name), 0u) << name;
  }
  EXPECT_EQ(inode_of(folder_ + "/objects/.namespace.lock"), gate);

  auto tray = start_in_group(kOwner, "serves_its_tray", {kPipe});
  ASSERT_EQ(tray.read_line_unless_hung(60s).value_or("nothing said"), "serving");
  auto service = start(0, "turns_into_program", in_group_words(kOwner, {KVN_DUMPWRIGHT_PATH, "--service"}), "1");
  ASSERT_EQ(service.read_line_unless_hung(60s).value_or("nothing said"), kServing);
  for (const std::string& name : {pipe_lock, endpoint_lock}) {
    EXPECT_NE(inode_of(folder_ + "/" + name), 0u) << name;
    EXPECT_NE(inode_of(folder_ + "/" + name), gate) << name;
  }
  EXPECT_EQ(owners_act({"event", "LinkedEvent"}), "event 0");
  tray.write_line("stop");
  EXPECT_EQ(tray.wait_for_unless_hung(60s).value_or(-1), 0);
  service.kill(SIGTERM);
  EXPECT_EQ(service.wait_for_unless_hung(60s).value_or(-1), 0);
}

TEST_F(LinkedNames, ALinkAtAServersLockFileNameIsTakenOutAtANarrowing) {
  servers_serve_linked_names_after(02770);
}

TEST_F(LinkedNames, ALinkAtAServersLockFileNameIsTakenOutAtAClose) { servers_serve_linked_names_after(0700); }

// Every regular file below the shared places that O's programs keep while they run (a
// named event's record, a mapping's record and data, a pipe's lock file, record and
// free-instance word, an endpoint's lock file and map record, session records) but the
// nine fixed ones: Y's hard link of each is refused (none is writable by another account).
TEST_F(LinkedNames, AnotherAccountLinksNoFileOfTheOwnersButTheFixedOnes) {
  auto holder = start_in_group(kOwner, "holds_owners_objects", {});
  ASSERT_EQ(holder.read_line_unless_hung(60s).value_or("nothing said"), "holding");
  auto service = owners_service();
  std::vector<std::string> owners;
  for (const char* place : {"registry", "objects", "pipes", "rpc", "sessions"}) {
    DIR* dir = ::opendir((folder_ + "/" + place).c_str());
    if (dir == nullptr) continue;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = std::string(place) + "/" + entry->d_name;
      struct stat st{};
      if (::lstat((folder_ + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != kOwner ||
          std::find(std::begin(kFixedFiles), std::end(kFixedFiles), name) != std::end(kFixedFiles))
        continue;
      owners.push_back(name);
    }
    ::closedir(dir);
  }
  const auto kept = [&](const std::string& begins, const std::string& ends) {
    return std::count_if(owners.begin(), owners.end(),
                         [&](const std::string& name) { return name.starts_with(begins) && name.ends_with(ends); });
  };
  EXPECT_EQ(kept("objects/n-LinkedOwnersEvent", "Event"), 1);
  EXPECT_EQ(kept("objects/n-LinkedOwnersMap", ".data"), 1);
  EXPECT_EQ(kept("pipes/", ".lock"), 1);
  EXPECT_EQ(kept("pipes/", ".free"), 1);
  EXPECT_EQ(kept("rpc/", ".lock"), 1);
  std::string script = "cd \"$KVN_MACHINE\" && for f in";
  for (const std::string& name : owners) script += " '" + name + "'";
  script += "; do ln \"$f\" y-link 2>/dev/null && echo \"linked $f\" && rm -f y-link; done; true";
  EXPECT_EQ(run_as(kOutsider, {"/bin/sh", "-c", script}), "0 ");
  holder.write_line("end");
  EXPECT_EQ(holder.wait_for_unless_hung(60s).value_or(-1), 0);
  service.kill(SIGTERM);
  EXPECT_EQ(service.wait_for_unless_hung(60s).value_or(-1), 0);
}

// A link of O's live dump service's endpoint lock file at another endpoint's and at a
// pipe's lock file name, as an earlier build's 0666 endpoint lock files let another
// account make it (planted by root here), then the machine narrowed or closed (`mode`):
// O's servers of those names serve while the first service serves on with its own file.
void LinkedNames::servers_serve_past_a_linked_live_lock_after(mode_t mode) {
  const std::string pipe_lock = pipes_lock_file();
  ASSERT_TRUE(pipe_lock.ends_with(".lock")) << pipe_lock;
  auto service = owners_service();
  const std::string endpoint_lock = "rpc/" + platform::rpc::detail::endpoint_hash(kServiceEndpoint) + ".lock";
  const std::string second_lock = "rpc/" + platform::rpc::detail::endpoint_hash(L"LinkedSecond") + ".lock";
  const ino_t live = inode_of(folder_ + "/" + endpoint_lock);
  ASSERT_NE(live, 0u);
  for (const std::string& name : {second_lock, pipe_lock})
    ASSERT_EQ(::link((folder_ + "/" + endpoint_lock).c_str(), (folder_ + "/" + name).c_str()), 0) << name;

  ASSERT_EQ(::chmod(folder_.c_str(), mode), 0);
  const auto fitted = in_group(kOwner, {KVN_REGTOOL_PATH, "query", "HKLM\\SOFTWARE\\Owner", "Used"});
  EXPECT_EQ(fitted.code, 0) << fitted.err;
  auto second = owners_service("LinkedSecond");
  auto tray = start_in_group(kOwner, "serves_its_tray", {kPipe});
  EXPECT_EQ(tray.read_line_unless_hung(60s).value_or("nothing said"), "serving");
  EXPECT_EQ(inode_of(folder_ + "/" + endpoint_lock), live);
  for (const std::string& name : {second_lock, pipe_lock}) {
    EXPECT_NE(inode_of(folder_ + "/" + name), 0u) << name;
    EXPECT_NE(inode_of(folder_ + "/" + name), live) << name;
  }
  tray.write_line("stop");
  EXPECT_EQ(tray.wait_for_unless_hung(60s).value_or(-1), 0);
  for (auto* server : {&second, &service}) {
    server->kill(SIGTERM);
    EXPECT_EQ(server->wait_for(60s).value_or(-1), 0);
  }
}

TEST_F(LinkedNames, ALinkOfALiveServersLockFileKeepsNoOtherNameBusyAfterANarrowing) {
  servers_serve_past_a_linked_live_lock_after(02770);
}

TEST_F(LinkedNames, ALinkOfALiveServersLockFileKeepsNoOtherNameBusyAfterAClose) {
  servers_serve_past_a_linked_live_lock_after(0700);
}

// Y's flock through a read-only descriptor of the lock file O's killed dump service left
// and of the one O's killed tray server left, taken while the machine was opened and kept
// across the close: O's next program frees each name with a line naming Y's process, and
// O's servers serve them.
TEST_F(LinkedNames, AnotherAccountsLockOfAStoppedServersLockFileIsFreedAtTheClose) {
  const std::string pipe_lock = pipes_lock_file();
  const std::string endpoint_lock = "rpc/" + platform::rpc::detail::endpoint_hash(kServiceEndpoint) + ".lock";
  {
    // Both killed once both serve: a start of O's after a kill takes the free lock file out.
    auto service = owners_service();
    auto tray = start_in_group(kOwner, "serves_its_tray", {kPipe});
    ASSERT_EQ(tray.read_line_unless_hung(60s).value_or("nothing said"), "serving");
    for (auto* server : {&service, &tray}) {
      server->kill(SIGKILL);
      server->wait_for_unless_hung(60s);
    }
  }
  std::vector<testing::child_process> lockers;
  for (const std::string& name : {endpoint_lock, pipe_lock}) {
    ASSERT_NE(inode_of(folder_ + "/" + name), 0u) << name;
    lockers.push_back(start(kOutsider, "locks_read_only", {folder_ + "/" + name, "flock-ex"}, kOthers[0].session));
    ASSERT_EQ(lockers.back().read_line_unless_hung(60s).value_or("nothing said"), "locked") << name;
  }

  ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
  const auto fitted = in_group(kOwner, {KVN_REGTOOL_PATH, "query", "HKLM\\SOFTWARE\\Owner", "Used"});
  EXPECT_EQ(fitted.code, 0) << fitted.err;
  for (std::size_t i = 0; i < lockers.size(); ++i) {
    const std::string name = i == 0 ? endpoint_lock : pipe_lock;
    EXPECT_EQ(lines_with(fitted.err, folder_ + "/" + name + " is held by process " +
                                         std::to_string(lockers[i].pid()))
                  .size(),
              1u)
        << fitted.err;
  }
  auto service = owners_service();
  auto tray = start_in_group(kOwner, "serves_its_tray", {kPipe});
  EXPECT_EQ(tray.read_line_unless_hung(60s).value_or("nothing said"), "serving");
  tray.write_line("stop");
  EXPECT_EQ(tray.wait_for_unless_hung(60s).value_or(-1), 0);
  service.kill(SIGTERM);
  EXPECT_EQ(service.wait_for_unless_hung(60s).value_or(-1), 0);
  for (auto& locker : lockers) {
    locker.write_line("end");
    EXPECT_EQ(locker.wait_for_unless_hung(60s).value_or(-1), 0);
  }
}

// Y's link of objects/.namespace.lock at a named event's record name and of
// objects/names.gate at a name of its own, and a hard-link backup of the whole machine
// folder (cp -al: every file has a second link): after 700 none of the layer's fixed files
// is removed or made anew, Y's links are gone from the shared places, and O's event at the
// linked record's name is made.
TEST_F(LinkedNames, TheFixedFilesKeepTheirFileWhateverTheirLinks) {
  outsiders_hand("ln objects/.namespace.lock objects/n-LinkedRecord && ln objects/names.gate objects/y-gate");
  const std::string backup = folder_ + ".backup";
  ASSERT_EQ(run_as(0, {"/bin/cp", "-al", folder_, backup}), "0 ");
  const auto before = fixed_inodes();
  for (const auto& [name, inode] : before) ASSERT_NE(inode, 0u) << name;

  ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
  EXPECT_EQ(owners_act({"event", "LinkedRecord"}), "event 0");
  EXPECT_EQ(fixed_inodes(), before);
  EXPECT_EQ(inode_of(folder_ + "/objects/y-gate"), 0u);
  EXPECT_NE(inode_of(folder_ + "/objects/n-LinkedRecord"), before.at("objects/.namespace.lock"));
  EXPECT_EQ(in_group(kOwner, {KVN_REGTOOL_PATH, "query", "HKLM\\SOFTWARE\\Owner", "Used"}).out,
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Owner\n    Used    REG_SZ    yes\n");
  EXPECT_EQ(fixed_inodes(), before);
}

// Y's folder at N's profile name (N has not used the machine), then its file at root's
// profile name, and a link of O's objects/names.gate there (O's, as root's profile is):
// after 2770 (N still admitted, Y not) N's profile is made and N's file in it written;
// after 700 root's is, each time, and the gate keeps its file. Each is said once,
// renamed, or (the gate's link) its name removed.
TEST_F(LinkedNames, AProfileNameAnotherAccountTookIsFreedOnceItIsNoLongerAdmitted) {
  const std::string member = std::to_string(kMember);
  const std::string users = folder_ + "/drive_c/Users/";
  outsiders_hand("mkdir -p drive_c/Users/" + member + "/AppData/y");
  ASSERT_EQ(owner_of(users + member), kOutsider);

  ASSERT_EQ(::chmod(folder_.c_str(), 02770), 0);
  const auto narrowed = in_group(kOwner, {KVN_REGTOOL_PATH, "query", "HKLM\\SOFTWARE\\Owner", "Used"});
  EXPECT_EQ(narrowed.code, 0) << narrowed.err;
  EXPECT_EQ(lines_with(narrowed.err, users + member + " of " + account_name(kOutsider)).size(), 1u) << narrowed.err;
  auto members = start_in_group(kMember, "other_account_acts", {"profile-file"}, kOthers[1].session);
  EXPECT_EQ(members.read_line_unless_hung(60s).value_or("nothing said"), "file 0");
  EXPECT_EQ(members.wait_for_unless_hung(60s).value_or(-1), 0);
  EXPECT_EQ(owner_of(users + member), kMember);
  EXPECT_EQ(owner_of(users + member + "/mine.txt"), kMember);

  const ino_t gate = inode_of(folder_ + "/objects/names.gate");
  for (const char* planted : {"touch drive_c/Users/ROOT", "ln objects/names.gate drive_c/Users/root"}) {
    SCOPED_TRACE(planted);
    ASSERT_NO_FATAL_FAILURE(open_and_fit());
    std::filesystem::remove_all(users + "root");
    outsiders_hand(planted);
    ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
    auto roots = start(0, "other_account_acts", {"profile-file"});
    EXPECT_EQ(roots.read_line_unless_hung(60s).value_or("nothing said"), "file 0");
    EXPECT_EQ(roots.wait_for_unless_hung(60s).value_or(-1), 0);
    EXPECT_EQ(owner_of(users + "ROOT"), static_cast<uid_t>(-1));
    EXPECT_NE(owner_of(users + "root/mine.txt"), static_cast<uid_t>(-1));
    EXPECT_EQ(inode_of(folder_ + "/objects/names.gate"), gate);
  }
  // N's own profile stays its own, the machine closed.
  EXPECT_EQ(owner_of(users + member), kMember);
}

}  // namespace
}  // namespace kvn
