// A machine opened to its group only (the folder's group may write it, others may not)
// is closed to every account outside the group, whatever the folder's own bits for
// others: the drive folders, hardware/ and certificates/ are 0750 of the machine
// folder's group after the owner's use, however they were made. And what the owner puts
// below the drive folders is not the group's to write: the README's install lines and
// the reporter's files under the owner's umask 002, so that a member can't rename the
// owner's folders or hard-link the owner's files (a link that would outlive a close);
// the README's dump folder line too, under umask 002 and 000.
// The owner O and the member X have the group G besides their own; Y is outside it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/files/files.h"
#include "platform/services/service_manager.h"
#include "testing/child_process.h"
#include "testing/file_lock.h"
#include "testing/other_users.h"
#include "testing/program_run.h"
#include "tools/other_accounts/tests/accounts.h"

namespace kvn {
namespace {

using namespace other_accounts;

constexpr gid_t kGroup = 4260;              // G: neither O's nor X's primary group
constexpr uid_t kMember = kOthers[1].uid;   // X, in G
constexpr uid_t kOutsider = kOthers[0].uid; // Y, not in G

// Tries in turn each of the steps of argv[1..]: "open" <path> (read-only, a folder too,
// and flock it shared where it opened), "rename" <from> <to> or "link" <from> <to>; says
// "<errno>" (0: done) for each, separated by spaces.
KVN_TEST_CHILD(tries_each) {
  std::string said;
  for (int i = 1; i < argc; ++i) {
    const std::string what = argv[i];
    int error = 0;
    if (what == "open" && i + 1 < argc) {
      const int fd = ::open(argv[++i], O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_SH | LOCK_NB) != 0) error = errno;
      if (fd >= 0) ::close(fd);
    } else if ((what == "rename" || what == "link") && i + 2 < argc) {
      const char* from = argv[++i];
      const char* to = argv[++i];
      error = (what == "rename" ? ::rename(from, to) : ::link(from, to)) == 0 ? 0 : errno;
    } else {
      testing::child_say("no step " + what);
      return 1;
    }
    said += (said.empty() ? "" : " ") + std::to_string(error);
  }
  testing::child_say(said);
  return 0;
}

// A member of the machine's group: holds a flock on the registry folder argv[1] and a POSIX
// read lock over the whole of its store.sync (read-only descriptors, as a member opens
// them), says "locked"; at the first line it hears lets go of store.sync's lock and says
// "let go"; ends at the next.
KVN_TEST_CHILD(holds_the_registrys_locks) {
  const int folder = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int sync = ::open((std::string(argv[1]) + "/store.sync").c_str(), O_RDONLY | O_CLOEXEC);
  if (folder < 0 || sync < 0 || !testing::take_lock(folder, "flock-ex") || !testing::take_lock(sync, "posix-read")) {
    testing::child_say(std::string("not locked: ") + std::strerror(errno));
    return 1;
  }
  testing::child_say("locked");
  testing::child_hear();
  ::close(sync);
  testing::child_say("let go");
  testing::child_hear();
  ::close(folder);
  return 0;
}

// The owner's process of a machine: makes the layer call argv[1] names and says what it
// answered and how long the call took, "<answer> <ms>": "start" starts the machine and
// makes no registry call ("started"); "services" is OpenSCManagerW ("handle", or "no handle
// <error>"); "pending" is pending_file_operations (how many there are).
KVN_TEST_CHILD(times_a_layer_call) {
  const std::string what = argc > 1 ? argv[1] : "";
  const auto start = std::chrono::steady_clock::now();
  std::string answer;
  if (what == "start") {
    platform::machine::current();
    answer = "started";
  } else if (what == "services") {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    answer = manager != nullptr ? "handle" : "no handle " + std::to_string(GetLastError());
    if (manager != nullptr) CloseServiceHandle(manager);
  } else if (what == "pending") {
    answer = std::to_string(platform::pending_file_operations().size());
  } else {
    testing::child_say("no call " + what);
    return 1;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  testing::child_say(answer + " " + std::to_string(took.count()));
  return 0;
}

// The host's fs.protected_hardlinks: "1" where an account links only files it may write
// or owns.
std::string protected_hardlinks() {
  std::ifstream in("/proc/sys/fs/protected_hardlinks");
  std::string value;
  in >> value;
  return value;
}

// The mode and group of `path` (not following a link); mode 0 where it is not there.
struct mode_and_group {
  mode_t mode = 0;
  gid_t group = 0;
  bool operator==(const mode_and_group&) const = default;
};

std::ostream& operator<<(std::ostream& out, const mode_and_group& m) {
  return out << std::oct << "0" << m.mode << std::dec << " gid " << m.group;
}

mode_and_group mode_of(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_mode & 07777, st.st_gid};
}

class GroupOpenedMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why_not = testing::why_other_accounts_cannot_run(); !why_not.empty()) GTEST_SKIP() << why_not;
    home_ = testing::make_owners_home(kOwner);
    ASSERT_FALSE(home_.empty());
    // X's own folder on the machine's file system, where it puts its links.
    own_ = home_ + "/member";
    ASSERT_EQ(::mkdir(own_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(own_.c_str(), kMember, kMember), 0);
  }

  // The owner's machine folder `name` of the group G, with `mode`, not used yet.
  void make_folder(const std::string& name, mode_t mode) {
    folder_ = home_ + "/" + name;
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder_.c_str(), kOwner, kGroup), 0);
    ASSERT_EQ(::chmod(folder_.c_str(), mode), 0);
  }

  // The words that run a program as `uid` under `umask`: with the group G besides its own
  // where `member`, else its own group alone.
  static std::vector<std::string> as(uid_t uid, bool member, const char* umask) {
    return {"/usr/bin/setpriv",
            "--reuid=" + std::to_string(uid),
            "--regid=" + std::to_string(uid),
            member ? "--groups=" + std::to_string(kGroup) : std::string("--clear-groups"),
            "/bin/sh",
            "-c",
            std::string("umask ") + umask + " && exec \"$0\" \"$@\""};
  }

  // `program` run by `words` on the machine, to its end: "<exit code> <output><errors>".
  std::string run(std::vector<std::string> words, const std::vector<std::string>& program,
                  const std::vector<std::string>& environment = {}) {
    words.insert(words.end(), program.begin(), program.end());
    std::vector<std::string> env = {"KVN_MACHINE=" + folder_};
    env.insert(env.end(), environment.begin(), environment.end());
    const auto ran = testing::run_program(words, home_ + "/run" + std::to_string(++runs_), env);
    return (ran.code ? std::to_string(*ran.code) : std::string("no end")) + " " + ran.out + ran.err;
  }

  // The owner's shell command line `line` under `umask` (002 unless said), with G.
  std::string owner_shell(const std::string& line, const char* umask = "002") {
    return run(as(kOwner, true, umask), {"/bin/sh", "-c", line});
  }

  // The owner's use of its machine under umask 002 (a value of its HKLM set).
  void owner_uses() {
    EXPECT_EQ(run(as(kOwner, true, "002"), {KVN_REGTOOL_PATH, "set", "HKLM\\SOFTWARE\\Owner", "Used", "REG_SZ", "yes"}),
              "0 ");
  }

  // This binary's child tries_each with `tries`, run by `words`: what it said.
  std::string tries(const std::vector<std::string>& words, const std::vector<std::string>& tries) {
    std::string self(4096, '\0');
    self.resize(static_cast<std::size_t>(std::max<ssize_t>(::readlink("/proc/self/exe", self.data(), self.size()), 0)));
    std::vector<std::string> program = {self};
    program.insert(program.end(), tries.begin(), tries.end());
    return run(words, program, {"KVN_TEST_CHILD=tries_each"});
  }

  // This binary's child times_a_layer_call of `call`, run by the owner with G under umask
  // 002: "<exit code> <what it said><errors>".
  std::string owners_timed_call(const std::string& call) {
    std::string self(4096, '\0');
    self.resize(static_cast<std::size_t>(std::max<ssize_t>(::readlink("/proc/self/exe", self.data(), self.size()), 0)));
    return run(as(kOwner, true, "002"), {self, call}, {"KVN_TEST_CHILD=times_a_layer_call"});
  }

  std::string home_;
  std::string own_;
  std::string folder_;
  int runs_ = 0;
};

// On 1775 and 0775 others may pass the machine folder: after the owner's first use the
// drive folder, hardware/ (both made by the owner's hand, of its own group, 0775) and
// certificates/ (0700, as the backend's --trust makes it) are 0750 of the machine
// folder's group, so Y opens, lists and locks nothing below the folder by any path while
// X reads what the machine's accounts read and makes its profile. Opened to others
// afterwards (1777), the owner's next use gives them 0755 again.
TEST_F(GroupOpenedMachine, AnAccountOutsideTheGroupReachesNothingBelowTheFolder) {
  for (const mode_t mode : {01775, 0775}) {
    SCOPED_TRACE(std::to_string(mode));
    make_folder("machine-" + std::to_string(mode), mode);
    ASSERT_EQ(owner_shell("cd \"$KVN_MACHINE\" && mkdir drive_c hardware && printf 'table' >hardware/smbios && "
                          "mkdir -m 700 certificates && (umask 022 && printf 'ca' >certificates/ca.pem)"),
              "0 ");
    ASSERT_EQ(mode_of(folder_ + "/hardware"), (mode_and_group{0775, kOwner}));
    owner_uses();
    ASSERT_EQ(owner_shell("printf 'owner' >\"$KVN_MACHINE/drive_c/ProgramData/owner.txt\""), "0 ");
    for (const char* name : {"drive_c", "hardware", "certificates"})
      EXPECT_EQ(mode_of(folder_ + "/" + name), (mode_and_group{0750, kGroup})) << name;

    const std::vector<std::string> reads = {"open", folder_ + "/drive_c",
                                          "open", folder_ + "/drive_c/ProgramData/owner.txt",
                                          "open", folder_ + "/hardware/smbios",
                                          "open", folder_ + "/certificates/ca.pem"};
    const std::string denied = std::to_string(EACCES);
    EXPECT_EQ(tries(as(kOutsider, false, "077"), reads),
              "0 " + denied + " " + denied + " " + denied + " " + denied + "\n");
    EXPECT_EQ(tries(as(kMember, true, "077"), reads), "0 0 0 0 0\n");
    EXPECT_EQ(run(as(kMember, true, "077"), {KVN_REGTOOL_PATH, "set", "HKCU\\Software\\Member", "v", "REG_SZ", "x"}),
              "0 ");
    struct stat profile{};
    EXPECT_EQ(::lstat((folder_ + "/drive_c/Users/" + account_name(kMember)).c_str(), &profile), 0);
    EXPECT_EQ(profile.st_uid, kMember);

    ASSERT_EQ(::chmod(folder_.c_str(), 01777), 0);
    owner_uses();
    for (const char* name : {"drive_c", "hardware", "certificates"})
      EXPECT_EQ(mode_of(folder_ + "/" + name).mode, 0755u) << name;
  }
}

// The README's install lines and its line that makes the dump folder, run by the owner
// through /bin/sh under umask 002 and under 000 on a 2770 machine before its first use:
// nothing they make below drive_c/ is the group's or others' to write, drive_c/ is 0750
// after the owner's first use, and X can neither rename C:\Windows nor hard-link the
// owner's config.def (which would outlive a close).
TEST_F(GroupOpenedMachine, TheReadmesInstallLinesGiveTheGroupNothingToWrite) {
  std::ifstream readme(KVN_README_PATH);
  ASSERT_TRUE(readme) << KVN_README_PATH;
  std::string lines;
  std::string dumps;
  bool in = false;
  for (std::string line; std::getline(readme, line);) {
    const std::string text = line.substr(std::min<std::size_t>(line.find_first_not_of(' '), line.size()));
    if (text.rfind("c=\"$KVN_MACHINE/drive_c\"", 0) == 0) in = true;
    if (in && text.rfind("regtool=", 0) == 0) in = false;
    if (in) lines += line + "\n";
    if (line.starts_with("    ") && text.find("mkdir -p \"$KVN_MACHINE/drive_c/ProgramData/Ostrel/Antivirus/Dumps\"") !=
                                       std::string::npos)
      dumps = text + "\n";
  }
  ASSERT_FALSE(lines.empty()) << "no install lines in " << KVN_README_PATH;
  ASSERT_FALSE(dumps.empty()) << "no line of the dump folder in " << KVN_README_PATH;

  for (const char* umask : {"002", "000"}) {
    SCOPED_TRACE(std::string("umask ") + umask);
    make_folder(std::string("machine-") + umask, 02770);
    ASSERT_EQ(owner_shell(lines + dumps, umask), "0 ");
    owner_uses();
    EXPECT_EQ(mode_of(folder_ + "/drive_c"), (mode_and_group{0750, kGroup}));
    const std::string drive = folder_ + "/drive_c";
    // What the lines made: the folders they name, those between them, and the two files.
    std::vector<std::string> made;
    for (const char* top : {"ProgramData/Ostrel", "Program Files/Ostrel"}) {
      namespace fs = std::filesystem;
      made.push_back(drive + "/" + top);
      for (const auto& entry : fs::recursive_directory_iterator(drive + "/" + top)) made.push_back(entry.path());
    }
    for (const char* file : {"/Program Files/Ostrel/Antivirus/Setup/config.def",
                             "/ProgramData/Ostrel/Antivirus/log/Antivirus.log", "/ProgramData/Ostrel/Antivirus/Dumps"})
      EXPECT_NE(std::find(made.begin(), made.end(), drive + file), made.end()) << file << " not made";
    for (const std::string& path : made)
      EXPECT_EQ(mode_of(path).mode & (S_IWGRP | S_IWOTH), 0u) << path << " " << mode_of(path);
    for (const char* above : {"ProgramData", "Program Files"})
      EXPECT_EQ(mode_of(drive + "/" + above).mode & (S_IWGRP | S_IWOTH), 0u) << above;

    const std::string config = drive + "/Program Files/Ostrel/Antivirus/Setup/config.def";
    EXPECT_EQ(tries(as(kMember, true, "077"), {"rename", drive + "/Windows", drive + "/Moved"}),
              "0 " + std::to_string(EACCES) + "\n");
    if (protected_hardlinks() != "1") {
      std::cout << "fs.protected_hardlinks is not 1 here: X's link of config.def is not tried\n";
      continue;
    }
    EXPECT_EQ(tries(as(kMember, true, "077"), {"link", config, own_ + "/config.def"}),
              "0 " + std::to_string(EPERM) + "\n");
  }
}

// The owner's reporter under umask 002 on a 2770 machine: the files it makes in its log
// folder give the group no write, so the member can't hard-link the owner's log.
TEST_F(GroupOpenedMachine, TheReportersFilesGiveTheGroupNoWrite) {
  make_folder("machine", 02770);
  owner_uses();
  run(as(kOwner, true, "002"), {KVN_KESTROX_PATH, "--send", "logs", "--force"});
  const std::string log_folder = folder_ + "/drive_c/ProgramData/Ostrel/Antivirus/log";
  for (const char* name : {"Kestrox.log", "Kestrox.lock", "Kestrox.status"}) {
    const mode_and_group made = mode_of(log_folder + "/" + name);
    EXPECT_NE(made.mode, 0u) << name << " not made";
    EXPECT_EQ(made.mode & (S_IWGRP | S_IWOTH), 0u) << name << " " << made;
  }
  if (protected_hardlinks() != "1") {
    std::cout << "fs.protected_hardlinks is not 1 here: X's link of Kestrox.log is not tried\n";
    return;
  }
  EXPECT_EQ(tries(as(kMember, true, "077"), {"link", log_folder + "/Kestrox.log", own_ + "/Kestrox.log"}),
            "0 " + std::to_string(EPERM) + "\n");
}

// An owner's process that is not in the machine folder's group can't give its drive
// folder that group: the folder stays 0755 (the group's members reach their profiles) and
// one line names it and the group.
TEST_F(GroupOpenedMachine, AFolderTheOwnerCantGiveTheGroupStays0755WithOneLine) {
  make_folder("machine", 0770);
  const std::string used =
      run(as(kOwner, false, "002"), {KVN_REGTOOL_PATH, "set", "HKLM\\SOFTWARE\\Owner", "Used", "REG_SZ", "yes"});
  EXPECT_EQ(used, "0 machine: cannot give " + folder_ + "/drive_c the machine folder's group gid " +
                      std::to_string(kGroup) +
                      ": Operation not permitted; it stays 0755, readable by every account that passes the folder\n");
  EXPECT_EQ(mode_of(folder_ + "/drive_c"), (mode_and_group{0755, kOwner}));
}

// A member of a machine opened to its group holds the registry folder's flock and a read
// lock on store.sync: the owner's regtool set waits at most the registry's limit in all
// (30 s, where a wait of its own for each lock took twice it: 60 s) and names the member's
// process. Closed, with the member's process still holding the folder's flock, the owner's
// next regtool set answers 0 at once: no sweep of leftovers waits on that lock.
TEST_F(GroupOpenedMachine, AMembersLocksHoldTheOwnersRegistryCallUpOneLimitInAll) {
  using namespace std::chrono_literals;
  make_folder("machine", 02770);
  owner_uses();
  const testing::child_process::other_user member{kMember, kGroup, {"KVN_MACHINE=" + folder_}};
  auto holder = testing::child_process::start_as(&member, "holds_the_registrys_locks", {folder_ + "/registry"});
  ASSERT_EQ(holder.read_line_unless_hung(60s).value_or("nothing said"), "locked");
  const auto timed_set = [&](const char* value) {
    const auto start = std::chrono::steady_clock::now();
    std::string said =
        run(as(kOwner, true, "002"), {KVN_REGTOOL_PATH, "set", "HKLM\\SOFTWARE\\Owner", "Held", "REG_SZ", value});
    return std::pair{said, std::chrono::steady_clock::now() - start};
  };
  const auto [held, waited] = timed_set("no");
  EXPECT_EQ(held.substr(0, 2), "2 ") << held;
  EXPECT_NE(held.find("(held by process " + std::to_string(holder.pid()) + " "), std::string::npos) << held;
  // The whole limit, once: below two limits (60 s), which leaves a loaded machine's start
  // of the program its seconds.
  EXPECT_GE(waited, 30s);
  EXPECT_LT(waited, 60s);

  ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
  holder.write_line("let go");
  ASSERT_EQ(holder.read_line_unless_hung(60s).value_or("nothing said"), "let go");
  const auto [closed, took] = timed_set("yes");
  EXPECT_EQ(closed, "0 ");
  EXPECT_LT(took, 10s);
  holder.write_line("end");
  EXPECT_EQ(holder.wait_for_unless_hung(60s).value_or(-1), 0);
}

// A machine whose registry no program has used yet (the owner's first process only started
// it: the store's files are there, the machine facts and the services' listing are not),
// and a member holds the registry folder's flock and a read lock on store.sync. A fresh
// owner process's OpenSCManagerW (the facts made at the store's first use, then the
// listing's read and update) and its pending_file_operations (RegOpenKeyExW, whose first
// store use makes the facts, then RegQueryValueExW twice) each wait one limit in all, not
// one for each of their store calls or registry calls, and name the member's process.
// OpenSCManagerW gives a handle whatever the listing did.
TEST_F(GroupOpenedMachine, AMembersLocksHoldTheOwnersServicesAndPendingOperationsUpOneLimitInAll) {
  using namespace std::chrono_literals;
  constexpr auto limit = 30s;  // the registry's wait limit
  struct Case {
    const char* call;
    const char* answer;
  };
  for (const Case& c : {Case{"services", "handle"}, Case{"pending", "0"}}) {
    SCOPED_TRACE(c.call);
    make_folder(std::string("machine-") + c.call, 02770);
    ASSERT_EQ(owners_timed_call("start").substr(0, 10), "0 started ");
    const testing::child_process::other_user member{kMember, kGroup, {"KVN_MACHINE=" + folder_}};
    auto holder = testing::child_process::start_as(&member, "holds_the_registrys_locks", {folder_ + "/registry"});
    ASSERT_EQ(holder.read_line_unless_hung(60s).value_or("nothing said"), "locked");
    const std::string said = owners_timed_call(c.call);
    const std::string answered = std::string("0 ") + c.answer + " ";
    ASSERT_EQ(said.substr(0, answered.size()), answered) << said;
    const auto took = std::chrono::milliseconds(std::stoll(said.substr(answered.size())));
    // The wait for the member's locks, and one limit only: each call of its own took one.
    EXPECT_GE(took, limit) << said;
    EXPECT_LT(took, 2 * limit) << said;
    EXPECT_NE(said.find("(held by process " + std::to_string(holder.pid()) + " "), std::string::npos) << said;
    holder.write_line("let go");
    ASSERT_EQ(holder.read_line_unless_hung(60s).value_or("nothing said"), "let go");
    holder.write_line("end");
    EXPECT_EQ(holder.wait_for_unless_hung(60s).value_or(-1), 0);
  }
}

}  // namespace
}  // namespace kvn
