// A root process on a machine folder that belongs to a user: what it makes there (the
// layout, records of named objects and pipes) the owner's own processes can use
// afterwards (the owner, the machine's administrator, writes its HKLM too), and a user's link at objects/ or pipes/ to a folder only root may use
// leads none of it there.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <stdexcept>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/files/file_locks.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/pipes/named_pipe.h"
#include "platform/pipes/pipe_name.h"
#include "platform/pipes/session.h"
#include "platform/registry/registry.h"
#include "platform/sync/mutex.h"
#include "platform/system/file_mapping.h"
#include "testing/child_process.h"
#include "testing/other_users.h"

namespace kvn::platform {
namespace {

using testing::child_process;
constexpr uid_t owner_account = 65534;

// Whether a process of the owner's uid can reach a folder made below the test's machine
// folder (made for this test alone, so opened to be passed by others); `why` when not.
bool owner_reaches_test_folders(std::string& why) {
  const std::string root = machine::current().root();
  if (::chmod(root.c_str(), 0711) != 0) {
    why = "can't open " + root + " to other users";
    return false;
  }
  for (std::string dir = root.substr(0, root.rfind('/')); !dir.empty(); dir = dir.substr(0, dir.rfind('/'))) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) {
      why = dir + " can't be passed by other users";
      return false;
    }
  }
  return true;
}

// A fresh machine folder of the owner's below the test's machine folder.
std::string owners_machine_folder(const std::string& name) {
  const std::string folder = machine::current().root() + "/" + name;
  if (::mkdir(folder.c_str(), 0755) != 0 || ::chown(folder.c_str(), owner_account, owner_account) != 0) return {};
  return folder;
}

DWORD error_of(bool succeeded) { return succeeded ? 0 : GetLastError(); }

// Opens the machine folder argv[1] as root; with argv[2] "registry", also writes a
// value of the machine's registry (its store is then made by root). Says "opened".
KVN_TEST_CHILD(root_opens_machine) {
  machine::switch_to(argv[1]);
  if (std::string(argv[2]) == "registry") {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LayoutOwner", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
      return 3;
    const DWORD one = 1;
    const LONG set = RegSetValueExW(key, L"root", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    RegCloseKey(key);
    if (set != ERROR_SUCCESS) return 4;
  }
  testing::child_say("opened");
  return 0;
}

// Sets the DWORD `name` of the key `sub_key` of `root` (made when absent) to `value`;
// the registry's status.
LONG set_value_of(HKEY root, const wchar_t* sub_key, const wchar_t* name, DWORD value) {
  HKEY key = nullptr;
  LONG status = RegCreateKeyExW(root, sub_key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return status;
  status = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
  return status;
}

// As the owner (KVN_MACHINE names its machine folder): writes a value under
// HKEY_CURRENT_USER and one under HKEY_LOCAL_MACHINE (the owner is the machine's
// administrator), and creates C:\x; says "registry <error> machine <error> file <error>".
KVN_TEST_CHILD(owner_uses_machine) {
  try {
    machine::current();
  } catch (const std::exception& e) {
    testing::child_say(std::string("no machine: ") + e.what());
    return 0;
  }
  const LONG registry = set_value_of(HKEY_CURRENT_USER, L"Software\\LayoutOwner", L"owner", 1);
  const LONG machine_wide = set_value_of(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LayoutOwner", L"owner", 2);
  HANDLE file = CreateFileW(L"C:\\x", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  const DWORD created = error_of(file != INVALID_HANDLE_VALUE);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  testing::child_say("registry " + std::to_string(registry) + " machine " + std::to_string(machine_wide) + " file " +
                     std::to_string(created));
  return 0;
}

// Opens the machine folder argv[1] as root and says the DWORD HKLM\SOFTWARE\LayoutOwner
// "owner" holds ("owner <value>"), or "owner error <status>".
KVN_TEST_CHILD(root_reads_owners_value) {
  machine::switch_to(argv[1]);
  HKEY key = nullptr;
  DWORD value = 0;
  DWORD size = sizeof value;
  LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LayoutOwner", 0, KEY_READ, &key);
  if (status == ERROR_SUCCESS) {
    status = RegQueryValueExW(key, L"owner", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
  }
  testing::child_say(status == ERROR_SUCCESS ? "owner " + std::to_string(value)
                                             : "owner error " + std::to_string(status));
  return 0;
}

TEST(MachineOfAnotherUid, WhatRootMakesInAFreshMachineFolderTheOwnerUses) {
  if (::geteuid() != 0) GTEST_SKIP() << "a machine folder of another uid needs root";
  std::string why;
  if (!owner_reaches_test_folders(why)) GTEST_SKIP() << why;
  // Root's process opens the machine alone (the layout), or also uses its registry.
  for (const char* what : {"layout", "registry"}) {
    SCOPED_TRACE(what);
    const std::string folder = owners_machine_folder(std::string("owners-") + what);
    ASSERT_FALSE(folder.empty());
    auto root = child_process::start("root_opens_machine", {folder, what});
    EXPECT_EQ(root.read_line(std::chrono::seconds(60)).value_or("nothing said"), "opened");
    EXPECT_EQ(root.wait_for(std::chrono::seconds(60)).value_or(-1), 0);

    const child_process::other_user owner{owner_account, owner_account, {"KVN_MACHINE=" + folder}};
    auto used = child_process::start_as(&owner, "owner_uses_machine");
    EXPECT_EQ(used.read_line(std::chrono::seconds(60)).value_or("nothing said"), "registry 0 machine 0 file 0");
    EXPECT_EQ(used.wait_for(std::chrono::seconds(60)).value_or(-1), 0);

    auto reader = child_process::start("root_reads_owners_value", {folder});
    EXPECT_EQ(reader.read_line(std::chrono::seconds(60)).value_or("nothing said"), "owner 2");
    EXPECT_EQ(reader.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  }
}

// Opens the machine folder argv[1] as root with a umask that closes new files to other
// accounts, makes C:\\shared-lock.txt (readable by all) and takes a lock on its last byte, which
// makes the machine's lock table; says "made". At the next line, writes the file's first
// 4 bytes and says "write <error>".
KVN_TEST_CHILD(root_makes_the_lock_table) {
  machine::switch_to(argv[1]);
  HANDLE file = CreateFileW(L"C:\\shared-lock.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD put = 0;
  if (file == INVALID_HANDLE_VALUE || !WriteFile(file, "0123456789", 10, &put, nullptr)) return 2;
  ::umask(077);
  OVERLAPPED last{};
  last.u.s.Offset = 9;
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &last)) return 3;
  testing::child_say("made");
  testing::child_hear();
  OVERLAPPED first{};
  testing::child_say("write " + std::to_string(error_of(WriteFile(file, "abcd", 4, &put, &first))));
  testing::child_hear();
  CloseHandle(file);
  return 0;
}

// As an account that is neither root nor the machine's owner: takes a shared lock on the
// first 4 bytes of C:\\shared-lock.txt through a read handle; says "lock <error>" and holds
// it until the next line.
KVN_TEST_CHILD(standard_user_locks) {
  HANDLE file = CreateFileW(L"C:\\shared-lock.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    testing::child_say("open " + std::to_string(GetLastError()));
    return 0;
  }
  OVERLAPPED first{};
  testing::child_say("lock " + std::to_string(error_of(LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY, 0, 4, 0, &first))));
  testing::child_hear();
  CloseHandle(file);
  return 0;
}

// Every account that uses a machine counts its byte-range locks in the machine's one
// table, whatever the umask of the process that made it: a standard user's lock is
// taken (not refused for want of the table) and root's write to the range is refused.
TEST(MachineOfAnotherUid, AStandardUsersLockIsCountedWhereOthersSeeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "a machine folder of another uid needs root";
  std::string why;
  if (!owner_reaches_test_folders(why)) GTEST_SKIP() << why;
  const std::string folder = owners_machine_folder("owners-locks");
  ASSERT_FALSE(folder.empty());
  auto root = child_process::start("root_makes_the_lock_table", {folder});
  ASSERT_EQ(root.read_line(std::chrono::seconds(60)).value_or("nothing said"), "made");
  const uid_t standard = testing::standard_user_uid();
  // The standard user's profile folder, which only the owner or root may make (the
  // account has no name here: the profile is "user").
  const std::string profile = folder + "/drive_c/Users/user";
  ASSERT_EQ(::mkdir(profile.c_str(), 0755), 0) << profile;
  ASSERT_EQ(::chown(profile.c_str(), standard, standard), 0);
  const child_process::other_user user{standard, standard, {"KVN_MACHINE=" + folder}};
  auto locker = child_process::start_as(&user, "standard_user_locks");
  EXPECT_EQ(locker.read_line(std::chrono::seconds(60)).value_or("nothing said"), "lock 0");
  root.write_line("write");
  EXPECT_EQ(root.read_line(std::chrono::seconds(60)).value_or("nothing said"), "write 33");
  locker.write_line("end");
  EXPECT_EQ(locker.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  root.write_line("end");
  EXPECT_EQ(root.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
}

// Opens the machine folder argv[1] as root and a file in it, says "opened" and waits to be
// told; then uses what keeps records in objects/ and pipes/: a byte-range lock on the
// file (the lock census's table), a named mutex and mapping, and a pipe server. Says
// "done" while holding them, and lets go when told.
KVN_TEST_CHILD(root_uses_objects_and_pipes) {
  machine::switch_to(argv[1]);
  HANDLE file = CreateFileW(L"C:\\locked", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  testing::child_say(file != INVALID_HANDLE_VALUE ? "opened" : "not opened");
  testing::child_hear();
  OVERLAPPED range{};
  if (file != INVALID_HANDLE_VALUE) LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"layout-mutex");
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"layout-mapping");
  HANDLE pipe = CreateNamedPipeW(L"\\\\.\\pipe\\layout-pipe", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096,
                                 4096, 0, nullptr);
  testing::child_say("done");
  testing::child_hear();
  for (HANDLE h : {file, pipe})
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  for (HANDLE h : {mutex, mapping})
    if (h != nullptr) CloseHandle(h);
  return 0;
}

std::vector<std::string> entries_of(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir))
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
    ::closedir(dir);
  }
  return names;
}

// The user replaces objects/ or pipes/ by a link once root's process has opened its file
// (a file can't be opened at all with objects/ a link: its gates are there).
TEST(MachineOfAnotherUid, RootMakesNoRecordWhereALinkAtObjectsOrPipesLeads) {
  if (::geteuid() != 0) GTEST_SKIP() << "a machine folder of another uid and a root-only folder need root";
  for (const char* linked : {"objects", "pipes"}) {
    SCOPED_TRACE(linked);
    const std::string folder = owners_machine_folder(std::string("linked-") + linked);
    ASSERT_FALSE(folder.empty());
    const std::string scratch = folder + "-scratch";
    ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
    auto root = child_process::start("root_uses_objects_and_pipes", {folder});
    ASSERT_EQ(root.read_line(std::chrono::seconds(60)).value_or("nothing said"), "opened");
    const std::string link = folder + "/" + linked;
    ASSERT_EQ(::rename(link.c_str(), (link + "-before").c_str()), 0);
    ASSERT_EQ(::symlink(scratch.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), owner_account, owner_account), 0);

    root.write_line("go on");
    EXPECT_EQ(root.read_line(std::chrono::seconds(60)).value_or("nothing said"), "done");
    EXPECT_EQ(entries_of(scratch), std::vector<std::string>{});
    root.write_line("end");
    EXPECT_EQ(root.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
    EXPECT_EQ(entries_of(scratch), std::vector<std::string>{});
  }
}

// Opens the machine folder argv[1] as root and says the key of the pipe "owner-probe";
// when told, serves that pipe a moment and says "made" (or "not made").
KVN_TEST_CHILD(root_serves_a_pipe) {
  machine::switch_to(argv[1]);
  testing::child_say(pipe_name::parse(L"\\\\.\\pipe\\owner-probe")->key());
  testing::child_hear();
  HANDLE pipe = CreateNamedPipeW(L"\\\\.\\pipe\\owner-probe", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                 4096, 4096, 0, nullptr);
  testing::child_say(pipe != INVALID_HANDLE_VALUE ? "made" : "not made");
  if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
  return 0;
}

// A file already at the name of a pipe's free-instance word (root's own file, known
// there by a second name) is used as it is, never given to the machine folder's owner:
// root gives away only what it made.
TEST(MachineOfAnotherUid, RootGivesAwayNoPipeFileItDidNotMake) {
  if (::geteuid() != 0) GTEST_SKIP() << "a machine folder of another uid and a root-only folder need root";
  const std::string folder = owners_machine_folder("pipe-word");
  ASSERT_FALSE(folder.empty());
  const std::string scratch = folder + "-scratch";
  ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
  const std::string roots_file = scratch + "/roots-file";
  { std::ofstream(roots_file) << "root's\n"; }
  auto root = child_process::start("root_serves_a_pipe", {folder});
  const std::string key = root.read_line(std::chrono::seconds(60)).value_or("");
  ASSERT_EQ(key.size(), 32u) << key;
  ASSERT_EQ(::link(roots_file.c_str(), (folder + "/pipes/" + key + ".free").c_str()), 0);
  root.write_line("go on");
  EXPECT_EQ(root.read_line(std::chrono::seconds(60)).value_or("nothing said"), "made");
  EXPECT_EQ(root.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  struct stat st{};
  ASSERT_EQ(::stat(roots_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
}

// Uses the machine KVN_MACHINE names (its first use writes the process's session record)
// and says the machine's sessions ("0 5 ") and the session of its parent (which keeps no
// record there), "none" when unknown.
KVN_TEST_CHILD(root_lists_sessions) {
  std::string ids;
  for (DWORD session : machine_sessions()) ids += std::to_string(session) + " ";
  testing::child_say(ids);
  const auto parent = session_of_process(::getppid());
  testing::child_say(parent ? std::to_string(*parent) : "none");
  return 0;
}

// What a folder holds: each entry's name, owner and content.
std::vector<std::string> contents_of(const std::string& folder) {
  std::vector<std::string> found;
  for (const std::string& name : entries_of(folder)) {
    struct stat st{};
    ::lstat((folder + "/" + name).c_str(), &st);
    std::ifstream in(folder + "/" + name);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    found.push_back(name + " uid " + std::to_string(st.st_uid) + ": " + content);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The owner's link at sessions/ to a folder only root may use, holding files of root's
// that are named as records of ended processes: a root process that registers its session
// and lists the machine's sessions removes none of them and makes no record there.
TEST(MachineOfAnotherUid, RootTouchesNothingWhereALinkAtSessionsLeads) {
  if (::geteuid() != 0) GTEST_SKIP() << "a machine folder of another uid and a root-only folder need root";
  const std::string folder = owners_machine_folder("linked-sessions");
  ASSERT_FALSE(folder.empty());
  const std::string scratch = folder + "-scratch";
  ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
  for (const char* name : {"1.1.victim", "4242.99.tar.gz", "notarecord"}) std::ofstream(scratch + "/" + name) << name;
  const auto before = contents_of(scratch);
  ASSERT_EQ(before.size(), 3u);
  const std::string link = folder + "/sessions";
  ASSERT_EQ(::symlink(scratch.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), owner_account, owner_account), 0);

  const child_process::other_user root_user{0, 0, {"KVN_MACHINE=" + folder, "KVN_SESSION_ID=5"}};
  auto root = child_process::start_as(&root_user, "root_lists_sessions");
  EXPECT_EQ(root.read_line(std::chrono::seconds(60)).value_or("nothing said"), "0 5 ");
  EXPECT_NE(root.read_line(std::chrono::seconds(60)).value_or("nothing said"), "nothing said");
  EXPECT_EQ(root.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  EXPECT_EQ(contents_of(scratch), before);
  struct stat st{};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A machine folder that can't be made says why: here a folder it would be made in that
// this user may not write.
TEST(MachineFolderNotMade, TheMessageSaysItIsAPermissionProblem) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any folder";
  const std::string locked = machine::current().root() + "/locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0555), 0);
  try {
    machine::switch_to(locked + "/machine");
    ADD_FAILURE() << "a machine folder was made in a folder without write permission";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot create machine folder " + locked + "/machine: Permission denied", 0),
              0u)
        << e.what();
  }
  ::chmod(locked.c_str(), 0755);
}

}  // namespace
}  // namespace kvn::platform
