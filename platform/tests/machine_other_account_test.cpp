// Another account on a machine folder, run as real accounts: on a folder its owner did
// not open, the account's first use of the machine is refused (every library call
// answers 5) and nothing is made; on a folder the owner opened (group or other write on
// the folder itself), whenever it was opened, the account writes its own HKCU and named
// objects, gets 5 for HKLM and for the owner's objects, and the owner stays the
// machine's administrator with every entry of its own as it was. A folder of the
// machine's own layout that the account made by hand is not the machine's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/base/machine_users.h"
#include "platform/files/file_locks.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "platform/sync/event.h"
#include "platform/system/hardware_facts.h"
#include "testing/child_process.h"
#include "testing/other_users.h"

namespace kvn::platform {
namespace {

using testing::child_process;

constexpr uid_t owner_uid = 4243;    // the machine folder's owner (no name on most hosts)
constexpr uid_t other_uid = 65534;   // another account
constexpr gid_t shared_gid = 4250;   // the group a machine is opened to

DWORD error_of(bool succeeded) { return succeeded ? 0 : GetLastError(); }

LONG set_dword(HKEY root, const wchar_t* sub_key, DWORD value) {
  HKEY key = nullptr;
  LONG status = RegCreateKeyExW(root, sub_key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  status = RegSetValueExW(key, L"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
  return status;
}

// The DWORD "v" of the key, or -<status>.
long long get_dword(HKEY root, const wchar_t* sub_key) {
  HKEY key = nullptr;
  LONG status = RegOpenKeyExW(root, sub_key, 0, KEY_READ, &key);
  DWORD value = 0;
  DWORD size = sizeof value;
  if (status == ERROR_SUCCESS) {
    status = RegQueryValueExW(key, L"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
  }
  return status == ERROR_SUCCESS ? static_cast<long long>(value) : -static_cast<long long>(status);
}

// The other account (KVN_MACHINE names the machine), umask 077: writes and reads back
// its HKCU, writes HKLM, makes its own named event and opens the owner's, reads the
// machine's hardware facts; says
// "hkcu <status> <read> hklm <status> own <error> owners <error>", then, when the machine
// was refused, the machine's line.
KVN_TEST_CHILD(other_account_uses_machine) {
  ::umask(077);
  const LONG hkcu = set_dword(HKEY_CURRENT_USER, L"Software\\OtherAccount", 7);
  const long long read = get_dword(HKEY_CURRENT_USER, L"Software\\OtherAccount");
  const LONG hklm = set_dword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\OtherAccount", 7);
  HANDLE own = CreateEventW(nullptr, TRUE, FALSE, L"other-account-event");
  const DWORD own_error = error_of(own != nullptr);
  HANDLE owners = CreateEventW(nullptr, TRUE, FALSE, L"owner-event");
  const DWORD owners_error = error_of(owners != nullptr);
  for (HANDLE h : {own, owners})
    if (h != nullptr) CloseHandle(h);
  testing::child_say("hkcu " + std::to_string(hkcu) + " " + std::to_string(read) + " hklm " + std::to_string(hklm) +
                     " own " + std::to_string(own_error) + " owners " + std::to_string(owners_error));
  try {
    read_machine_hardware_file("smbios", 1 << 20);  // what the machine's firmware table reads
  } catch (const std::exception& e) {
    testing::child_say(e.what());
  }
  return 0;
}

// The owner (umask 077): writes HKLM and makes its named event; says "hklm <status>
// event <error>" and holds the event until told.
KVN_TEST_CHILD(owner_uses_machine_and_holds_event) {
  ::umask(077);
  const LONG hklm = set_dword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Owner", 1);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"owner-event");
  testing::child_say("hklm " + std::to_string(hklm) + " event " + std::to_string(error_of(event != nullptr)));
  testing::child_hear();
  if (event != nullptr) CloseHandle(event);
  return 0;
}

// Another account's program that runs on while the machine stops admitting it: reads the
// host's hard-link setting from argv[1] (a file the parent rewrites), makes its own named
// event and writes its HKCU (the machine and its store in use), says "started <error>
// <status>"; at each line it hears, writes its
// HKCU and makes a named event, and says "hkcu <status> event <error>", then each line
// the layer wrote on the standard error meanwhile, then "end"; ends at "stop".
KVN_TEST_CHILD(other_account_runs_on) {
  ::umask(077);
  set_protected_hardlinks_file_for_testing(argv[1]);
  int lines[2];
  if (::pipe2(lines, O_NONBLOCK | O_CLOEXEC) != 0 || ::dup2(lines[1], 2) < 0) return 1;
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, L"running-account-event");
  const LONG first = set_dword(HKEY_CURRENT_USER, L"Software\\RunsOn", 0);
  testing::child_say("started " + std::to_string(error_of(started != nullptr)) + " " + std::to_string(first));
  for (auto heard = testing::child_hear(); heard && *heard != "stop"; heard = testing::child_hear()) {
    const LONG hkcu = set_dword(HKEY_CURRENT_USER, L"Software\\RunsOn", 1);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"running-account-event-2");
    testing::child_say("hkcu " + std::to_string(hkcu) + " event " + std::to_string(error_of(event != nullptr)));
    if (event != nullptr) CloseHandle(event);
    testing::child_say_lines_of(lines[0]);
  }
  if (started != nullptr) CloseHandle(started);
  return 0;
}

// Another account's hand, no program of the machine (umask 0): in the machine folder
// argv[1], certificates/ with a CA file, hardware/ with a firmware table and drive_c/
// with a program at C:\Windows\System32\planted.exe, all open to everyone.
KVN_TEST_CHILD(plant_folders_by_hand) {
  ::umask(0);
  const std::string root = argv[1];
  for (const char* folder : {"certificates", "hardware", "drive_c", "drive_c/Windows", "drive_c/Windows/System32"})
    if (::mkdir((root + "/" + folder).c_str(), 0777) != 0) return 1;
  for (const char* file : {"certificates/ca.pem", "hardware/smbios", "drive_c/Windows/System32/planted.exe"})
    if (!(std::ofstream(root + "/" + file) << "planted\n")) return 1;
  return 0;
}

// A process of the machine (KVN_MACHINE): opens certificates/ (as the CA file is read),
// opens C:\Windows\System32\planted.exe and reads the firmware table; says
// "certificates <errno> program <error> hardware <what it read|none>", then each line
// the machine wrote to the standard error, then "end".
KVN_TEST_CHILD(machine_user_meets_planted_folders) {
  int lines[2];
  if (::pipe2(lines, O_NONBLOCK | O_CLOEXEC) != 0 || ::dup2(lines[1], 2) < 0) return 1;
  const int certificates = machine::current().open_folder("certificates");
  const int certificates_error = certificates < 0 ? errno : 0;
  if (certificates >= 0) ::close(certificates);
  HANDLE program = CreateFileW(L"C:\\Windows\\System32\\planted.exe", GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD program_error = error_of(program != INVALID_HANDLE_VALUE);
  if (program != INVALID_HANDLE_VALUE) CloseHandle(program);
  std::optional<std::string> hardware = read_machine_hardware_file("smbios", 1 << 20);
  if (hardware && !hardware->empty() && hardware->back() == '\n') hardware->pop_back();
  testing::child_say("certificates " + std::to_string(certificates_error) + " program " +
                     std::to_string(program_error) + " hardware " + hardware.value_or("none"));
  testing::child_say_lines_of(lines[0]);
  return 0;
}

// Every entry below `root` (not following links): its owner and mode (with its type).
std::map<std::string, std::pair<uid_t, mode_t>> entries_below(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::pair<uid_t, mode_t>> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) == 0) found[it->path().string()] = {st.st_uid, st.st_mode};
  }
  return found;
}

class MachineOfAnotherAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "running as two other accounts needs root";
    const std::string root = machine::current().root();
    if (::chmod(root.c_str(), 0711) != 0) GTEST_SKIP() << "can't let other accounts pass " << root;
    if (const std::string closed = testing::folder_above_closed_to_others(root); !closed.empty())
      GTEST_SKIP() << closed << " can't be passed by other accounts";
  }

  // A fresh machine folder of the owner's (owner_uid, group `group`), mode 0755.
  static std::string owners_folder(const std::string& name, gid_t group) {
    const std::string folder = machine::current().root() + "/" + name;
    if (::mkdir(folder.c_str(), 0755) != 0 || ::chown(folder.c_str(), owner_uid, group) != 0) return {};
    return folder;
  }

  static child_process::other_user account(uid_t uid, gid_t gid, const std::string& folder) {
    return {uid, gid, {"KVN_MACHINE=" + folder}};
  }

  // The owner writes HKLM and holds its named event: the started child.
  static child_process owner_holding(const child_process::other_user& owner) {
    auto held = child_process::start_as(&owner, "owner_uses_machine_and_holds_event");
    EXPECT_EQ(held.read_line(std::chrono::seconds(60)).value_or("nothing said"), "hklm 0 event 0");
    return held;
  }

  static std::string other_uses(const child_process::other_user& other, std::string* refusal = nullptr) {
    auto used = child_process::start_as(&other, "other_account_uses_machine");
    const std::string said = used.read_line(std::chrono::seconds(60)).value_or("nothing said");
    if (refusal != nullptr) *refusal = used.read_line(std::chrono::seconds(60)).value_or("nothing said");
    EXPECT_EQ(used.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
    return said;
  }

  static void release(child_process& held) {
    held.write_line("end");
    EXPECT_EQ(held.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  }
};

// On a folder closed to it (0755 here), the other account's first use is refused: every
// call answers 5, the one line says whose the folder is and how it is opened, and the
// account made nothing in it. So too on a folder opened after its owner used it, until
// the owner's next use opens what it made.
TEST_F(MachineOfAnotherAccount, AMachineNotOpenedToItRefusesItAndIsLeftAsItWas) {
  const std::string owner_name = std::to_string(owner_uid) + " (uid " + std::to_string(owner_uid) + ")";
  struct row {
    const char* state;
    mode_t opened;  // the folder's mode once the owner's process holds its event; 0: left 0755
    const char* line;  // after the folder's path
  };
  const std::string closed = " belongs to " + owner_name +
                             "; another account uses it only where its owner opens it to that account (group write "
                             "for the folder's group's members, other write for every account)";
  const std::string not_yet = " is opened to other accounts, but its registry/ is not yet: it opens at the next use by "
                              "its owner " + owner_name;
  for (const row& r : {row{"closed", 0, closed.c_str()}, row{"opened-after-use", 0777, not_yet.c_str()}}) {
    SCOPED_TRACE(r.state);
    const std::string folder = owners_folder(std::string("refused-") + r.state, owner_uid);
    ASSERT_FALSE(folder.empty());
    auto held = owner_holding(account(owner_uid, owner_uid, folder));
    // Opened after use: the owner's program ends first, since a running one fits the
    // machine to its folder's mode within seconds; this is "until the owner's next use".
    if (r.opened != 0) {
      release(held);
      ASSERT_EQ(::chmod(folder.c_str(), r.opened), 0);
    }
    const auto before = entries_below(folder);
    std::string refusal;
    EXPECT_EQ(other_uses(account(other_uid, other_uid, folder), &refusal), "hkcu 5 -5 hklm 5 own 5 owners 5");
    EXPECT_EQ(refusal, "the machine folder " + folder + r.line);
    EXPECT_EQ(entries_below(folder), before);
    if (r.opened == 0) release(held);
  }
}

// The machine folder opened (by the owner's chmod of the folder alone) before its first
// use, or after the owner used it: the other account works as a standard user of the
// machine, and the owner keeps its machine. One the other account comes to before the
// owner's (or root's) first use refuses it, and it makes nothing there, until the owner
// has used it.
TEST_F(MachineOfAnotherAccount, AnOpenedMachineServesItAndKeepsTheOwnersEntries) {
  struct row {
    const char* state;
    mode_t mode;  // the folder's mode once opened
    gid_t other_gid;
  };
  for (const row& r : {row{"opened-first", 0777, other_uid}, row{"opened-after-use", 0777, other_uid},
                       row{"used-first-by-other", 0777, other_uid}, row{"opened-to-group", 0770, shared_gid}}) {
    SCOPED_TRACE(r.state);
    const gid_t group = r.mode == 0770 ? shared_gid : owner_uid;
    const std::string folder = owners_folder(r.state, group);
    ASSERT_FALSE(folder.empty());
    const auto owner = account(owner_uid, group, folder);
    const auto other = account(other_uid, r.other_gid, folder);
    const std::string state = r.state;
    if (state == "opened-after-use") {
      auto first = owner_holding(owner);
      release(first);
    }
    ASSERT_EQ(::chmod(folder.c_str(), r.mode), 0);
    if (state == "used-first-by-other") {
      std::string refusal;
      EXPECT_EQ(other_uses(other, &refusal), "hkcu 5 -5 hklm 5 own 5 owners 5");
      EXPECT_EQ(refusal, "the machine folder " + folder + " of " + std::to_string(owner_uid) + " (uid " +
                             std::to_string(owner_uid) +
                             ") is opened to other accounts, but neither its owner nor root has used it yet");
      EXPECT_TRUE(entries_below(folder).empty());
    }
    auto held = owner_holding(owner);
    const auto before = entries_below(folder);
    EXPECT_EQ(other_uses(other), "hkcu 0 7 hklm 5 own 0 owners 5");
    release(held);
    // The owner is still the administrator, and every entry of its own is as it was.
    auto again = owner_holding(owner);
    release(again);
    for (const auto& [path, owned] : entries_below(folder)) {
      const auto was = before.find(path);
      if (was == before.end() || was->second.first != owner_uid) continue;
      EXPECT_EQ(owned, was->second) << path;
    }
    // Its folders are all there (its records come and go with its processes).
    for (const auto& [path, owned] : before)
      if (owned.first == owner_uid && S_ISDIR(owned.second)) {
        EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(path))) << path;
      }
  }
}

// A running program of another account whose store the machine no longer lets it reach:
// the host stops protecting hard links (the setting it reads turns 0) and the owner's fit
// narrows registry/ to 0700 under it (here root does): its registry call answers 5 with
// the machine's refusal line, which names the host's setting as the reason, and no line
// calls the store damaged or advises removing anything. After a close (chmod 700) its
// registry and named-object calls alike answer 5.
TEST_F(MachineOfAnotherAccount, AStoreItCanNoLongerReachAnswersTheRefusalNotDamage) {
  const std::string folder = owners_folder("no-longer-admitted", owner_uid);
  ASSERT_FALSE(folder.empty());
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  auto first = owner_holding(account(owner_uid, owner_uid, folder));
  release(first);
  const std::string setting = machine::current().root() + "/hardlinks-no-longer-admitted";
  const auto set_host = [&](const char* value) {
    std::ofstream(setting, std::ios::trunc) << value << "\n";
    ASSERT_EQ(::chmod(setting.c_str(), 0644), 0);
  };
  set_host("1");
  const auto other = account(other_uid, other_uid, folder);
  auto runs = child_process::start_as(&other, "other_account_runs_on", {setting});
  ASSERT_EQ(runs.read_line(std::chrono::seconds(60)).value_or("nothing said"), "started 0 0");
  const auto next_call = [&](std::string& lines) {
    runs.write_line("call");
    const std::string said = runs.read_line(std::chrono::seconds(60)).value_or("nothing said");
    for (std::string line; (line = runs.read_line(std::chrono::seconds(60)).value_or("end")) != "end";)
      lines += line + "\n";
    return said;
  };
  set_host("0");
  ASSERT_EQ(::chmod((folder + "/registry").c_str(), 0700), 0);
  std::string lines;
  EXPECT_EQ(next_call(lines).substr(0, 7), "hkcu 5 ") << lines;
  const std::string owner_name = std::to_string(owner_uid) + " (uid " + std::to_string(owner_uid) + ")";
  EXPECT_NE(lines.find("the machine folder " + folder + " belongs to " + owner_name +
                       " and is opened to other accounts, but this host's fs.protected_hardlinks is not 1"),
            std::string::npos)
      << lines;
  for (const char* word : {"damaged", "not a regular file", "remove", "restore"})
    EXPECT_EQ(lines.find(word), std::string::npos) << word << " in:\n" << lines;

  set_host("1");
  ASSERT_EQ(::chmod((folder + "/registry").c_str(), 03777), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  lines.clear();
  EXPECT_EQ(next_call(lines), "hkcu 5 event 5") << lines;
  for (const char* word : {"damaged", "not a regular file", "remove", "restore"})
    EXPECT_EQ(lines.find(word), std::string::npos) << word << " in:\n" << lines;
  runs.write_line("stop");
  EXPECT_EQ(runs.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
}

// The places every account of an opened machine makes entries in are as open as the
// machine folder whatever the maker's umask (077 here), sticky (registry/ too: its store
// files are the owner's), with the folder's group; what the owner runs keeps its mode. The
// drive folder is passable by the accounts the machine admits and no other: 0755 opened
// to others, 0750 opened to the group only.
TEST_F(MachineOfAnotherAccount, AnOpenedMachinesSharedPlacesAreAsOpenAsItsFolder) {
  struct row {
    mode_t folder;
    mode_t sticky_folder, store_folder, file, drive;
  };
  for (const row& r : {row{0777, 03777, 03777, 0666, 0755}, row{0770, 03770, 03770, 0660, 0750}}) {
    SCOPED_TRACE(r.folder);
    const std::string folder = owners_folder("modes-" + std::to_string(r.folder), shared_gid);
    ASSERT_FALSE(folder.empty());
    ASSERT_EQ(::chmod(folder.c_str(), r.folder), 0);
    auto held = owner_holding(account(owner_uid, shared_gid, folder));
    const std::vector<std::pair<std::string, mode_t>> expected = {
        {"objects", r.sticky_folder},      {"pipes", r.sticky_folder},          {"rpc", r.sticky_folder},
        {"sessions", r.sticky_folder},     {"drive_c/Users", r.sticky_folder},  {"registry", r.store_folder},
        {"registry/store.db", r.file},     {"registry/store.db-wal", r.file},   {"registry/store.db-shm", r.file},
        {"registry/store.sync", r.file},   {"registry/store.changed", r.file},
        {"objects/.namespace.lock", r.file}, {"objects/names.gate", r.file},    {"objects/share_modes.gate", r.file},
        {"objects/byte_range_locks.table", r.file}, {"drive_c", r.drive}, {"drive_c/Windows", 0700}};
    for (const auto& [name, mode] : expected) {
      struct stat st{};
      ASSERT_EQ(::lstat((folder + "/" + name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 07777, mode) << name;
      EXPECT_EQ(st.st_gid, shared_gid) << name;
      EXPECT_EQ(st.st_uid, owner_uid) << name;
    }
    release(held);
  }
}

// The owner (umask 0: what the layer sets is all there is) writes HKLM, makes its named
// event and locks a range of a file; says "done <status> <error> <error>".
KVN_TEST_CHILD(owner_uses_machine_with_umask_0) {
  ::umask(0);
  const LONG hklm = set_dword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Owner", 1);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"owner-event");
  const DWORD event_error = error_of(event != nullptr);
  HANDLE file = CreateFileW(L"C:\\ProgramData\\locked.bin", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_ALWAYS, 0, nullptr);
  OVERLAPPED at{};
  const DWORD lock_error = error_of(file != INVALID_HANDLE_VALUE && LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 8, 0, &at));
  testing::child_say("done " + std::to_string(hklm) + " " + std::to_string(event_error) + " " +
                     std::to_string(lock_error));
  testing::child_hear();
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (event != nullptr) CloseHandle(event);
  return 0;
}

// A closed machine (0755) that its owner uses with umask 0: every folder and file the
// layer makes in registry/ and objects/, and the shared places themselves, are writable
// by their owner alone (another account can't zero the lock table's counts or replace the
// registry's files).
TEST_F(MachineOfAnotherAccount, AClosedMachinesFilesAreWritableOnlyByItsOwner) {
  const std::string folder = owners_folder("closed-umask-0", owner_uid);
  ASSERT_FALSE(folder.empty());
  const auto owner = account(owner_uid, owner_uid, folder);
  auto used = child_process::start_as(&owner, "owner_uses_machine_with_umask_0");
  ASSERT_EQ(used.read_line(std::chrono::seconds(60)).value_or("nothing said"), "done 0 0 0");
  std::vector<std::string> places = {"objects", "pipes", "rpc", "sessions", "registry"};
  for (const char* below : {"registry", "objects"})
    for (const auto& entry : std::filesystem::directory_iterator(folder + "/" + below))
      places.push_back(std::string(below) + "/" + entry.path().filename().string());
  for (const std::string& name : {std::string("objects/byte_range_locks.table"), std::string("registry/store.sync"),
                                  std::string("objects/.namespace.lock")})
    EXPECT_NE(std::find(places.begin(), places.end(), name), places.end()) << name << " not made";
  for (const std::string& name : places) {
    struct stat st{};
    ASSERT_EQ(::lstat((folder + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << name << " mode " << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(st.st_uid, owner_uid) << name;
  }
  // Not even a reader's lock: another account reaches nothing below the folder.
  for (const char* name : {"drive_c", "registry", "objects", "pipes", "rpc", "sessions"}) {
    struct stat st{};
    ASSERT_EQ(::lstat((folder + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << name;
  }
  release(used);
}

// On a machine folder opened before its first use, another account makes certificates/,
// hardware/ and drive_c/ by hand before the owner's first use. They are not the
// machine's: the owner's and root's processes trust no CA, read no firmware table and
// run no program from them (certificates/ and hardware/ open with EACCES, a path of
// drive C: answers 5), make nothing in them, and say once which folder is whose.
TEST_F(MachineOfAnotherAccount, ItsFoldersOfTheMachinesOwnLayoutAreNotTaken) {
  const passwd* other = ::getpwuid(other_uid);
  const std::string other_name = other != nullptr ? other->pw_name : std::to_string(other_uid);
  struct row {
    const char* who;
    uid_t uid;
  };
  for (const row& r : {row{"owner", owner_uid}, row{"root", 0}}) {
    SCOPED_TRACE(r.who);
    const std::string folder = owners_folder(std::string("planted-for-") + r.who, owner_uid);
    ASSERT_FALSE(folder.empty());
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    const auto planter = account(other_uid, other_uid, folder);
    auto planted = child_process::start_as(&planter, "plant_folders_by_hand", {folder});
    ASSERT_EQ(planted.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
    const auto before = entries_below(folder + "/drive_c");
    const auto user = account(r.uid, r.uid, folder);
    auto used = child_process::start_as(&user, "machine_user_meets_planted_folders");
    EXPECT_EQ(used.read_line(std::chrono::seconds(60)).value_or("nothing said"),
              "certificates " + std::to_string(EACCES) + " program 5 hardware none");
    std::vector<std::string> said;
    for (std::string line; (line = used.read_line(std::chrono::seconds(60)).value_or("end")) != "end";)
      said.push_back(line);
    EXPECT_EQ(used.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
    std::vector<std::string> expected;
    for (const char* name : {"drive_c", "hardware", "certificates"})
      expected.push_back("machine: " + folder + "/" + name + " belongs to " + other_name + " (uid " +
                         std::to_string(other_uid) + "), not to the machine folder's owner or root; it is not used");
    EXPECT_EQ(said, expected);
    EXPECT_EQ(entries_below(folder + "/drive_c"), before);
  }
}

// As an ordinary account: a folder of root's that root did not open (the host's "/")
// is refused with the line that names its owner by the account's name, nothing made in
// it, and the process keeps the machine it had.
TEST(MachineOfAnotherAccountAsUser, RootsClosedFolderIsRefusedByName) {
  if (::geteuid() == 0) GTEST_SKIP() << "root uses every machine folder";
  struct stat slash{};
  ASSERT_EQ(::stat("/", &slash), 0);
  if (slash.st_uid != 0 || (slash.st_mode & (S_IWGRP | S_IWOTH)) != 0) GTEST_SKIP() << "/ is not root's closed folder";
  const std::string before = machine::current().root();
  try {
    machine::switch_to("/");
    ADD_FAILURE() << "another account's closed folder was taken";
  } catch (const machine_refused& e) {
    EXPECT_EQ(std::string(e.what()),
              "the machine folder / belongs to root (uid 0); another account uses it only where its owner opens it to "
              "that account (group write for the folder's group's members, other write for every account)");
  }
  EXPECT_EQ(machine::current().root(), before);
  EXPECT_FALSE(std::filesystem::exists("/registry"));
}

}  // namespace
}  // namespace kvn::platform
