// A root process on a machine folder that belongs to a user: what it makes there (the
// layout, records of named objects and pipes) the owner's own processes can use
// afterwards (the owner, the machine's administrator, writes its HKLM too), and a user's link at objects/ or pipes/ to a folder only root may use
// leads none of it there.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "platform/files/file_locks.h"
#include "platform/files/files.h"
#include "platform/files/find.h"
#include "platform/files/io_object.h"
#include "platform/files/reparse_points.h"
#include "platform/files/volumes.h"
#include "platform/pipes/named_pipe.h"
#include "platform/pipes/pipe_name.h"
#include "platform/pipes/session.h"
#include "platform/processes/process_creation.h"
#include "platform/processes/waitable_process.h"
#include "platform/registry/registry.h"
#include "platform/sync/mutex.h"
#include "platform/sync/wait.h"
#include "platform/system/file_mapping.h"
#include "testing/child_process.h"
#include "testing/other_users.h"
#include "testing/windows_child.h"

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

// The owner moves its machine folder to "<folder>-moved" and puts its own link to
// `target` at the name: true when done.
bool swap_for_owners_link(const std::string& folder, const std::string& target) {
  return ::rename(folder.c_str(), (folder + "-moved").c_str()) == 0 && ::symlink(target.c_str(), folder.c_str()) == 0 &&
         ::lchown(folder.c_str(), owner_account, owner_account) == 0;
}

DWORD error_of(bool succeeded) { return succeeded ? 0 : GetLastError(); }

// A host path in Windows form below Z: ("/a/b" -> "\\a\\b").
std::string windows_form(std::string host) {
  std::replace(host.begin(), host.end(), '/', '\\');
  return host;
}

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
  // The owner opens its machine to other accounts before its first use.
  testing::open_machine_to_other_users(folder);
  auto root = child_process::start("root_makes_the_lock_table", {folder});
  ASSERT_EQ(root.read_line(std::chrono::seconds(60)).value_or("nothing said"), "made");
  const uid_t standard = testing::standard_user_uid();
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
// when told, serves that pipe a moment and says "made" (or "not made"); with argv[2]
// "hold", holds it until told again.
KVN_TEST_CHILD(root_serves_a_pipe) {
  machine::switch_to(argv[1]);
  testing::child_say(pipe_name::parse(L"\\\\.\\pipe\\owner-probe")->key());
  testing::child_hear();
  HANDLE pipe = CreateNamedPipeW(L"\\\\.\\pipe\\owner-probe", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                 4096, 4096, 0, nullptr);
  testing::child_say(pipe != INVALID_HANDLE_VALUE ? "made" : "not made");
  if (argc > 2 && std::string(argv[2]) == "hold") testing::child_hear();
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

// Opens the machine folder argv[1] as root and says "ready"; when told, for each Windows
// path argv[2..] says what it reached: "read <content or error>|list <names or
// error>|attributes <error>" (the listing is of the path's folder). Then makes
// C:\ProgramData\made-by-root.txt and says "made <error>".
KVN_TEST_CHILD(root_reads_for_the_owner) {
  machine::switch_to(argv[1]);
  testing::child_say("ready");
  testing::child_hear();
  for (int i = 2; i < argc; ++i) {
    const std::wstring path = from_utf8(argv[i]);
    std::string line = "read ";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      line += "error " + std::to_string(GetLastError());
    } else {
      char buffer[256];
      DWORD got = 0;
      line += ReadFile(file, buffer, sizeof buffer, &got, nullptr) ? std::string(buffer, got)
                                                                   : "error " + std::to_string(GetLastError());
      CloseHandle(file);
    }
    line += "|list ";
    WIN32_FIND_DATAW found{};
    const std::wstring pattern = path.substr(0, path.rfind(L'\\') + 1) + L"*";
    HANDLE find = FindFirstFileW(pattern.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
      line += "error " + std::to_string(GetLastError());
    } else {
      do {
        line += to_utf8(found.cFileName) + " ";
      } while (FindNextFileW(find, &found));
      FindClose(find);
    }
    line += "|attributes " + std::to_string(error_of(GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES));
    testing::child_say(line);
  }
  HANDLE made = CreateFileW(L"C:\\ProgramData\\made-by-root.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  testing::child_say("made " + std::to_string(error_of(made != INVALID_HANDLE_VALUE)));
  if (made != INVALID_HANDLE_VALUE) CloseHandle(made);
  return 0;
}

// The owner's redirections of a root process's reads out of the drives to a folder only
// root may open: a link in drive C:, the drive D: folder a link, a Z: path. Root reaches
// each with the owner's rights: it reads, lists and looks at nothing there; the owner's
// own file it reads, and what it makes in the drive is the owner's.
TEST(MachineOfAnotherUid, RootReachesTheDrivesOnlyWithTheOwnersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "a machine folder of another uid and a root-only folder need root";
  std::string why;
  if (!owner_reaches_test_folders(why)) GTEST_SKIP() << why;
  const std::string folder = owners_machine_folder("owners-reads");
  ASSERT_FALSE(folder.empty());
  const std::string secret = machine::current().root() + "/root-only";
  ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
  { std::ofstream(secret + "/marker.txt") << "root-only marker"; }
  auto root = child_process::start("root_reads_for_the_owner",
                                   {folder, "C:\\ProgramData\\own.txt", "C:\\ProgramData\\Linked\\marker.txt",
                                    "D:\\marker.txt", "Z:" + windows_form(secret) + "\\marker.txt"});
  ASSERT_EQ(root.read_line(std::chrono::seconds(60)).value_or("nothing said"), "ready");
  // What the owner put in its machine meanwhile.
  const auto owners = [](const std::string& path) { return ::lchown(path.c_str(), owner_account, owner_account); };
  { std::ofstream(folder + "/drive_c/ProgramData/own.txt") << "owner's"; }
  ASSERT_EQ(owners(folder + "/drive_c/ProgramData/own.txt"), 0);
  for (const std::string& link : {folder + "/drive_c/ProgramData/Linked", folder + "/drive_d"}) {
    ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0) << link;
    ASSERT_EQ(owners(link), 0);
  }
  root.write_line("go on");
  EXPECT_EQ(root.read_line(std::chrono::seconds(60)).value_or("nothing said").substr(0, 12), "read owner's");
  for (const char* row : {"a link in C:", "D: a link", "a Z: path"}) {
    SCOPED_TRACE(row);
    const std::string line = root.read_line(std::chrono::seconds(60)).value_or("nothing said");
    EXPECT_EQ(line.find("marker"), std::string::npos) << line;
    EXPECT_EQ(line.find("attributes 0"), std::string::npos) << line;
    EXPECT_EQ(line.rfind("read error ", 0), 0u) << line;
  }
  EXPECT_EQ(root.read_line(std::chrono::seconds(60)).value_or("nothing said"), "made 0");
  EXPECT_EQ(root.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  struct stat made{};
  ASSERT_EQ(::stat((folder + "/drive_c/ProgramData/made-by-root.txt").c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, owner_account);
  EXPECT_EQ(entries_of(secret), std::vector<std::string>{"marker.txt"});
}

// The owner moves its machine folder away and links the name to a folder only root may
// use (with a root-owned pipes/ in it) between two calls of a root pipe server: the
// server's records are made in the folder it holds, and the link's target is left as it
// was.
TEST(MachineOfAnotherUid, AMachineFolderSwappedForALinkBetweenCallsLeadsNowhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "a machine folder of another uid and a root-only folder need root";
  const std::string folder = owners_machine_folder("swapped");
  ASSERT_FALSE(folder.empty());
  const std::string scratch = folder + "-root-only";
  ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((scratch + "/pipes").c_str(), 0755), 0);
  auto root = child_process::start("root_serves_a_pipe", {folder, "hold"});
  const std::string key = root.read_line(std::chrono::seconds(60)).value_or("");
  ASSERT_EQ(key.size(), 32u) << key;
  const std::string moved = folder + "-moved";
  ASSERT_TRUE(swap_for_owners_link(folder, scratch));
  root.write_line("go on");
  EXPECT_EQ(root.read_line(std::chrono::seconds(60)).value_or("nothing said"), "made");
  // While the pipe is served: its records are in the folder the server holds.
  const auto held = entries_of(moved + "/pipes");
  EXPECT_NE(std::find_if(held.begin(), held.end(), [&](const std::string& name) { return name.rfind(key, 0) == 0; }),
            held.end());
  EXPECT_EQ(entries_of(scratch + "/pipes"), std::vector<std::string>{});
  root.write_line("end");
  EXPECT_EQ(root.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  EXPECT_EQ(entries_of(scratch), std::vector<std::string>{"pipes"});
  EXPECT_EQ(entries_of(scratch + "/pipes"), std::vector<std::string>{});
  struct stat st{};
  ASSERT_EQ(::stat(scratch.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((scratch + "/pipes").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// Uses the machine folder argv[1] as root and says the letters of its volumes; after
// "go on", says them again.
KVN_TEST_CHILD(root_lists_volumes) {
  machine::switch_to(argv[1]);
  const auto letters = [] {
    std::string said = "letters";
    for (const volume& v : machine_volumes())
      if (v.letter != 0) said += static_cast<char>(v.letter);
    return said;
  };
  testing::child_say(letters());
  testing::child_hear();
  testing::child_say(letters());
  return 0;
}

// The machine folder swapped for a link to a folder only root may use, which holds drive
// folders of its own: root's volumes are still those of the folder it holds, and
// nothing of the link's target is looked at.
TEST(MachineOfAnotherUid, ASwappedMachineFolderLeadsNoLookAtTheDrivesElsewhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "a machine folder of another uid and a root-only folder need root";
  const std::string folder = owners_machine_folder("volumes");
  ASSERT_FALSE(folder.empty());
  const std::string scratch = folder + "-root-only";
  ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
  for (const char* drive : {"/drive_d", "/drive_e"}) ASSERT_EQ(::mkdir((scratch + drive).c_str(), 0755), 0);
  auto root = child_process::start("root_lists_volumes", {folder});
  const std::string before = root.read_line(std::chrono::seconds(60)).value_or("nothing said");
  ASSERT_EQ(before.rfind("letters", 0), 0u) << before;
  ASSERT_TRUE(swap_for_owners_link(folder, scratch));
  root.write_line("go on");
  EXPECT_EQ(root.read_line(std::chrono::seconds(60)).value_or("nothing said"), before);
  EXPECT_EQ(root.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
}

// Opens the machine folder argv[1] as root and says "ready"; when told, looks at its
// drive C: by path and says "list <names or error>|attributes <error>|link <target or
// error>|free <error>": the listing of C:\ProgramData, the attributes of
// C:\ProgramData\own.txt, the target of the link C:\ProgramData\Linked and the free space
// of C:\.
KVN_TEST_CHILD(root_looks_at_its_drive) {
  machine::switch_to(argv[1]);
  testing::child_say("ready");
  testing::child_hear();
  std::string line = "list ";
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW(L"C:\\ProgramData\\*", &found);
  if (find == INVALID_HANDLE_VALUE) {
    line += "error " + std::to_string(GetLastError());
  } else {
    std::vector<std::string> names;
    do {
      if (found.cFileName[0] != L'.') names.push_back(to_utf8(found.cFileName));
    } while (FindNextFileW(find, &found));
    FindClose(find);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) line += name + " ";
  }
  line += "|attributes " + std::to_string(error_of(GetFileAttributesW(L"C:\\ProgramData\\own.txt") !=
                                                   INVALID_FILE_ATTRIBUTES));
  line += "|link ";
  HANDLE link = CreateFileW(L"C:\\ProgramData\\Linked", SYNCHRONIZE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  std::vector<std::uint8_t> buffer(65558);
  DWORD returned = 0;
  if (link == INVALID_HANDLE_VALUE) {
    line += "error " + std::to_string(GetLastError());
  } else if (!DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                              static_cast<DWORD>(buffer.size()), &returned, nullptr)) {
    line += "error " + std::to_string(GetLastError());
  } else {
    REPARSE_DATA_HEADER header{};
    std::memcpy(&header, buffer.data(), sizeof header);
    const auto* names = reinterpret_cast<const wchar_t*>(buffer.data() + 20);
    line += to_utf8(std::wstring(names + header.PrintNameOffset / sizeof(WCHAR), header.PrintNameLength / sizeof(WCHAR)));
  }
  if (link != INVALID_HANDLE_VALUE) CloseHandle(link);
  ULARGE_INTEGER free_space{};
  line += "|free " + std::to_string(error_of(GetDiskFreeSpaceExW(L"C:\\", &free_space, nullptr, nullptr)));
  testing::child_say(line);
  return 0;
}

// The machine folder swapped for the owner's link to a folder only root may use, with no
// drive_c/ in it, between two calls: root's listings, attributes, link targets and free
// space are still those of the folder it holds.
TEST(MachineOfAnotherUid, LooksAtTheDrivesAfterASwapAreOfTheHeldFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "a machine folder of another uid and a root-only folder need root";
  const std::string folder = owners_machine_folder("looks");
  ASSERT_FALSE(folder.empty());
  const std::string scratch = folder + "-root-only";
  ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
  auto root = child_process::start("root_looks_at_its_drive", {folder});
  ASSERT_EQ(root.read_line(std::chrono::seconds(60)).value_or("nothing said"), "ready");
  const std::string program_data = folder + "/drive_c/ProgramData";
  { std::ofstream(program_data + "/own.txt") << "owner's"; }
  ASSERT_EQ(::symlink("own.txt", (program_data + "/Linked").c_str()), 0);
  for (const char* name : {"/own.txt", "/Linked"})
    ASSERT_EQ(::lchown((program_data + name).c_str(), owner_account, owner_account), 0);
  ASSERT_TRUE(swap_for_owners_link(folder, scratch));
  root.write_line("go on");
  EXPECT_EQ(root.read_line(std::chrono::seconds(60)).value_or("nothing said"),
            "list Linked own.txt |attributes 0|link own.txt|free 0");
  EXPECT_EQ(root.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  EXPECT_EQ(entries_of(scratch), std::vector<std::string>{});
}

// Makes C:\ProgramData\from-child.txt on the machine KVN_MACHINE names; exits 0 when made,
// 3 when the machine can't be used, 4 when the file can't be made.
KVN_TEST_CHILD(child_makes_a_file) {
  try {
    machine::current();
  } catch (const std::exception&) {
    return 3;
  }
  HANDLE made = CreateFileW(L"C:\\ProgramData\\from-child.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (made == INVALID_HANDLE_VALUE) return 4;
  CloseHandle(made);
  return 0;
}

// Opens the machine folder argv[1] as root and says "ready"; when told, starts this test
// program as child_makes_a_file on the same machine (its own environment block naming
// it) and says "child <exit code>" or "error <code>".
KVN_TEST_CHILD(root_starts_a_child_on_its_machine) {
  machine::switch_to(argv[1]);
  ::setenv("KVN_MACHINE", argv[1], 1);
  testing::child_say("ready");
  testing::child_hear();
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 2;
  const std::wstring image = L"Z:" + from_utf8(windows_form(std::string(self, static_cast<std::size_t>(length))));
  const std::string environment =
      std::string("KVN_TEST_CHILD=child_makes_a_file") + '\0' + "KVN_MACHINE=" + argv[1] + '\0';
  testing::child_say(testing::windows_child_outcome(image, environment, "child "));
  return 0;
}

// The machine folder swapped for the owner's link to a folder only root may use between
// a root process's start and its child's: the child works in the folder its parent holds,
// and nothing is made where the link leads.
TEST(MachineOfAnotherUid, AChildStartedAfterASwapWorksInTheHeldFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "a machine folder of another uid and a root-only folder need root";
  const std::string folder = owners_machine_folder("child-after-swap");
  ASSERT_FALSE(folder.empty());
  const std::string scratch = folder + "-root-only";
  ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
  auto root = child_process::start("root_starts_a_child_on_its_machine", {folder});
  ASSERT_EQ(root.read_line(std::chrono::seconds(60)).value_or("nothing said"), "ready");
  ASSERT_TRUE(swap_for_owners_link(folder, scratch));
  root.write_line("go on");
  EXPECT_EQ(root.read_line(std::chrono::seconds(60)).value_or("nothing said"), "child 0");
  EXPECT_EQ(root.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  struct stat made{};
  EXPECT_EQ(::stat((folder + "-moved/drive_c/ProgramData/from-child.txt").c_str(), &made), 0);
  EXPECT_EQ(entries_of(scratch), std::vector<std::string>{});
}

// Takes the machine KVN_MACHINE names and says "taken <owner uid>" or "refused <line>".
KVN_TEST_CHILD(root_takes_the_named_machine) {
  try {
    testing::child_say("taken " + std::to_string(machine::current().owner_uid()));
  } catch (const machine_refused& e) {
    testing::child_say(std::string("refused ") + e.what());
  } catch (const std::exception& e) {
    testing::child_say(std::string("failed ") + e.what());
  }
  return 0;
}

// Root's first use of a machine folder named through a link: the owner's link to a folder
// of root's is refused with one line naming the link and its owner, and nothing is made
// there; the owner's link to its own folder and root's own link are followed.
TEST(MachineOfAnotherUid, RootTakesNoMachineThroughAnotherAccountsLinkToAFolderNotItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "links of another uid and a root-only folder need root";
  const std::string base = machine::current().root() + "/links-to-machines";
  ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
  const std::string roots = base + "/root-only";
  ASSERT_EQ(::mkdir(roots.c_str(), 0700), 0);
  const std::string owners = base + "/owners";
  ASSERT_EQ(::mkdir(owners.c_str(), 0755), 0);
  ASSERT_EQ(::chown(owners.c_str(), owner_account, owner_account), 0);
  struct row {
    const char* what;
    std::string link;
    std::string target;
    uid_t link_owner;
    std::string below;  // KVN_MACHINE below the link
    std::string said;   // the start of what the root process says
  };
  const row rows[] = {
      {"the owner's link to root's folder", base + "/owners-link", roots, owner_account, "", "refused "},
      {"the owner's link to where root's folder has none", base + "/owners-link-absent", roots, owner_account,
       "/machine", "refused "},
      {"the owner's link to its own folder", base + "/owners-own", owners, owner_account, "",
       "taken " + std::to_string(owner_account)},
      {"root's link to root's folder", base + "/roots-link", roots, 0, "/machine", "taken 0"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(::symlink(r.target.c_str(), r.link.c_str()), 0);
    ASSERT_EQ(::lchown(r.link.c_str(), r.link_owner, r.link_owner), 0);
    const bool refused = r.said == "refused ";
    const child_process::other_user root_user{0, 0, {"KVN_MACHINE=" + r.link + r.below}};
    auto root = child_process::start_as(&root_user, "root_takes_the_named_machine");
    const std::string said = root.read_line(std::chrono::seconds(60)).value_or("nothing said");
    EXPECT_EQ(said.rfind(r.said, 0), 0u) << said;
    EXPECT_EQ(root.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
    if (refused) {
      EXPECT_NE(said.find(r.link), std::string::npos) << said;
      EXPECT_NE(said.find("uid " + std::to_string(r.link_owner)), std::string::npos) << said;
      EXPECT_EQ(said.find('\n'), std::string::npos) << said;
      EXPECT_EQ(entries_of(roots), std::vector<std::string>{}) << "something was made in root's folder";
    }
  }
}

// The fallback machine folder: taken only when it is the uid's own and closed to others.
TEST(MachineFallbackFolder, TakenOnlyWhenItIsTheAccountsAndClosedToOthers) {
  const std::string scratch = machine::current().root() + "/fallbacks";
  ASSERT_EQ(::mkdir(scratch.c_str(), 0755), 0);
  const uid_t self = ::geteuid();
  const bool root = self == 0;
  const uid_t account = root ? 4242 : self;
  struct row {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool taken;
  };
  const row rows[] = {
      {"own", account, 0700, true},       {"own-readable", account, 0755, true},
      {"group-writable", account, 0770, false}, {"open", account, 0777, false},
      {"another-uid", 1001, 0700, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.owner != self && !root) continue;  // another uid's folder needs root to make
    const std::string path = scratch + "/" + r.name;
    ASSERT_EQ(::mkdir(path.c_str(), r.mode), 0);
    ASSERT_EQ(::chmod(path.c_str(), r.mode), 0);
    ASSERT_EQ(::chown(path.c_str(), r.owner, r.owner), 0);
    std::string refusal;
    const int fd = open_fallback_folder(path, account, refusal);
    EXPECT_EQ(fd >= 0, r.taken) << refusal;
    if (fd >= 0) ::close(fd);
    if (!r.taken) {
      EXPECT_NE(refusal.find(path), std::string::npos) << refusal;
      EXPECT_NE(refusal.find("uid " + std::to_string(r.owner)), std::string::npos) << refusal;
      EXPECT_EQ(refusal.find('\n'), std::string::npos) << refusal;
    }
  }
  // A link at the name, even to the account's own folder, is refused; an absent folder
  // is made, the account's and closed to others.
  const std::string link = scratch + "/link";
  ASSERT_EQ(::symlink((scratch + "/own").c_str(), link.c_str()), 0);
  std::string refusal;
  EXPECT_LT(open_fallback_folder(link, account, refusal), 0);
  EXPECT_NE(refusal.find(link), std::string::npos) << refusal;
  const std::string absent = scratch + "/absent";
  const int made = open_fallback_folder(absent, self, refusal);
  EXPECT_GE(made, 0) << refusal;
  struct stat st{};
  ASSERT_EQ(::fstat(made, &st), 0);
  EXPECT_EQ(st.st_uid, self);
  EXPECT_EQ(st.st_mode & 077, 0u);
  ::close(made);
}

// In a mount namespace of its own with a /tmp of its own, with neither KVN_MACHINE,
// XDG_DATA_HOME nor HOME: makes /tmp/kvn-machine-<uid> as the account argv[1] (unless
// "none") and takes the machine; says "taken <owner>" or "refused <message>", or "skip
// <reason>" where no such namespace can be made.
KVN_TEST_CHILD(fallback_machine_in_own_tmp) {
  if (::unshare(CLONE_NEWNS) != 0) {
    testing::child_say(std::string("skip no mount namespace: ") + std::strerror(errno));
    return 0;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
    testing::child_say(std::string("skip no /tmp of its own: ") + std::strerror(errno));
    return 0;
  }
  const std::string folder = fallback_folder(::getuid());
  if (std::string(argv[1]) != "none") {
    const uid_t squatter = static_cast<uid_t>(std::stoul(argv[1]));
    if (::mkdir(folder.c_str(), 0755) != 0 || ::chown(folder.c_str(), squatter, squatter) != 0) return 2;
  }
  for (const char* name : {"KVN_MACHINE", "XDG_DATA_HOME", "HOME"}) ::unsetenv(name);
  try {
    testing::child_say("taken " + std::to_string(machine::current().owner_uid()));
  } catch (const std::exception& e) {
    testing::child_say(std::string("refused ") + e.what());
  }
  return 0;
}

TEST(MachineFallbackFolder, AnotherAccountsFolderAtTheNameIsNotTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another account at the fallback name needs root";
  auto squatted = child_process::start("fallback_machine_in_own_tmp", {"1001"});
  const std::string said = squatted.read_line(std::chrono::seconds(60)).value_or("nothing said");
  EXPECT_EQ(squatted.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  if (said.rfind("skip ", 0) == 0) GTEST_SKIP() << said.substr(5);
  EXPECT_EQ(said, "refused the machine folder /tmp/kvn-machine-0 is not used: it belongs to uid 1001, not to uid 0");
  auto fresh = child_process::start("fallback_machine_in_own_tmp", {"none"});
  EXPECT_EQ(fresh.read_line(std::chrono::seconds(60)).value_or("nothing said"), "taken 0");
  EXPECT_EQ(fresh.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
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
