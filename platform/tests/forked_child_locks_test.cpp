// A child forked without exec while another thread of its parent is inside the layer
// goes on using the machine: it waits on no lock that thread held at the fork (the
// objects' namespace lock, a gate's process lock, the registry store's mutex), holds none
// of the parent's (the parent's calls go on while it lives), takes the gates through
// descriptions of its own (so that it and its parent exclude each other), and uses the
// registry through a connection of its own that takes SQLite's locks itself.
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
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/detail/shared_file.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/files/detail/gate_file.h"
#include "platform/files/detail/name_lock.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "platform/sync/event.h"

namespace kvn::platform {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// The child's exit code, or -1 when it did not end within 60 s (it was killed).
int wait_child(pid_t child) {
  for (const auto until = steady::now() + 60s; steady::now() < until;) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(2ms);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return -1;
}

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

// Whether process `pid`'s (one) thread is asleep in a timed sleep: a gate's wait between
// its tries.
bool asleep_in_a_pause(pid_t pid) {
  std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return (call >> number) && (number == SYS_clock_nanosleep || number == SYS_nanosleep);
}

// The parent's thread takes the names gate after the fork (the process had it open
// before: the child has a copy of its description) and holds it; the child's
// CreateDirectoryW is not granted through the copy: it waits for the gate (seen asleep
// between its tries, its folder not made), and makes its folder once the parent lets go.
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

}  // namespace
}  // namespace kvn::platform
