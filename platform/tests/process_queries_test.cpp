/*
 * Checks the Windows process calls (snapshots, image and mapped file names, priority, times,
 * memory) against what the Linux host reports through /proc, getpid, getppid and getpriority. Two
 * tests start the same child, which says "ready" once its priority is lowered and then stays alive
 * until a line is written to it, so it can be examined in a known state. The thread count test
 * parks an ended thread in the host's clean-up through a gate that the test and a thread-specific
 * destructor share by a global pointer. Expectations for this process are derived from its current
 * nice value, while those for the child are fixed.
 */
#include "platform/processes/process_queries.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/base/errors.h"
#include "platform/base/path_mapper.h"
#include "platform/files/volumes.h"
#include "platform/processes/process_snapshot.h"
#include "platform/processes/waitable_process.h"
#include "platform/sync/wait.h"
#include "platform/system/system_time.h"
#include "platform/threads/thread.h"
#include "testing/child_process.h"

namespace {

std::wstring own_image_device_path() {
  char buffer[4096];
  // readlink writes no terminating zero, so the string below is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  return kvn::platform::device_path_of(
      kvn::platform::path_mapper::current().to_windows(std::string(buffer, static_cast<std::size_t>(length))));
}

// The process's nice value (its main thread's, which the system shows for the
// process): a suite may be started under `nice`, which lowers its priority class.
int own_nice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(getpid())); }

// A child that lowers itself to nice value 19, the idle priority class whatever the
// nice value it was started with.
KVN_TEST_CHILD(snapshot_child) {
  // Must come before "ready": the parent checks the priority as soon as it has read that line.
  if (setpriority(PRIO_PROCESS, 0, 19) != 0) return 1;
  kvn::testing::child_say("ready");
  // Blocks until the parent writes its line, which keeps the process listed while the parent looks
  // at it.
  kvn::testing::child_hear();
  return 0;
}

TEST(ProcessSnapshot, ListsRunningProcessesWithParentsAndNames) {
  auto child = kvn::testing::child_process::start("snapshot_child");
  ASSERT_EQ(child.read_line(std::chrono::seconds(60)), "ready");
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W entry{};
  // One byte short of the structure: First must refuse it with ERROR_BAD_LENGTH, and the same
  // snapshot must still work once the size is right.
  entry.dwSize = sizeof(entry) - 1;
  EXPECT_FALSE(Process32FirstW(snapshot, &entry));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
  entry.dwSize = sizeof(entry);
  bool found_self = false;
  bool found_child = false;
  int count = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    ++count;
    if (entry.th32ProcessID == static_cast<DWORD>(getpid())) {
      found_self = true;
      EXPECT_EQ(entry.th32ParentProcessID, static_cast<DWORD>(getppid()));
      EXPECT_GE(entry.cntThreads, 1u);
      EXPECT_EQ(entry.pcPriClassBase, kvn::platform::base_priority_for_nice(own_nice()));
      const std::wstring device = own_image_device_path();
      // The entry holds the bare file name: the device path's part after its last backslash, so
      // \Device\HarddiskVolume1\bin\tests gives tests.
      EXPECT_EQ(std::wstring(entry.szExeFile), device.substr(device.rfind(L'\\') + 1));
    }
    if (entry.th32ProcessID == static_cast<DWORD>(child.pid())) {
      found_child = true;
      EXPECT_EQ(entry.th32ParentProcessID, static_cast<DWORD>(getpid()));
      // Nice 19 is the idle class, whose base priority is 4.
      EXPECT_EQ(entry.pcPriClassBase, 4);
    }
  }
  // Tells the normal end of the list from a failure; read directly after the loop, before another
  // call can replace the last error.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(found_self);
  EXPECT_TRUE(found_child);
  // This process and the child make two, so at least one process outside the test must be listed
  // as well.
  EXPECT_GT(count, 2);
  // First starts over.
  ASSERT_TRUE(Process32FirstW(snapshot, &entry));
  CloseHandle(snapshot);
  // Failure is reported as INVALID_HANDLE_VALUE, not as a null handle.
  EXPECT_EQ(CreateToolhelp32Snapshot(0x8, 0), INVALID_HANDLE_VALUE);
  child.write_line("done");
  EXPECT_EQ(child.wait(), 0);
}

// The host's thread ids of this process.
std::set<long> host_threads() {
  std::set<long> tids;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') tids.insert(std::atol(entry->d_name));
    closedir(tasks);
  }
  return tids;
}

// Takes a fresh snapshot on each call and gives the thread count of this process's entry, or 0 if
// it has none.
DWORD snapshot_thread_count() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD count = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (entry.th32ProcessID == static_cast<DWORD>(getpid())) count = entry.cntThreads;
  CloseHandle(snapshot);
  return count;
}

// Holds a thread in the host's last clean-up step (a thread-specific value's
// destructor runs after the thread's end was signalled) until it is opened.
struct TeardownGate {
  std::mutex lock;
  std::condition_variable changed;
  // Both flags are read and written under the lock: the held thread sets entered, the test sets
  // open.
  bool entered = false;
  bool open = false;
};
TeardownGate* teardown_gate = nullptr;

void hold_in_teardown(void*) {
  std::unique_lock hold(teardown_gate->lock);
  teardown_gate->entered = true;
  teardown_gate->changed.notify_all();
  // The wait releases the lock, so the test can read entered and set open. The limit lets the
  // thread leave even if the test never opens the gate.
  teardown_gate->changed.wait_for(hold, std::chrono::seconds(60), [] { return teardown_gate->open; });
}

// A thread whose handle is signalled has ended: the snapshot no longer counts it,
// also while the host is still tearing the thread down.
TEST(ProcessSnapshot, AThreadWhoseEndWasSignalledIsNotCounted) {
  TeardownGate gate;
  teardown_gate = &gate;
  pthread_key_t key;
  ASSERT_EQ(pthread_key_create(&key, &hold_in_teardown), 0);
  DWORD id = 0;
  const HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID key) -> DWORD {
        // The value must not be null, since pthreads runs a key's destructor only for non-null
        // values. The destructor itself ignores its argument and uses the global pointer.
        pthread_setspecific(*static_cast<pthread_key_t*>(key), teardown_gate);
        return 0;
      },
      &key, 0, &id);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
  {
    std::unique_lock hold(gate.lock);
    // The signalled handle alone does not show that the thread has reached the destructor, so the
    // test waits for the flag too.
    ASSERT_TRUE(gate.changed.wait_for(hold, std::chrono::seconds(60), [&] { return gate.entered; }));
  }
  // Measured while no other thread of the process starts or leaves.
  bool measured = false;
  // A count is used only if the host's thread ids are the same before and after the snapshot;
  // otherwise the two numbers could describe different moments. Up to 100 tries are made.
  for (int attempt = 0; attempt < 100 && !measured; ++attempt) {
    const std::set<long> before = host_threads();
    const DWORD counted = snapshot_thread_count();
    if (host_threads() != before) continue;
    measured = true;
    ASSERT_EQ(before.count(static_cast<long>(id)), 1u) << "the ended thread is still in the host";
    // With only the main and the held thread, the host lists 2 ids and the snapshot must say 1.
    EXPECT_EQ(counted, before.size() - 1);
  }
  EXPECT_TRUE(measured);
  {
    std::lock_guard hold(gate.lock);
    gate.open = true;
  }
  gate.changed.notify_all();
  CloseHandle(thread);
  // The gate and the key are used until the thread has left the host.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The thread's handle has long been signalled, so only the host's list can show that it is gone.
  while (host_threads().count(static_cast<long>(id)) != 0 && std::chrono::steady_clock::now() < bound)
    std::this_thread::yield();
  EXPECT_EQ(host_threads().count(static_cast<long>(id)), 0u);
  pthread_key_delete(key);
  teardown_gate = nullptr;
}

TEST(ProcessQueries, ImageAndMappedFileNamesAreDevicePaths) {
  const std::wstring expected = own_image_device_path();
  ASSERT_EQ(expected.rfind(L"\\Device\\HarddiskVolume", 0), 0u);
  wchar_t name[1024];
  EXPECT_EQ(K32GetProcessImageFileNameW(GetCurrentProcess(), name, 1024), expected.size());
  EXPECT_EQ(name, expected);
  // Four characters cannot hold the path: the call returns 0 rather than a shortened name.
  EXPECT_EQ(K32GetProcessImageFileNameW(GetCurrentProcess(), name, 4), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  // A function of this executable lies in the mapping of its image, so the file name found there
  // is the image's own.
  EXPECT_EQ(K32GetMappedFileNameW(GetCurrentProcess(), reinterpret_cast<void*>(&own_image_device_path), name, 1024),
            expected.size());
  EXPECT_EQ(name, expected);
  // Stack memory is not mapped from a file, so there is no name to return.
  int on_stack = 0;
  EXPECT_EQ(K32GetMappedFileNameW(GetCurrentProcess(), &on_stack, name, 1024), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

TEST(ProcessQueries, PriorityTimesAndMemory) {
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), kvn::platform::priority_class_for_nice(own_nice()));
  {
    auto child = kvn::testing::child_process::start("snapshot_child");
    ASSERT_EQ(child.read_line(std::chrono::seconds(60)), "ready");
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(child.pid()));
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(GetPriorityClass(process), IDLE_PRIORITY_CLASS);
    CloseHandle(process);
    child.write_line("done");
    EXPECT_EQ(child.wait(), 0);
  }
  FILETIME creation{}, exit{}, kernel{}, user{};
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user));
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // Joins the halves into one count of 100-nanosecond units: high 1 and low 5 give 4294967301.
  const auto value = [](FILETIME t) { return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
  EXPECT_LE(value(creation), value(now));
  // 3600 seconds of 10,000,000 units each: the process must have started within the last hour.
  EXPECT_GT(value(creation), value(now) - 3600ull * 10'000'000ull);
  // The exit time stays zero while the process runs.
  EXPECT_EQ(value(exit), 0u);
  PROCESS_MEMORY_COUNTERS counters{};
  ASSERT_TRUE(K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters));
  EXPECT_EQ(counters.cb, sizeof counters);
  EXPECT_GT(counters.WorkingSetSize, 0u);
  EXPECT_GE(counters.PeakWorkingSetSize, counters.WorkingSetSize);
  EXPECT_GE(counters.PagefileUsage, counters.WorkingSetSize);
  // Eight bytes are too few for the structure, so the call must fail.
  EXPECT_FALSE(K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, 8));
  EXPECT_EQ(GetPriorityClass(reinterpret_cast<HANDLE>(std::intptr_t{0x4444})), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(ProcessQueries, NiceValuesMapToPriorityClasses) {
  struct Case {
    int nice;
    DWORD priority_class;
    LONG base;
  };
  // One sample per class, from nice -20 (high, base 13) to 19 (idle, base 4); the values at which
  // one class passes into the next are not pinned here.
  for (const Case& c : {Case{-20, HIGH_PRIORITY_CLASS, 13}, Case{-5, ABOVE_NORMAL_PRIORITY_CLASS, 10},
                        Case{0, NORMAL_PRIORITY_CLASS, 8}, Case{5, BELOW_NORMAL_PRIORITY_CLASS, 6},
                        Case{19, IDLE_PRIORITY_CLASS, 4}}) {
    EXPECT_EQ(kvn::platform::priority_class_for_nice(c.nice), c.priority_class) << c.nice;
    EXPECT_EQ(kvn::platform::base_priority_for_nice(c.nice), c.base) << c.nice;
  }
}

}  // namespace
