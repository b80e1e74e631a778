// Closing a machine takes back what opening gave. Another account hard-links, while the
// machine is opened, the files the owner's programs share with it (the registry's files,
// the gates, the lock file of a pipe its own server took; never the endpoint lock file of
// the owner's dump service, 0644 on every machine); once the owner closes the folder and uses it (or only closes it,
// while its dump service runs), those links open nothing, nothing of its locks holds up
// the owner's programs, and every file keeps its closed mode. Opened again, the machine
// serves the other account as before. hardware/ and certificates/ follow the other
// top-level folders, and each account's profile is its own.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/registry/registry.h"
#include "testing/child_process.h"
#include "testing/file_lock.h"
#include "tools/other_accounts/tests/accounts.h"
#include "tools/other_accounts/tests/opened_machine.h"

namespace kvn {
namespace {

using testing::child_process;
using namespace std::chrono_literals;
using namespace other_accounts;

constexpr const char* kServing = "Dumpwright service: serving [ostrelDumpwright64]";
constexpr const char* kOthersTray = "\\\\.\\pipe\\TakenBackTray";
// The shared places whose files another account may have linked while opened.
constexpr const char* kPlaces[] = {"registry", "objects", "pipes", "rpc"};

// Another account: hard-links every regular file of the machine argv[1]'s shared places
// that it may link into its folder argv[2] (as "<place>_<name>"). Says "linked" and the
// names.
KVN_TEST_CHILD(links_the_shared_files) {
  const std::string root = argv[1];
  const std::string into = argv[2];
  std::string said = "linked";
  for (const char* place : kPlaces) {
    const std::string folder = root + "/" + place;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) continue;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string path = folder + "/" + entry->d_name;
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const std::string link = into + "/" + place + "_" + entry->d_name;
      if (::link(path.c_str(), link.c_str()) == 0) said += " " + std::string(place) + "_" + entry->d_name;
    }
    ::closedir(dir);
  }
  testing::child_say(said);
  return 0;
}

// Another account: opens every link in its folder argv[1] (to read and write, else to
// read), takes on each it opened flock and an OFD write lock (else read lock) over the
// whole file, and says "opened" and the names it opened; holds them until told.
KVN_TEST_CHILD(uses_its_links) {
  std::string said = "opened";
  std::vector<int> held;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
    int fd = ::open(entry.path().c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    testing::take_lock(fd, "flock-ex");
    if (!testing::take_lock(fd, "ofd-write")) testing::take_lock(fd, "ofd-read");
    said += " " + entry.path().filename().string();
    held.push_back(fd);
  }
  testing::child_say(said);
  testing::child_hear();
  for (int fd : held) ::close(fd);
  return 0;
}

// Another account: what below the machine folder argv[1] it can open (read-only, the
// folders too), "reaches" and their paths below the folder.
KVN_TEST_CHILD(reaches_below) {
  std::string said = "reaches";
  open_each_below(argv[1], [&](int fd, const std::string& below) {
    said += " " + below;
    ::close(fd);
  });
  testing::child_say(said);
  return 0;
}

// An account (another, or the owner): writes its HKCU value "Kept" (the registry's store
// open from then on), says "written" (or "write <error>") and waits on its input.
KVN_TEST_CHILD(keeps_the_store_open) {
  HKEY key = nullptr;
  LONG s = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Other", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (s == ERROR_SUCCESS) {
    const wchar_t data[] = L"yes";
    s = RegSetValueExW(key, L"Kept", 0, REG_SZ, reinterpret_cast<const BYTE*>(data), sizeof data);
    RegCloseKey(key);
  }
  testing::child_say(s == ERROR_SUCCESS ? "written" : "write " + std::to_string(s));
  testing::child_hear();
  return 0;
}

// The entries below the shared places of the machine `root` whose mode gives group or
// others write: "<path below root> <mode>" each.
std::vector<std::string> open_files(const std::string& root) {
  std::vector<std::string> found;
  for (const char* place : {"registry", "objects", "pipes", "rpc", "sessions"}) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root + "/" + place, ec)) {
      struct stat st{};
      if (::lstat(entry.path().c_str(), &st) == 0 && (st.st_mode & 022) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
        found.push_back(std::string(place) + "/" + entry.path().filename().string() + " " + mode);
      }
    }
  }
  return found;
}

// The mode of `path` (without following a link), or -1.
int mode_of(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class ClosingTakesBack : public opened_machine_test {
 protected:
  // A folder of the other account's for its links (below the test's passable root).
  std::string links_folder() {
    const std::string links = platform::machine::current().root() + "/links";
    EXPECT_EQ(::mkdir(links.c_str(), 0700), 0);
    EXPECT_EQ(::chown(links.c_str(), kOthers[0].uid, kOthers[0].uid), 0);
    return links;
  }

  std::string links_made(const std::string& links) {
    auto linker = start(kOthers[0].uid, "links_the_shared_files", {folder_, links});
    const std::string said = linker.read_line_unless_hung(60s).value_or("nothing said");
    EXPECT_EQ(linker.wait_for_unless_hung(60s).value_or(-1), 0);
    return said;
  }

  std::string value_query(uid_t uid) { return regtool(uid, {"query", "HKLM\\SOFTWARE\\Owner", "Account"}); }
};

TEST_F(ClosingTakesBack, LinksMadeWhileOpenedOpenNothingOnceTheOwnerClosedAndUsedIt) {
  const uid_t other = kOthers[0].uid;
  // The owner's dump service, killed: its endpoint lock file stays in rpc/. The other
  // account's tray server, killed: the lock file of its pipe stays in pipes/.
  {
    auto service = start(kOwner, "turns_into_program", {KVN_DUMPWRIGHT_PATH, "--service"});
    ASSERT_EQ(service.read_line_unless_hung(60s).value_or("nothing said"), kServing);
    auto tray = start(other, "serves_its_tray", {kOthersTray}, kOthers[0].session);
    ASSERT_EQ(tray.read_line_unless_hung(60s).value_or("nothing said"), "serving");
    service.kill(SIGKILL);
    service.wait_for_unless_hung(60s);
    tray.kill(SIGKILL);
    tray.wait_for_unless_hung(60s);
  }
  const std::string control = run_as(kOwner, {KVN_KESTROX_PATH, "--send", "logs", "--force"});
  const std::string links = links_folder();
  const std::string linked = links_made(links);
  for (const char* name : {"registry_store.db", "registry_store.sync", "objects_share_modes.gate",
                           "objects_names.gate", "objects_byte_range_locks.table"})
    EXPECT_NE(linked.find(std::string(" ") + name), std::string::npos) << name << ": " << linked;
  EXPECT_EQ(linked.find(" rpc_"), std::string::npos) << linked;
  EXPECT_NE(linked.find(" pipes_"), std::string::npos) << linked;

  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  // Its own pipe's lock file is taken out of pipes/; the owner's files keep their names,
  // narrowed, so its links open nothing.
  const std::string closing =
      regtool(kOwner, {"set", "HKLM\\SOFTWARE\\Owner", "Account", "REG_SZ", "after closing"});
  EXPECT_EQ(closing.substr(0, 2), "0 ") << closing;
  EXPECT_EQ(open_files(folder_), std::vector<std::string>{});

  // Through its links it opens only the lock file of its own pipe, which the owner's use
  // took out of pipes/: what it locks there holds up nothing.
  auto user = start(other, "uses_its_links", {links}, kOthers[0].session);
  const std::string opened = user.read_line_unless_hung(60s).value_or("nothing said");
  EXPECT_EQ(opened.find(" registry_"), std::string::npos) << opened;
  EXPECT_EQ(opened.find(" objects_"), std::string::npos) << opened;
  EXPECT_EQ(opened.find(" rpc_"), std::string::npos) << opened;
  EXPECT_NE(opened.find(" pipes_"), std::string::npos) << opened;

  EXPECT_EQ(regtool(kOwner, {"set", "HKLM\\SOFTWARE\\Owner", "Locked", "REG_SZ", "not"}), "0 ");
  EXPECT_EQ(value_query(kOwner), "0 HKEY_LOCAL_MACHINE\\SOFTWARE\\Owner\n    Account    REG_SZ    after closing\n");
  const std::string again = run_as(kOwner, {KVN_KESTROX_PATH, "--send", "logs", "--force"});
  EXPECT_EQ(again.substr(0, again.find(' ')), control.substr(0, control.find(' '))) << again;
  EXPECT_EQ(again.find("held"), std::string::npos) << again;
  auto service = start(kOwner, "turns_into_program", {KVN_DUMPWRIGHT_PATH, "--service"});
  EXPECT_EQ(service.read_line_unless_hung(60s).value_or("nothing said"), kServing);
  auto tray = start(kOwner, "serves_its_tray", {kOthersTray});
  EXPECT_EQ(tray.read_line_unless_hung(60s).value_or("nothing said"), "serving");
  tray.write_line("stop");
  EXPECT_EQ(tray.wait_for_unless_hung(60s).value_or(-1), 0);
  service.kill(SIGTERM);
  EXPECT_EQ(service.wait_for_unless_hung(60s).value_or(-1), 0);
  user.write_line("end");
  EXPECT_EQ(user.wait_for_unless_hung(60s).value_or(-1), 0);
}

TEST_F(ClosingTakesBack, RunningProgramsFitAClosedMachineAndReopenItAsBefore) {
  const uid_t other = kOthers[0].uid;
  // The other account uses the opened machine: its own HKCU, the registry's files.
  EXPECT_EQ(regtool(other, {"set", "HKCU\\Software\\Other", "Account", "REG_SZ", "mine"}), "0 ");
  auto service = start(kOwner, "turns_into_program", {KVN_DUMPWRIGHT_PATH, "--service"});
  ASSERT_EQ(service.read_line_unless_hung(60s).value_or("nothing said"), kServing);
  auto tray = start(kOwner, "serves_its_tray", {"\\\\.\\pipe\\OwnersRunningTray"});
  ASSERT_EQ(tray.read_line_unless_hung(60s).value_or("nothing said"), "serving");
  const std::string links = links_folder();
  const std::string linked = links_made(links);
  EXPECT_NE(linked.find(" objects_share_modes.gate"), std::string::npos) << linked;

  // Closed, and no other program of the owner's started: its running servers fit the
  // machine. Looked at until it is so, within a bound of 10 s.
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  std::string reached;
  for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    auto walker = start(other, "reaches_below", {folder_}, kOthers[0].session);
    reached = walker.read_line_unless_hung(60s).value_or("nothing said");
    walker.wait_for_unless_hung(60s);
    auto user = start(other, "uses_its_links", {links}, kOthers[0].session);
    const std::string opened = user.read_line_unless_hung(60s).value_or("nothing said");
    user.write_line("end");
    user.wait_for_unless_hung(60s);
    // The links open nothing once registry/ and objects/ are fitted; the sockets of rpc/
    // and pipes/ (which it can't link) are fitted in the same pass, later.
    if (reached == "reaches" && opened == "opened" && open_files(folder_).empty()) break;
    reached += " / " + opened;
    std::this_thread::sleep_for(200ms);  // the next look: the service fits on its own
  }
  EXPECT_EQ(reached, "reaches");
  EXPECT_EQ(open_files(folder_), std::vector<std::string>{});

  // The owner's regtool and a dump the running service writes undo none of it.
  EXPECT_EQ(value_query(kOwner).substr(0, 2), "0 ");
  const std::string dumps = folder_ + "/drive_c/ProgramData/Dumps";
  std::filesystem::create_directories(dumps);
  ASSERT_EQ(::chown(dumps.c_str(), kOwner, kOwner), 0);
  const std::string crash = run_as(kOwner, {KVN_CRASH_DEMO_PATH, "C:\\ProgramData\\Dumps"});
  EXPECT_NE(crash.find("crash guard installed"), std::string::npos) << crash;
  EXPECT_EQ(open_files(folder_), std::vector<std::string>{});
  {
    auto user = start(other, "uses_its_links", {links}, kOthers[0].session);
    EXPECT_EQ(user.read_line_unless_hung(60s).value_or("nothing said"), "opened");
    user.write_line("end");
    EXPECT_EQ(user.wait_for_unless_hung(60s).value_or(-1), 0);
  }

  // Opened again: the owner's next use opens what the close narrowed, and the other
  // account uses the machine as before.
  ASSERT_EQ(::chmod(folder_.c_str(), 01777), 0);
  EXPECT_EQ(value_query(kOwner).substr(0, 2), "0 ");
  for (const char* file : {"registry/store.db", "registry/store.sync", "objects/share_modes.gate",
                           "objects/names.gate", "objects/byte_range_locks.table"})
    EXPECT_EQ(mode_of(folder_ + "/" + file), 0666) << file;
  for (const auto& entry : std::filesystem::directory_iterator(folder_ + "/rpc")) {
    const std::string name = entry.path().filename();
    if (name.ends_with(".lock") || name.ends_with(".sock")) {
      EXPECT_EQ(mode_of(entry.path()), name.ends_with(".lock") ? 0644 : 0666) << name;
    }
  }
  EXPECT_EQ(regtool(other, {"query", "HKCU\\Software\\Other", "Account"}),
            "0 HKEY_CURRENT_USER\\Software\\Other\n    Account    REG_SZ    mine\n");
  EXPECT_EQ(regtool(other, {"set", "HKCU\\Software\\Other", "Again", "REG_SZ", "yes"}), "0 ");

  tray.write_line("stop");
  EXPECT_EQ(tray.wait_for_unless_hung(60s).value_or(-1), 0);
  service.kill(SIGTERM);
  EXPECT_EQ(service.wait_for_unless_hung(60s).value_or(-1), 0);
}

// The registry's files another account made (store.sync and store.changed, as an earlier
// build left them: every account of an opened machine made them again after removing
// them) are made again by the owner's next use of the closed machine, with their content.
TEST_F(ClosingTakesBack, TheRegistrysFilesAnotherAccountMadeAreMadeAgainByTheOwner) {
  const uid_t other = kOthers[0].uid;
  {
    auto keeper = start(other, "keeps_the_store_open", {}, kOthers[0].session);
    ASSERT_EQ(keeper.read_line_unless_hung(60s).value_or("nothing said"), "written");
    keeper.kill(SIGKILL);
    keeper.wait_for_unless_hung(60s);
  }
  ASSERT_NO_FATAL_FAILURE(others_copies_in_place(folder_, other));

  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  // What the close removes of the other account's (its killed program's session record)
  // is named, one line each with that account.
  const std::string closed = regtool(kOwner, {"set", "HKLM\\SOFTWARE\\Owner", "Closed", "REG_SZ", "yes"});
  EXPECT_EQ(closed.substr(0, 2), "0 ") << closed;
  std::istringstream lines(closed.substr(2));
  for (std::string line; std::getline(lines, line);)
    EXPECT_NE(line.find(" of " + account_name(other) + " (uid " + std::to_string(other) +
                        "), made while the machine was opened, is removed from the closed machine"),
              std::string::npos)
        << line;
  for (const auto& entry : std::filesystem::directory_iterator(folder_ + "/registry")) {
    struct stat st{};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOwner) << entry.path();
    EXPECT_EQ(st.st_mode & 022, 0u) << entry.path();
  }
  EXPECT_EQ(value_query(kOwner), "0 HKEY_LOCAL_MACHINE\\SOFTWARE\\Owner\n    Account    REG_SZ    owner\n");
  // Opened again, the other account's value is there.
  ASSERT_EQ(::chmod(folder_.c_str(), 0777), 0);
  EXPECT_EQ(value_query(kOwner).substr(0, 2), "0 ");
  EXPECT_EQ(regtool(other, {"query", "HKCU\\Software\\Other", "Kept"}),
            "0 HKEY_CURRENT_USER\\Software\\Other\n    Kept    REG_SZ    yes\n");
}

TEST_F(ClosingTakesBack, HardwareAndCertificatesFollowTheOtherTopLevelFolders) {
  // Made by hand while opened, as the owner gives them to the machine.
  EXPECT_EQ(run_as(kOwner, {"/bin/sh", "-c",
                            "cd \"$KVN_MACHINE\" && mkdir -m 755 hardware certificates && echo facts > hardware/smbios && "
                            "echo ca > certificates/ca.pem && chmod 644 hardware/smbios certificates/ca.pem"}),
            "0 ");
  EXPECT_EQ(value_query(kOwner).substr(0, 2), "0 ");
  EXPECT_EQ(mode_of(folder_ + "/hardware"), 0755);
  EXPECT_EQ(mode_of(folder_ + "/certificates"), 0755);
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  EXPECT_EQ(value_query(kOwner).substr(0, 2), "0 ");
  EXPECT_EQ(mode_of(folder_ + "/hardware"), 0700);
  EXPECT_EQ(mode_of(folder_ + "/certificates"), 0700);
  EXPECT_EQ(mode_of(folder_ + "/certificates/ca.pem"), 0644);
  auto walker = start(kOthers[0].uid, "reaches_below", {folder_}, kOthers[0].session);
  EXPECT_EQ(walker.read_line_unless_hung(60s).value_or("nothing said"), "reaches");
  EXPECT_EQ(walker.wait_for_unless_hung(60s).value_or(-1), 0);
  // Opened again: readable by the machine's accounts.
  ASSERT_EQ(::chmod(folder_.c_str(), 0777), 0);
  EXPECT_EQ(value_query(kOwner).substr(0, 2), "0 ");
  EXPECT_EQ(mode_of(folder_ + "/hardware"), 0755);
  EXPECT_EQ(mode_of(folder_ + "/certificates"), 0755);
}

TEST_F(ClosingTakesBack, EachAccountsProfileIsItsOwnOnAnOpenedMachine) {
  const uid_t other = kOthers[0].uid;
  // Made under umask 0, as careless as it gets.
  EXPECT_EQ(run_as(other, {"/bin/sh", "-c", "umask 0 && exec \"$0\" \"$@\"", KVN_REGTOOL_PATH, "set",
                           "HKCU\\Software\\Other", "Account", "REG_SZ", "mine"}),
            "0 ");
  const std::string profile = folder_ + "/drive_c/Users/" + account_name(other);
  struct stat st{};
  ASSERT_EQ(::lstat(profile.c_str(), &st), 0) << profile;
  EXPECT_EQ(st.st_uid, other);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // One an earlier build made 0755 is narrowed at that account's next use.
  ASSERT_EQ(::chmod(profile.c_str(), 0755), 0);
  EXPECT_EQ(regtool(other, {"query", "HKCU\\Software\\Other", "Account"}).substr(0, 2), "0 ");
  EXPECT_EQ(mode_of(profile) & 0777, 0700);
  for (const uid_t reader : {kOwner, kOthers[1].uid})
    EXPECT_EQ(run_as(reader, {"/bin/ls", profile}).substr(0, 2), "2 ") << reader;
}

}  // namespace
}  // namespace kvn
