// A child forked without exec goes on using the machine: it waits on no lock that a
// thread of its parent held at the fork, whether one of the layer's own threads (the
// watch's look at the store's files) or SQLite's process-wide mutexes or the allocator's
// locks in any thread, and a fork never hangs its parent over them. Where another thread
// of the parent was inside a call (the objects' namespace lock, a gate's process lock, the
// registry store's mutex held), the layer guards the child as well, though it promises no
// more than POSIX there.
// The child holds none of the parent's locks (the parent's calls go on while it lives),
// takes the gates through descriptions of its own (so that it and its parent exclude each
// other), and uses the registry through a connection of its own that takes SQLite's locks
// itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/detail/fork_guard.h"
#include "platform/base/detail/shared_file.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/files/detail/gate_file.h"
#include "platform/files/detail/name_lock.h"
#include "platform/files/files.h"
#include "platform/processes/process_creation.h"
#include "platform/processes/waitable_process.h"
#include "platform/registry/detail/watched_index.h"
#include "platform/registry/registry.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"
#include "platform/tests/forked_child_waits.h"
#include "platform/tests/machine_programs.h"

namespace kvn::platform {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using tests::asleep_in_a_futex;
using tests::wait_child;

std::wstring unique_name(const char* what) {
  const std::string name = std::string(what) + "-" + std::to_string(::getpid()) + "-" +
                           std::to_string(steady::now().time_since_epoch().count());
  return std::wstring(name.begin(), name.end());
}

// ---- A call held inside a gate at the fork --------------------------------------------

// One call of the layer that takes a gate between processes (and the process lock before
// it) for its length. `i` makes each call's name its own where it needs one.
struct gate_call {
  const char* name;
  const char* gate;  // the gate file the call takes
  bool (*call)(const std::wstring& base, int i);  // true when it answered success
};

void PrintTo(const gate_call& call, std::ostream* out) { *out << call.name; }

bool named_event_call(const std::wstring& base, int i) {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, (base + L"-" + std::to_wstring(i)).c_str());
  if (h == nullptr) return false;
  CloseHandle(h);
  return true;
}

// The file exists after the first call: later ones take the share-modes gate only.
bool share_mode_call(const std::wstring& base, int) {
  HANDLE h = CreateFileW((L"C:\\" + base + L".txt").c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

bool names_gate_call(const std::wstring& base, int i) {
  const std::wstring folder = L"C:\\" + base + L"-" + std::to_wstring(i);
  if (!CreateDirectoryW(folder.c_str(), nullptr)) return false;
  RemoveDirectoryW(folder.c_str());
  return true;
}

std::atomic<pid_t> g_gate_holder_process{0};
std::atomic<const char*> g_gate_to_hold{nullptr};
std::atomic<int> g_gate_state{0};  // 1: a call of the test's process holds the gate; 2: let go

// Holds the first call of the test's process that takes the gate `g_gate_to_hold`, inside
// the gate, until told.
void hold_the_gate(const char* gate) {
  const char* wanted = g_gate_to_hold.load();
  if (::getpid() != g_gate_holder_process.load() || wanted == nullptr || std::strcmp(gate, wanted) != 0) return;
  int expected = 0;
  if (!g_gate_state.compare_exchange_strong(expected, 1)) return;
  g_gate_state.notify_all();
  for (int seen = 1; seen == 1; seen = g_gate_state.load()) g_gate_state.wait(1);
}

class ForkedWhileAGateIsHeld : public ::testing::TestWithParam<gate_call> {};

// Another thread is inside a call that holds the gate (and its process lock) at the fork,
// and lets go 200 ms after it. The child's own call answers success within 2 s (never the
// gate's 4-s wait for a lock no thread of it will let go), and a call of the parent's while
// the child lives answers as quickly: the child holds nothing of the parent's.
TEST_P(ForkedWhileAGateIsHeld, TheChildsCallAnswersAndHoldsNothingOfTheParents) {
  const gate_call& tried = GetParam();
  const std::wstring base = unique_name(tried.name);
  ASSERT_TRUE(tried.call(base, 0));
  g_gate_holder_process.store(::getpid());
  g_gate_to_hold.store(tried.gate);
  g_gate_state.store(0);
  detail::set_gate_taken_hook_for_testing(&hold_the_gate);
  std::thread holder([&] { EXPECT_TRUE(tried.call(base, 1)); });
  for (int seen = g_gate_state.load(); seen == 0; seen = g_gate_state.load()) g_gate_state.wait(0);
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const auto start = steady::now();
    const bool ok = tried.call(base + L"-child", 0);
    const char said = !ok ? 'f' : steady::now() - start < 2s ? 'q' : 'l';
    char byte = 0;
    // Alive until the parent's own call has answered.
    ::_exit(::write(to_parent[1], &said, 1) == 1 && ::read(to_child[0], &byte, 1) == 1 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  std::this_thread::sleep_for(200ms);  // the parent's call holds the gate that long after the fork
  g_gate_state.store(2);
  g_gate_state.notify_all();
  holder.join();
  detail::set_gate_taken_hook_for_testing(nullptr);
  char said = 0;
  EXPECT_EQ(::read(to_parent[0], &said, 1), 1);
  EXPECT_EQ(said, 'q') << "q: answered within 2 s; l: answered later; f: failed";
  const auto start = steady::now();
  EXPECT_TRUE(tried.call(base, 2)) << "the parent's call while the child lives";
  EXPECT_LT(steady::now() - start, 2s) << "the parent's call while the child lives";
  EXPECT_EQ(::write(to_child[1], "e", 1), 1);
  EXPECT_EQ(wait_child(child), 0);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Gates, ForkedWhileAGateIsHeld,
                         ::testing::Values(gate_call{"namespace-lock", ".namespace.lock", &named_event_call},
                                           gate_call{"share-modes-gate", "share_modes.gate", &share_mode_call},
                                           gate_call{"names-gate", "names.gate", &names_gate_call}),
                         [](const ::testing::TestParamInfo<gate_call>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// ---- The names gate excludes a child and its parent ----------------------------------

// Whether process `pid`'s (one) thread is asleep in a gate's wait: in its line (a futex
// wait between its looks) or in a timed sleep between tries (a gate without a line).
bool asleep_in_a_pause(pid_t pid) {
  std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return (call >> number) && (number == SYS_clock_nanosleep || number == SYS_nanosleep || number == SYS_futex);
}

// The parent's thread takes the names gate after the fork (the process had it open
// before: the child has a copy of its description) and holds it; the child's
// CreateDirectoryW is not granted through the copy: it waits for the gate (seen asleep
// in its wait, its folder not made), and makes its folder once the parent lets go.
TEST(ForkedChildGates, TheChildAndItsParentDoNotHoldTheNamesGateAtOnce) {
  const std::wstring base = unique_name("gate");
  ASSERT_TRUE(names_gate_call(base, 0));  // the gate's description is open in this process
  const std::wstring folder = L"C:\\" + base + L"-child";
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    char byte = 0;
    if (::read(to_child[0], &byte, 1) != 1) ::_exit(30);
    detail::set_gate_wait_limit_for_tests(60s);  // waits until the parent lets go
    if (::write(to_parent[1], "c", 1) != 1) ::_exit(31);
    ::_exit(CreateDirectoryW(folder.c_str(), nullptr) ? 0 : 2);
  }
  ASSERT_GT(child, 0);
  bool made_while_held = true;
  std::thread holder([&] {
    detail::name_lock held;
    ASSERT_EQ(held.error(), ERROR_SUCCESS);
    ASSERT_EQ(::write(to_child[1], "h", 1), 1);
    char byte = 0;
    ASSERT_EQ(::read(to_parent[0], &byte, 1), 1);  // the child is about to call
    for (const auto until = steady::now() + 60s; steady::now() < until; std::this_thread::sleep_for(1ms)) {
      if (asleep_in_a_pause(child) || GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES) break;
    }
    made_while_held = GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES;
  });
  holder.join();
  EXPECT_FALSE(made_while_held) << "the child was granted the gate its parent held";
  EXPECT_EQ(wait_child(child), 0);
  EXPECT_NE(GetFileAttributesW(folder.c_str()), INVALID_FILE_ATTRIBUTES);
  RemoveDirectoryW(folder.c_str());
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

// ---- A registry call held inside its write at the fork --------------------------------

std::atomic<pid_t> g_holding_process{0};
std::atomic<int> g_section{0};  // 1: a write of this process holds the writers' lock; 2: let go

// Holds the first write that takes the writers' lock in the test's process until told.
void hold_the_write() {
  if (::getpid() != g_holding_process.load()) return;
  int expected = 0;
  if (!g_section.compare_exchange_strong(expected, 1)) return;
  g_section.notify_all();
  for (int seen = 1; seen == 1; seen = g_section.load()) g_section.wait(1);
}

DWORD set_value(const wchar_t* name, DWORD data) {
  HKEY key = nullptr;
  LONG s = RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ForkedChild", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                           nullptr);
  if (s != ERROR_SUCCESS) return static_cast<DWORD>(s);
  s = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
  RegCloseKey(key);
  return static_cast<DWORD>(s);
}

bool read_value(const wchar_t* name, DWORD& data) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ForkedChild", 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = sizeof data;
  const LONG s = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
  RegCloseKey(key);
  return s == ERROR_SUCCESS && type == REG_DWORD;
}

std::string integrity_of(const std::string& database) {
  sqlite3* db = nullptr;
  std::string said = "not opened";
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* check = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
        sqlite3_step(check) == SQLITE_ROW)
      said = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
    sqlite3_finalize(check);
  }
  sqlite3_close_v2(db);
  return said;
}

// A thread of this process inside RegSetValueExW, holding the writers' lock, at the fork
// (its store's mutex held too): the child's RegSetValueExW answers 0 once the parent lets
// go, 1 s after the fork, the value is in the store, and the store is whole.
TEST(ForkedChildRegistry, AChildForkedInsideAWriteOfItsParentWritesOnceTheParentLetsGo) {
  ASSERT_EQ(set_value(L"Before", 1), ERROR_SUCCESS);
  g_holding_process.store(::getpid());
  g_section.store(0);
  detail::set_shared_section_hook_for_testing(&hold_the_write);
  std::thread writer([] { EXPECT_EQ(set_value(L"Parent", 2), ERROR_SUCCESS); });
  for (int seen = g_section.load(); seen == 0; seen = g_section.load()) g_section.wait(0);
  const pid_t child = ::fork();
  if (child == 0) {
    const auto start = steady::now();
    const DWORD written = set_value(L"Child", 3);
    const bool quick = steady::now() - start < 20s;
    ::_exit(written != ERROR_SUCCESS ? 1 : quick ? 0 : 2);
  }
  ASSERT_GT(child, 0);
  std::this_thread::sleep_for(1s);  // the parent holds the writers' lock that long after the fork
  g_section.store(2);
  g_section.notify_all();
  writer.join();
  detail::set_shared_section_hook_for_testing(nullptr);
  EXPECT_EQ(wait_child(child), 0) << "1: the write failed; 2: it took 20 s or more; -1: it did not end";
  DWORD data = 0;
  EXPECT_TRUE(read_value(L"Child", data));
  EXPECT_EQ(data, 3u);
  EXPECT_TRUE(read_value(L"Parent", data));
  EXPECT_EQ(data, 2u);
  EXPECT_EQ(integrity_of(machine::current().root() + "/registry/store.db"), "ok");
}

// Whether the kernel's list of locks has `pid`'s POSIX read lock at SQLite's shared lock
// of the database `path`.
bool holds_shared_lock(pid_t pid, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, type, file, start;
    pid_t holder = 0;
    fields >> number >> kind;
    if (kind == "->") fields >> kind;  // a waiter
    fields >> advisory >> type >> holder >> file >> start;
    const auto colon = file.rfind(':');
    if (kind == "POSIX" && type == "READ" && holder == pid && colon != std::string::npos &&
        file.substr(colon + 1) == std::to_string(st.st_ino) && start == std::to_string(0x40000000 + 2))
      return true;
  }
  return false;
}

// SQLite keeps one record per database file in a process with the locks its connections
// hold; a child's copy counts its parent's connection's shared lock on the database.
// The child's own connection takes that lock from the kernel itself: the parent sees it
// held by the child (a connection that trusted the copied record would take none, and a
// checkpoint of another process could then start the log over under its reads).
TEST(ForkedChildRegistry, TheChildsConnectionTakesItsOwnLockOnTheDatabase) {
  ASSERT_EQ(set_value(L"Before", 1), ERROR_SUCCESS);  // this process's connection holds its shared lock
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    DWORD data = 0;
    const bool read = read_value(L"Before", data) && data == 1;
    if (::write(to_parent[1], read ? "r" : "f", 1) != 1) ::_exit(31);
    char byte = 0;
    if (::read(to_child[0], &byte, 1) != 1) ::_exit(32);
    ::_exit(read ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  char byte = 0;
  ASSERT_EQ(::read(to_parent[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'r');
  // SQLite's shared lock on a database: a read lock on bytes 2..511 past the 1-GiB mark.
  // Looked up in the kernel's list of locks: a descriptor of the file opened and closed
  // here would let go of this process's own locks on it.
  EXPECT_TRUE(holds_shared_lock(child, machine::current().root() + "/registry/store.db"));
  ASSERT_EQ(::write(to_child[1], "e", 1), 1);
  EXPECT_EQ(wait_child(child), 0);
  for (int p : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(p);
}


// ---- Forks while SQLite's process-wide mutexes are in use -------------------------------

// Spills temporary databases to disk until `stop`: a spill names a temporary file,
// holding SQLite's temporary folder's mutex while it takes its random numbers'. Between
// spills it names more through the default VFS as a spill does (most of its time goes to
// them, so that a fork often comes while one is under way).
void spill_temporaries(const std::atomic<bool>& stop) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  std::vector<char> file(vfs != nullptr ? static_cast<std::size_t>(vfs->szOsFile) : 0);
  constexpr int kTemporary = SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                             SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_DELETEONCLOSE;
  while (!stop.load()) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2("", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK)
      sqlite3_exec(db,
                   "PRAGMA temp_store=FILE; PRAGMA cache_size=2; CREATE TABLE t(x);"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 32)"
                   " INSERT INTO t SELECT randomblob(700) FROM n;",
                   nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
    for (int i = 0; vfs != nullptr && i < 50 && !stop.load(); ++i) {
      auto* temporary = reinterpret_cast<sqlite3_file*>(file.data());
      std::memset(file.data(), 0, file.size());
      int opened = 0;
      if (vfs->xOpen(vfs, nullptr, temporary, kTemporary, &opened) == SQLITE_OK && temporary->pMethods != nullptr)
        temporary->pMethods->xClose(temporary);
    }
  }
}

enum class fork_kind { create_process, bare_fork };

void PrintTo(fork_kind kind, std::ostream* out) {
  *out << (kind == fork_kind::create_process ? "create_process" : "bare_fork");
}

// One fork of the kind: CreateProcessW of a program that ends at once, or a fork whose
// child _exits at once. True when it returned a process.
bool fork_once(fork_kind kind, const std::wstring& program) {
  if (kind == fork_kind::bare_fork) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    return child > 0 && ::waitpid(child, nullptr, 0) == child;
  }
  std::wstring line = L"\"" + program + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &info))
    return false;
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);  // the process is reaped when it ends
  return true;
}

class ForkWhileSQLiteIsBusy : public ::testing::TestWithParam<fork_kind> {};

// A process that made a registry call forks for 3 s while two threads spill SQLite
// temporary databases to disk and one writes the registry: every fork returns, and the
// process ends (it is a child of the test's, so that a fork that hangs fails the row).
TEST_P(ForkWhileSQLiteIsBusy, EveryForkReturnsAndTheProcessEnds) {
  const std::wstring program = L"C:\\Tools\\fork-true.exe";
  const std::string host = tests::prepare_host_path(program);
  ::unlink(host.c_str());
  ASSERT_EQ(::symlink("/bin/true", host.c_str()), 0);
  ASSERT_EQ(set_value(L"Before", 1), ERROR_SUCCESS);
  const fork_kind kind = GetParam();
  const pid_t child = ::fork();
  if (child == 0) {
    if (set_value(L"Busy", 0) != ERROR_SUCCESS) ::_exit(10);
    std::atomic<bool> stop{false};
    std::thread spill_a([&] { spill_temporaries(stop); });
    std::thread spill_b([&] { spill_temporaries(stop); });
    std::thread writer([&] {
      for (DWORD i = 1; !stop.load(); ++i) set_value(L"Busy", i);
    });
    bool all = true;
    int forks = 0;
    for (const auto until = steady::now() + 3s; all && steady::now() < until; ++forks) all = fork_once(kind, program);
    stop.store(true);
    for (std::thread* t : {&spill_a, &spill_b, &writer}) t->join();
    ::_exit(!all ? 1 : forks < 2 ? 2 : 0);
  }
  ASSERT_GT(child, 0);
  EXPECT_EQ(wait_child(child), 0) << "1: a fork failed; 2: fewer than 2 forks in 3 s; -1: a fork hung";
}

INSTANTIATE_TEST_SUITE_P(Forks, ForkWhileSQLiteIsBusy,
                         ::testing::Values(fork_kind::create_process, fork_kind::bare_fork),
                         [](const ::testing::TestParamInfo<fork_kind>& info) {
                           return std::string(info.param == fork_kind::create_process ? "CreateProcess" : "BareFork");
                         });

// Opens (makes) the database at `path`, writes a row and closes it: true when all answered.
bool write_a_database(const std::string& path) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (randomblob(4000));", nullptr, nullptr,
                         nullptr) == SQLITE_OK;
  return sqlite3_close(db) == SQLITE_OK && ok;
}

// A thread holds SQLite's page buffers' mutex (as an allocation of a page does) when the
// fork begins, and lets go once the forking thread waits (for it) or has forked: the
// child's SQLite opens a database, writes it and ends.
TEST(ForkedChildSQLite, AForkWhileAThreadHoldsThePageBuffersGivesAChildThatOpensADatabase) {
  ASSERT_EQ(set_value(L"Before", 1), ERROR_SUCCESS);  // the store guards SQLite's mutexes across forks
  const std::string database =
      ::testing::TempDir() + "page-buffers-" + std::to_string(::getpid()) + ".db";
  ::unlink(database.c_str());
  const auto forker = static_cast<pid_t>(::syscall(SYS_gettid));
  std::atomic<int> step{0};  // 1: held; 2: forking; 3: forked
  std::thread holder([&] {
    sqlite3_mutex* page_buffers = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_PMEM);
    sqlite3_mutex_enter(page_buffers);
    step.store(1);
    step.notify_all();
    for (int seen = step.load(); seen < 2; seen = step.load()) step.wait(seen);
    for (const auto until = steady::now() + 60s; steady::now() < until; std::this_thread::sleep_for(1ms))
      if (step.load() >= 3 || asleep_in_a_futex(forker)) break;
    sqlite3_mutex_leave(page_buffers);
  });
  for (int seen = step.load(); seen < 1; seen = step.load()) step.wait(seen);
  step.store(2);
  step.notify_all();
  const pid_t child = ::fork();
  if (child == 0) ::_exit(write_a_database(database) ? 0 : 1);
  step.store(3);
  holder.join();
  ASSERT_GT(child, 0);
  EXPECT_EQ(wait_child(child), 0) << "1: SQLite failed; -1: the child hung";
  ::unlink(database.c_str());
}

// ---- The watch's look at the store's files at the fork --------------------------------

std::atomic<const char*> g_look_to_hold{nullptr};
std::atomic<int> g_look_state{0};  // 1: a look of the test's process holds the list's lock; 2: let go

// Holds the first look of the test's process at the list `g_look_to_hold`, inside its
// lock, until told.
void hold_the_look(const char* held) {
  const char* wanted = g_look_to_hold.load();
  if (::getpid() != g_holding_process.load() || wanted == nullptr || std::strcmp(held, wanted) != 0) return;
  int expected = 0;
  if (!g_look_state.compare_exchange_strong(expected, 1)) return;
  g_look_state.notify_all();
  for (int seen = 1; seen == 1; seen = g_look_state.load()) g_look_state.wait(1);
}

class ForkedWhileTheWatchLooks : public ::testing::TestWithParam<const char*> {};

// The machine's watch looks at the store's files once a second, through the lists of the
// store's VFS (the index records', the logs'), each under its lock. A fork while the
// watch holds one gives a child whose first registry write (its own connection, its own
// log and index) answers 0.
TEST_P(ForkedWhileTheWatchLooks, TheChildsFirstRegistryWriteAnswers) {
  ASSERT_EQ(set_value(L"Before", 1), ERROR_SUCCESS);  // the store's connection is open: the watch looks at it
  g_holding_process.store(::getpid());
  g_look_to_hold.store(GetParam());
  g_look_state.store(0);
  detail::set_index_look_hook_for_testing(&hold_the_look);
  for (const auto until = steady::now() + 60s; g_look_state.load() == 0 && steady::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(g_look_state.load(), 1) << "the watch did not look within 60 s";
  const pid_t child = ::fork();
  if (child == 0) ::_exit(set_value(L"Child", 3) == ERROR_SUCCESS ? 0 : 1);
  g_look_state.store(2);
  g_look_state.notify_all();
  detail::set_index_look_hook_for_testing(nullptr);
  ASSERT_GT(child, 0);
  EXPECT_EQ(wait_child(child), 0) << "1: the write failed; -1: it did not end";
  DWORD data = 0;
  EXPECT_TRUE(read_value(L"Child", data));
  EXPECT_EQ(data, 3u);
}

INSTANTIATE_TEST_SUITE_P(Lists, ForkedWhileTheWatchLooks, ::testing::Values("records", "logs"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A process of the host that ends by itself soon: its pid, or -1.
pid_t start_short_process(const char* seconds) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", seconds, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// A child forked without exec waits on the process handles it inherited and on those it
// opens itself: each answers once its process ends, and closing an inherited one leaves
// the watch of the child's own alone (the child watches with a watcher of its own).
TEST(ForkedChildProcesses, InheritedAndOwnProcessHandlesAnswerOnceTheirProcessesEnd) {
  const pid_t closed_pid = start_short_process("30");
  const pid_t waited_pid = start_short_process("0.2");
  ASSERT_GT(closed_pid, 0);
  ASSERT_GT(waited_pid, 0);
  HANDLE closed = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(closed_pid));
  HANDLE waited = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(waited_pid));
  ASSERT_NE(closed, nullptr);
  ASSERT_NE(waited, nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const pid_t own_pid = start_short_process("0.2");
    HANDLE own = own_pid > 0 ? OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(own_pid)) : nullptr;
    if (own == nullptr) ::_exit(2);
    CloseHandle(closed);
    if (WaitForSingleObject(own, 30000) != WAIT_OBJECT_0) ::_exit(3);
    if (WaitForSingleObject(waited, 30000) != WAIT_OBJECT_0) ::_exit(4);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_EQ(wait_child(child), 0);
  ::kill(closed_pid, SIGKILL);
  ::waitpid(closed_pid, nullptr, 0);
  ::waitpid(waited_pid, nullptr, 0);
  CloseHandle(closed);
  CloseHandle(waited);
}

// ---- A thread inside the allocator at the fork ----------------------------------------

// What a child does after the fork, each with the allocator's shared state rather than
// only the forking thread's cache of blocks: its exit code, 0 when all went well.
struct child_work {
  const char* name;
  int (*run)();
};

void PrintTo(const child_work& work, std::ostream* out) { *out << work.name; }

// Starts its reaper (a thread) and waits on a process it started.
int wait_on_a_process_it_started() {
  const pid_t pid = start_short_process("0.2");
  HANDLE own = pid > 0 ? OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)) : nullptr;
  if (own == nullptr) return 2;
  return WaitForSingleObject(own, 30000) == WAIT_OBJECT_0 ? 0 : 3;
}

// Takes more blocks of each of a few sizes than a thread keeps at hand, one large block,
// then writes a database.
int allocate_and_write_a_database() {
  constexpr std::size_t kSizes[] = {16, 200, 4096, 65536};
  constexpr int kEach = 300;
  std::vector<void*> blocks;
  blocks.reserve(std::size(kSizes) * kEach + 1);
  for (const std::size_t size : kSizes)
    for (int i = 0; i < kEach; ++i) blocks.push_back(std::malloc(size));
  blocks.push_back(std::malloc(std::size_t{1} << 20));
  for (void* block : blocks) std::free(block);
  const std::string database = ::testing::TempDir() + "allocating-" + std::to_string(::getpid()) + ".db";
  const bool ok = write_a_database(database);
  ::unlink(database.c_str());
  return ok ? 0 : 1;
}

class ForkedWhileAThreadIsInTheAllocator : public ::testing::TestWithParam<child_work> {};

// A thread holds the allocator's locks, as one does while it allocates, frees, or starts or
// ends a thread, when the fork begins, and lets go once the forking thread waits (for it)
// or has forked: the child allocates, starts threads and ends.
TEST_P(ForkedWhileAThreadIsInTheAllocator, TheChildAllocatesAndEnds) {
  const auto forker = static_cast<pid_t>(::syscall(SYS_gettid));
  std::atomic<int> step{0};  // 1: held, or nothing to hold; 2: forking; 3: forked
  std::atomic<bool> held{false};
  std::thread holder([&] {
    held.store(detail::hold_allocator_for_testing());
    step.store(1);
    step.notify_all();
    if (!held.load()) return;
    // Nothing here allocates until the allocator is let go.
    for (int seen = step.load(); seen < 2; seen = step.load()) step.wait(seen);
    for (const auto until = steady::now() + 60s; steady::now() < until; std::this_thread::sleep_for(1ms))
      if (step.load() >= 3 || asleep_in_a_futex(forker)) break;
    detail::let_go_of_allocator_for_testing();
  });
  for (int seen = step.load(); seen < 1; seen = step.load()) step.wait(seen);
  if (!held.load()) {
    holder.join();
    GTEST_SKIP() << "the fork guard reaches no allocator lock in this build";
  }
  step.store(2);
  step.notify_all();
  const pid_t child = ::fork();
  if (child == 0) ::_exit(GetParam().run());
  step.store(3);
  holder.join();
  ASSERT_GT(child, 0);
  EXPECT_EQ(wait_child(child), 0) << "1: SQLite failed; 2: no handle; 3: no answer in 30 s; -1: the child hung";
}

INSTANTIATE_TEST_SUITE_P(Forks, ForkedWhileAThreadIsInTheAllocator,
                         ::testing::Values(child_work{"WaitsOnAProcessItStarted", &wait_on_a_process_it_started},
                                           child_work{"AllocatesAndWritesADatabase",
                                                      &allocate_and_write_a_database}),
                         [](const ::testing::TestParamInfo<child_work>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvn::platform
