// Files of the machine folder that the layer maps, cut short (truncated to 0) by
// another process while they are in use: the access that follows reads zeros and the
// user of the mapping sees the cut, instead of the process ending with a bus error.
// Each case runs in a child process, so that a bus error ends the child only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <latch>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/exceptions/detail/shared_mappings.h"
#include "platform/exceptions/exception.h"
#include "platform/files/file_locks.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/pipes/named_pipe.h"
#include "platform/pipes/pipe_endpoint.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_store.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"
#include "testing/child_process.h"
#include "testing/other_users.h"

namespace {

using kvn::testing::child_process;
using kvn::testing::child_hear;
using kvn::testing::child_say;
namespace detail = kvn::platform::detail;

// A read the compiler can't drop or check first.
std::uint32_t read_word(const void* address) {
  std::uint32_t value;
  asm volatile("movl (%1), %0" : "=r"(value) : "r"(address) : "memory");
  return value;
}

std::vector<std::string> read_all(child_process& child) {
  std::vector<std::string> lines;
  while (auto line = child.read_line()) lines.push_back(*line);
  return lines;
}

// Maps a two-page file of nonzero bytes shared, watched unless `watch` is false
// (argv[1] "watched" or "unwatched" or "unwatched-after"), cuts the file to 0 and
// reads both pages.
KVN_TEST_CHILD(cut_mapping) {
  const std::string mode = argc > 1 ? argv[1] : "watched";
  char path[] = "/tmp/kvn-cut-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return 2;
  ::unlink(path);
  const std::size_t length = 2 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<char> ones(length, 1);
  if (::write(fd, ones.data(), length) != static_cast<ssize_t>(length)) return 2;
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return 2;
  std::atomic<bool> cut{false};
  int slot = -1;
  if (mode != "unwatched") slot = detail::watch_shared_mapping(base, length, &cut);
  if (mode != "unwatched" && slot < 0) return 3;
  if (mode == "unwatched-after") detail::unwatch_shared_mapping(slot);
  child_say("before " + std::to_string(read_word(base)) + " cut " + (cut.load() ? "yes" : "no"));
  if (::ftruncate(fd, 0) != 0) return 2;
  const std::uint32_t first = read_word(base);
  const std::uint32_t second = read_word(static_cast<char*>(base) + length - 4);
  child_say("after " + std::to_string(first) + " " + std::to_string(second) + " cut " + (cut.load() ? "yes" : "no"));
  // The zero pages are private: a store lands there and the file stays cut.
  *static_cast<volatile std::uint32_t*>(base) = 5;
  struct stat st {};
  ::fstat(fd, &st);
  child_say("stored " + std::to_string(read_word(base)) + " file size " + std::to_string(st.st_size));
  if (mode == "watched") detail::unwatch_shared_mapping(slot);
  ::munmap(base, length);
  return 0;
}

TEST(CutSharedMapping, AWatchedRangeCutUnderAReaderReadsZerosAndIsMarkedCut) {
  auto child = child_process::start("cut_mapping", {"watched"});
  EXPECT_EQ(read_all(child), (std::vector<std::string>{"before 16843009 cut no", "after 0 0 cut yes",
                                                       "stored 5 file size 0"}));
  EXPECT_EQ(child.wait(), 0);
}

TEST(CutSharedMapping, AnUnwatchedOrNoLongerWatchedRangeIsDispatchedAsAnInPageError) {
  for (const char* mode : {"unwatched", "unwatched-after"}) {
    SCOPED_TRACE(mode);
    auto child = child_process::start("cut_mapping", {mode});
    EXPECT_EQ(read_all(child), (std::vector<std::string>{"before 16843009 cut no"}));
    EXPECT_EQ(child.wait(), kvn::platform::exit_status_for_exception(EXCEPTION_IN_PAGE_ERROR));
  }
}


// Threads of one process that fault in the same cut range at once, while other slots
// are watched and unwatched: every thread reads zeros and goes on.
KVN_TEST_CHILD(cut_mapping_many_threads) {
  char path[] = "/tmp/kvn-cut-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return 2;
  ::unlink(path);
  const std::size_t length = 4 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return 2;
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return 2;
  std::atomic<bool> cut{false};
  const int slot = detail::watch_shared_mapping(base, length, &cut);
  if (slot < 0) return 3;
  if (::ftruncate(fd, 0) != 0) return 2;
  constexpr int kThreads = 8;
  std::latch start(kThreads + 1);
  std::atomic<int> zeros{0};
  std::atomic<bool> churning{true};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      if (read_word(static_cast<char*>(base) + static_cast<std::size_t>(i % 4) * (length / 4)) == 0) ++zeros;
    });
  }
  std::thread churn([&] {
    std::atomic<bool> other_cut{false};
    static char other[64];
    start.arrive_and_wait();
    while (churning.load()) detail::unwatch_shared_mapping(detail::watch_shared_mapping(other, sizeof other, &other_cut));
  });
  for (auto& thread : threads) thread.join();
  churning = false;
  churn.join();
  child_say("zeros " + std::to_string(zeros.load()) + " cut " + (cut.load() ? "yes" : "no"));
  detail::unwatch_shared_mapping(slot);
  ::munmap(base, length);
  return 0;
}

TEST(CutSharedMapping, ThreadsFaultingInOneCutRangeAtOnceAllGoOn) {
  auto child = child_process::start("cut_mapping_many_threads");
  EXPECT_EQ(read_all(child), (std::vector<std::string>{"zeros 8 cut yes"}));
  EXPECT_EQ(child.wait(), 0);
}

// The table of cut files. Each row's user (a child) maps the file and uses it, says
// "ready" and waits; the test truncates the file to 0 and says "go"; the user goes
// on, says what its calls answered and ends 0. Before the mapping was watched, each
// user ended with a bus error at its first access after the cut.

DWORD outcome(bool worked) { return worked ? 0 : GetLastError(); }

HANDLE open_cut_file(DWORD access) {
  return CreateFileW(L"C:\\cut.txt", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
}

// "<error> <bytes>" of a read of 4 bytes at offset 0.
std::string read_four(HANDLE file) {
  char bytes[5] = {};
  DWORD got = 0;
  OVERLAPPED at{};
  const DWORD error = outcome(ReadFile(file, bytes, 4, &got, &at));
  return std::to_string(error) + " " + std::string(bytes, got);
}

// Opens the cut file for reading and writing, fills it, says its first read and "ready"
// (the table is mapped), and waits for the cut: the handle, or INVALID_HANDLE_VALUE when
// the file can't be made or the test went away.
HANDLE reader_at_the_cut() {
  HANDLE file = open_cut_file(GENERIC_READ | GENERIC_WRITE);
  DWORD put = 0;
  if (file == INVALID_HANDLE_VALUE || !WriteFile(file, "0123456789", 10, &put, nullptr)) return INVALID_HANDLE_VALUE;
  child_say("read " + read_four(file));
  child_say("ready");
  return child_hear() ? file : INVALID_HANDLE_VALUE;
}

// The lock table under a reader: reads, writes and locks go on after the cut.
KVN_TEST_CHILD(lock_table_reader) {
  HANDLE file = reader_at_the_cut();
  if (file == INVALID_HANDLE_VALUE) return 2;
  child_say("read " + read_four(file));
  OVERLAPPED at{};
  at.u.s.Offset = 4;
  DWORD put = 0;
  child_say("write " + std::to_string(outcome(WriteFile(file, "45", 2, &put, &at))));
  OVERLAPPED range{};
  DWORD locked = outcome(LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range));
  if (locked == 0) locked = outcome(UnlockFileEx(file, 0, 1, 0, &range));
  child_say("lock " + std::to_string(locked));
  CloseHandle(file);
  return 0;
}

// The same with a range locked by another handle before the cut: still refused after
// it, here and in a process that maps the table after the cut.
KVN_TEST_CHILD(lock_table_locked_range) {
  HANDLE holder = open_cut_file(GENERIC_READ | GENERIC_WRITE);
  HANDLE reader = open_cut_file(GENERIC_READ);
  DWORD put = 0;
  if (holder == INVALID_HANDLE_VALUE || reader == INVALID_HANDLE_VALUE ||
      !WriteFile(holder, "0123456789", 10, &put, nullptr))
    return 2;
  OVERLAPPED range{};
  if (!LockFileEx(holder, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 4, 0, &range)) return 3;
  child_say("read " + read_four(reader));
  child_say("ready");
  if (!child_hear()) return 4;
  child_say("read " + read_four(reader));
  child_say("checked");
  // Held until the test's fresh reader has looked.
  if (!child_hear()) return 5;
  UnlockFileEx(holder, 0, 4, 0, &range);
  CloseHandle(reader);
  CloseHandle(holder);
  return 0;
}

// A reader that has the table mapped before the cut; after it, at "read", it reads a
// range that another process locked after the cut.
KVN_TEST_CHILD(reader_of_a_later_lock) {
  HANDLE reader = reader_at_the_cut();
  if (reader == INVALID_HANDLE_VALUE) return 2;
  child_say("went");
  if (!child_hear()) return 4;
  child_say("read " + read_four(reader));
  CloseHandle(reader);
  return 0;
}

// Locks the first 4 bytes of the cut file: "locked <error>"; unlocks at the next line.
KVN_TEST_CHILD(later_locker) {
  HANDLE holder = open_cut_file(GENERIC_READ | GENERIC_WRITE);
  if (holder == INVALID_HANDLE_VALUE) return 2;
  OVERLAPPED range{};
  const DWORD error = outcome(LockFileEx(holder, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 4, 0, &range));
  child_say("locked " + std::to_string(error));
  child_hear();
  if (error == 0) UnlockFileEx(holder, 0, 4, 0, &range);
  CloseHandle(holder);
  return 0;
}

KVN_TEST_CHILD(fresh_reader) {
  HANDLE reader = open_cut_file(GENERIC_READ);
  if (reader == INVALID_HANDLE_VALUE) return 2;
  child_say("fresh read " + read_four(reader));
  CloseHandle(reader);
  return 0;
}

const wchar_t kCutPipe[] = L"\\\\.\\pipe\\cut-free-word";

// A pipe's server with its one instance taken by a client, so that a waiter sleeps on
// the free-instance word; at "more" (after the cut) it makes a second instance, which
// raises the word, and then closes everything (the word is raised once more).
KVN_TEST_CHILD(free_word_server) {
  HANDLE first = CreateNamedPipeW(kCutPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 2, 4096, 4096, 0, nullptr);
  if (first == INVALID_HANDLE_VALUE) return 2;
  HANDLE client = CreateFileW(kCutPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (client == INVALID_HANDLE_VALUE) return 3;
  child_say("ready");
  if (!child_hear()) return 4;
  HANDLE second = CreateNamedPipeW(kCutPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 2, 4096, 4096, 0, nullptr);
  child_say(std::string("second instance ") + (second != INVALID_HANDLE_VALUE ? "made" : "refused"));
  // Held until the waiter has been answered.
  if (!child_hear()) return 5;
  if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
  CloseHandle(client);
  CloseHandle(first);
  child_say("closed");
  return 0;
}

// Says "ready" once it has mapped the word, before its first look at it, and waits.
void hold_after_mapping() {
  static std::atomic<bool> held{false};
  if (held.exchange(true)) return;
  child_say("ready");
  child_hear();
}

KVN_TEST_CHILD(free_word_waiter) {
  kvn::platform::set_free_word_mapped_hook_for_testing(&hold_after_mapping);
  const DWORD error = outcome(WaitNamedPipeW(kCutPipe, 60000));
  child_say("wait " + std::to_string(error));
  return 0;
}

// A registry writer: values 0..5 of HKCU\Software\CutSync, the first before the cut.
KVN_TEST_CHILD(sync_file_writer) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\CutSync", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return 2;
  auto set = [&](DWORD value) {
    const std::wstring name = L"v" + std::to_wstring(value);
    return RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  };
  child_say("set " + std::to_string(set(0)));
  child_say("ready");
  if (!child_hear()) return 3;
  std::string said = "set";
  for (DWORD value = 1; value <= 5; ++value) said += " " + std::to_string(set(value));
  child_say(said);
  RegCloseKey(key);
  return 0;
}

// The DWORD data of values v0..v<last> of HKCU\Software\<key>: "values" and the
// data of the ones found.
std::string dword_values(const wchar_t* key_name, int last) {
  HKEY key = nullptr;
  std::string said = "values";
  const std::wstring path = std::wstring(L"Software\\") + key_name;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    for (int i = 0; i <= last; ++i) {
      const std::wstring name = L"v" + std::to_wstring(i);
      DWORD data = 0, size = sizeof data, type = 0;
      if (RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) ==
          ERROR_SUCCESS)
        said += " " + std::to_string(data);
    }
    RegCloseKey(key);
  }
  return said;
}

// Reads values 0..5 of HKCU\Software\CutSync.
KVN_TEST_CHILD(sync_file_reader) {
  child_say(dword_values(L"CutSync", 5));
  return 0;
}

// The values v0..v2 of HKCU\Software\CutIndex that the store.db-shm writer sets.
std::string cut_index_values() { return dword_values(L"CutIndex", 2); }

// A registry writer, whose store's connection maps SQLite's shared index (store.db-shm):
// values v0..v2 of HKCU\Software\CutIndex, v0 before the cut, v1 the write that meets
// it (an error, 1016, or success), v2 after it; each value's data is unique to this run.
// Then what it reads back, and the data of the writes that answered success.
KVN_TEST_CHILD(shm_writer) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\CutIndex", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return 2;
  std::string acknowledged = "acknowledged";
  auto set = [&](int i) {
    const std::wstring name = L"v" + std::to_wstring(i);
    const DWORD data = static_cast<DWORD>(::getpid()) * 4 + static_cast<DWORD>(i);
    const LONG status = RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                                       sizeof data);
    if (status == ERROR_SUCCESS) acknowledged += " " + std::to_string(data);
    return status;
  };
  child_say("set " + std::to_string(set(0)));
  child_say("ready");
  if (!child_hear()) return 3;
  const LONG met = set(1);
  child_say(met == ERROR_SUCCESS || met == ERROR_REGISTRY_IO_FAILED ? "cut write answered"
                                                                     : "cut write " + std::to_string(met));
  child_say("later write " + std::to_string(set(2)));
  RegCloseKey(key);
  child_say(cut_index_values());
  child_say(acknowledged);
  return 0;
}

KVN_TEST_CHILD(shm_reader) {
  child_say(cut_index_values());
  return 0;
}

std::string wait_result(DWORD waited) {
  return std::to_string(waited) + " " + std::to_string(waited == WAIT_FAILED ? GetLastError() : 0);
}

// A named event whose record is cut under it, with a thread waiting on it without a
// time-out: its calls answer an error, and so does the wait.
KVN_TEST_CHILD(named_event_user) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, L"cut-event");
  if (event == nullptr) return 2;
  child_say("set " + std::to_string(outcome(SetEvent(event))));
  if (WaitForSingleObject(event, 0) != WAIT_OBJECT_0) return 3;
  std::latch waiting(2);
  std::string waiter_said;
  std::thread waiter([&] {
    waiting.arrive_and_wait();
    waiter_said = "waiter " + wait_result(WaitForSingleObject(event, INFINITE));
  });
  waiting.arrive_and_wait();
  child_say("ready");
  if (!child_hear()) return 4;
  waiter.join();
  child_say(waiter_said);
  child_say("set " + std::to_string(outcome(SetEvent(event))));
  child_say("wait " + wait_result(WaitForSingleObject(event, 0)));
  CloseHandle(event);
  return 0;
}

// Writes a line to a child; one that ended (with a bus error, say) fails its row with
// what it said, not the whole test at the write.
void tell(child_process& child, const std::string& text) {
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &before);
  try {
    child.write_line(text);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "telling a child \"" << text << "\": " << error.what();
  }
  ::sigaction(SIGPIPE, &before, nullptr);
}

// Truncates argv[1] to argv[2] bytes (as the account the test started it as): "cut" or
// why not.
KVN_TEST_CHILD(cut_file) {
  if (argc < 3) return 1;
  child_say(::truncate(argv[1], std::stoll(argv[2])) == 0 ? "cut" : std::string("not cut: ") + std::strerror(errno));
  return 0;
}

// Where a pass of the table runs: the machine folder, the account its users run as
// (none: the test's own) and the account that cuts the files.
struct CutPass {
  std::string machine_root;
  std::optional<child_process::other_user> users;  // root, in the machine of another uid
  std::optional<child_process::other_user> cutter;  // the folder's owner
  bool owner_cuts = false;
  child_process start(const std::string& name) const {
    return users ? child_process::start_as(&*users, name) : child_process::start(name);
  }
};

// The file of the pass's machine folder whose name ends with `suffix` (searched for
// below `folder`), or "" when there is none.
std::string machine_file(const CutPass& pass, const std::string& folder, const std::string& suffix) {
  const std::string root = pass.machine_root + "/" + folder;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, error)) {
    const std::string path = entry.path().string();
    if (entry.is_regular_file() && path.size() >= suffix.size() &&
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
      return path;
  }
  return {};
}

// One row: the user child, the file it maps (folder of the machine, name's end), a
// helper child started before the user (or none), what the user says after the cut,
// and the steps after it (with the helper, when there is one).
struct CutRow {
  const char* what;
  const char* user;
  const char* folder;
  const char* file;
  const char* helper;  // started first; says "ready" when the user may start
  std::vector<std::string> said_after_cut;
  std::function<void(const CutPass& pass, child_process& user, std::optional<child_process>& helper)> then;
  // Whether the folder's owner may cut the file when root made it (root's named
  // records stay root's own; the other files are given to the owner).
  bool owner_may_cut_roots = true;
  // The size the file is cut to.
  off_t cut_to = 0;
};

// After a cut of the lock table to `size` bytes under a range locked by another handle:
// a process that maps the table after the cut finds it short (locks possible), and the
// table is not grown back in place.
auto locked_range_after_cut(off_t size) {
  return [size](const CutPass& pass, child_process& user, std::optional<child_process>&) {
    auto fresh = pass.start("fresh_reader");
    EXPECT_EQ(fresh.read_line(std::chrono::seconds(60)).value_or("<no answer>"), "fresh read 33 ");
    EXPECT_EQ(fresh.wait_for(std::chrono::seconds(60)), 0);
    struct stat st {};
    EXPECT_EQ(::stat(machine_file(pass, "objects", "/byte_range_locks.table").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    tell(user, "end");
  };
}

const std::vector<CutRow>& cut_rows() {
  static const std::vector<CutRow> rows = {
      {"the lock table under a reader", "lock_table_reader", "objects", "/byte_range_locks.table", nullptr,
       {"read 0 0123", "write 0", "lock 0"}, nullptr},
      {"the lock table with a range locked by another handle", "lock_table_locked_range", "objects",
       "/byte_range_locks.table", nullptr, {"read 33 ", "checked"}, locked_range_after_cut(0)},
      {"the lock table cut by 4 bytes with a range locked by another handle", "lock_table_locked_range", "objects",
       "/byte_range_locks.table", nullptr, {"read 33 ", "checked"}, locked_range_after_cut(16380), true, 16380},
      // A cut within the table's last page removes no page a reader touches, so no bus
      // error tells it; a process started after the cut finds the table short and takes
      // its lock uncounted: the reader still sees the lock.
      {"the lock table cut by 4 bytes under a reader, then a lock taken", "reader_of_a_later_lock", "objects",
       "/byte_range_locks.table", nullptr, {"went"},
       [](const CutPass& pass, child_process& user, std::optional<child_process>&) {
         auto locker = pass.start("later_locker");
         EXPECT_EQ(locker.read_line(std::chrono::seconds(60)).value_or("<no answer>"), "locked 0");
         tell(user, "read");
         EXPECT_EQ(user.read_line(std::chrono::seconds(60)).value_or("<no answer>"), "read 33 ");
         tell(locker, "end");
         EXPECT_EQ(locker.wait_for(std::chrono::seconds(60)), 0);
       },
       true, 16380},
      {"a pipe's free-instance word under a waiting client and its server", "free_word_waiter", "pipes", ".free",
       "free_word_server", {},
       [](const CutPass&, child_process& user, std::optional<child_process>& server) {
         tell(*server, "more");
         EXPECT_EQ(server->read_line(std::chrono::seconds(60)).value_or("<no answer>"), "second instance made");
         EXPECT_EQ(user.read_line(std::chrono::seconds(60)).value_or("<no answer>"), "wait 0");
         tell(*server, "close");
         EXPECT_EQ(server->read_line(std::chrono::seconds(60)).value_or("<no answer>"), "closed");
         EXPECT_EQ(server->wait_for(std::chrono::seconds(60)), 0);
       }},
      {"store.sync under a writer", "sync_file_writer", "registry", "/store.sync", nullptr, {"set 0 0 0 0 0"},
       [](const CutPass& pass, child_process&, std::optional<child_process>&) {
         // Made again, whole, and every acknowledged value is there for another process.
         struct stat st {};
         EXPECT_EQ(::stat(machine_file(pass, "registry", "/store.sync").c_str(), &st), 0);
         EXPECT_GT(st.st_size, 0);
         auto reader = pass.start("sync_file_reader");
         EXPECT_EQ(reader.read_line(std::chrono::seconds(60)).value_or("<no answer>"), "values 0 1 2 3 4 5");
         EXPECT_EQ(reader.wait_for(std::chrono::seconds(60)), 0);
       }},
      {"store.db-shm under a writer", "shm_writer", "registry", "/store.db-shm", nullptr,
       {"cut write answered", "later write 0"},
       [](const CutPass& pass, child_process& writer, std::optional<child_process>&) {
         // Every write that answered success is there, in the writer and in a fresh process.
         const std::string in_writer = writer.read_line(std::chrono::seconds(60)).value_or("<no answer>");
         const std::string acknowledged = writer.read_line(std::chrono::seconds(60)).value_or("<no answer>");
         auto reader = pass.start("shm_reader");
         const std::string in_fresh = reader.read_line(std::chrono::seconds(60)).value_or("<no answer>");
         EXPECT_EQ(reader.wait_for(std::chrono::seconds(60)), 0);
         ASSERT_EQ(acknowledged.rfind("acknowledged ", 0), 0u) << acknowledged;
         std::istringstream data(acknowledged.substr(std::strlen("acknowledged")));
         for (std::string value; data >> value;)
           for (const std::string& values : {in_writer, in_fresh})
             EXPECT_NE((values + " ").find(" " + value + " "), std::string::npos)
                 << "acknowledged " << value << " lost: " << values;
       }},
      {"a named event's record under its user", "named_event_user", "objects", "/n-cut-event", nullptr,
       {"waiter 4294967295 6", "set 6", "wait 4294967295 6"}, nullptr, false},
  };
  return rows;
}

void run_cut_rows(const CutPass& pass) {
  for (const CutRow& row : cut_rows()) {
    SCOPED_TRACE(row.what);
    if (pass.owner_cuts && !row.owner_may_cut_roots) continue;
    // A file an earlier row cut is gone before the row starts: the user maps it whole.
    if (const std::string left = machine_file(pass, row.folder, row.file); !left.empty()) ::unlink(left.c_str());
    std::optional<child_process> helper;
    if (row.helper) {
      helper.emplace(pass.start(row.helper));
      ASSERT_EQ(helper->read_line(std::chrono::seconds(60)).value_or("<no answer>"), "ready");
    }
    auto user = pass.start(row.user);
    // What the user says before it is ready (its first calls, on the whole file).
    std::vector<std::string> before;
    for (;;) {
      const std::string line = user.read_line(std::chrono::seconds(60)).value_or("<no answer>");
      if (line == "ready" || line == "<no answer>") break;
      before.push_back(line);
    }
    const std::string path = machine_file(pass, row.folder, row.file);
    ASSERT_FALSE(path.empty()) << "no file " << row.file << " in " << row.folder;
    if (pass.cutter) {
      auto cutter = child_process::start_as(&*pass.cutter, "cut_file", {path, std::to_string(row.cut_to)});
      ASSERT_EQ(cutter.read_line(std::chrono::seconds(60)).value_or("<no answer>"), "cut") << path;
      EXPECT_EQ(cutter.wait_for(std::chrono::seconds(60)), 0);
    } else {
      ASSERT_EQ(::truncate(path.c_str(), row.cut_to), 0) << path;
    }
    tell(user, "go");
    std::vector<std::string> after;
    for (std::size_t i = 0; i < row.said_after_cut.size(); ++i)
      after.push_back(user.read_line(std::chrono::seconds(60)).value_or("<no answer>"));
    EXPECT_EQ(after, row.said_after_cut) << "before the cut: " << ::testing::PrintToString(before);
    if (row.then) row.then(pass, user, helper);
    user.close_stdin();
    EXPECT_EQ(user.wait_for(std::chrono::seconds(60)), 0);
  }
}

TEST(CutSharedFile, AUserOfAFileCutUnderItGoesOn) {
  run_cut_rows(CutPass{kvn::platform::machine::current().root(), std::nullopt, std::nullopt});
}

// As root on a machine folder of another uid, whose owner cuts its own files (the lock
// table, the .free word and store.sync are given to the owner when root makes them).
TEST(CutSharedFile, ARootUserOfAFileTheFoldersOwnerCutsGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "a machine folder of another uid needs root";
  constexpr uid_t owner = 65534;
  const std::string test_root = kvn::platform::machine::current().root();
  if (const std::string closed = kvn::testing::folder_above_closed_to_others(test_root); !closed.empty())
    GTEST_SKIP() << closed << " can't be passed by other users";
  ASSERT_EQ(::chmod(test_root.c_str(), 0711), 0);
  const std::string folder = test_root + "/owners";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
  CutPass pass;
  pass.machine_root = folder;
  pass.users = child_process::other_user{0, 0, {"KVN_MACHINE=" + folder}};
  pass.cutter = child_process::other_user{owner, owner, {"KVN_MACHINE=" + folder}};
  pass.owner_cuts = true;
  // The machine's layout, made by a root process before the rows.
  auto maker = pass.start("fresh_reader");
  maker.wait_for(std::chrono::seconds(60));
  run_cut_rows(pass);
}

// Sets MACHINE\CutHeld\v<i> in one update of `store`, running `inside` in the update
// first (under the writer's lock, which store.sync keeps).
LONG put_held(kvn::platform::registry_store& store, int i, const std::function<void()>& inside = {}) {
  return store.update([&](detail::registry_tree& tree) {
    if (inside) inside();
    detail::registry_key_node* machine = tree.resolve({u"MACHINE"});
    if (!machine) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    detail::registry_key_node* key = machine->child(u"CutHeld");
    if (!key) key = &tree.add_child(*machine, u"CutHeld", false);
    tree.set_value(*key, u"v" + std::u16string(1, static_cast<char16_t>(u'0' + i)), REG_BINARY, std::string(8, 'x'));
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

// store.sync cut while this thread holds the writers' lock on it; then the store
// makes the file again and this same thread takes other shared locks (a named event's,
// the new writer's lock) while another process holds the writer's lock.
KVN_TEST_CHILD(cut_while_held) {
  const std::string folder = kvn::platform::machine::current().folder("registry");
  kvn::platform::registry_store store(folder);
  std::string said = "sets " + std::to_string(put_held(store, 0));
  said += " " + std::to_string(put_held(store, 1, [&] { (void)::truncate((folder + "/store.sync").c_str(), 0); }));
  said += " " + std::to_string(put_held(store, 2));
  child_say(said);
  if (!child_hear()) return 3;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"cut-held-event");
  if (event == nullptr) return 4;
  const BOOL set = SetEvent(event);
  child_say("event " + std::to_string(set) + " " + std::to_string(WaitForSingleObject(event, 0)));
  if (!child_hear()) return 5;
  child_say("later set " + std::to_string(put_held(store, 3)));
  CloseHandle(event);
  return 0;
}

// Holds the writer's lock inside an update until told to go on.
KVN_TEST_CHILD(hold_writer) {
  kvn::platform::registry_store store(kvn::platform::machine::current().folder("registry"));
  const LONG status = put_held(store, 4, [] {
    child_say("holding");
    child_hear();
  });
  child_say("set " + std::to_string(status));
  return 0;
}

// A lock cut while held leaves nothing of itself in the thread or the process: the
// thread's later locks (a named event's, the writers' lock of the file made again,
// which another process holds meanwhile) are taken and released as any.
TEST(CutSharedFile, ALockCutWhileHeldLeavesTheThreadsLaterLocksWhole) {
  auto cutter = child_process::start("cut_while_held");
  const std::string sets = cutter.read_line(std::chrono::seconds(60)).value_or("<no answer>");
  // The write that met the cut answers success or an error; the one after it succeeds.
  EXPECT_TRUE(sets == "sets 0 0 0" || sets == "sets 0 1016 0") << sets;
  auto holder = child_process::start("hold_writer");
  ASSERT_EQ(holder.read_line(std::chrono::seconds(60)).value_or("<no answer>"), "holding");
  tell(cutter, "go");
  EXPECT_EQ(cutter.read_line(std::chrono::seconds(60)).value_or("<no answer>"), "event 1 0");
  tell(holder, "go");
  EXPECT_EQ(holder.read_line(std::chrono::seconds(60)).value_or("<no answer>"), "set 0");
  EXPECT_EQ(holder.wait_for(std::chrono::seconds(60)), 0);
  tell(cutter, "more");
  EXPECT_EQ(cutter.read_line(std::chrono::seconds(60)).value_or("<no answer>"), "later set 0");
  EXPECT_EQ(cutter.wait_for(std::chrono::seconds(60)), 0);
}

}  // namespace
