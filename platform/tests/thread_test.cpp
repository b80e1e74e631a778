#include "platform/threads/thread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <linux/ioprio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/system/heap.h"
#include "platform/threads/thread_native.h"
#include "platform/threads/threadpool.h"
#include "platform/sync/event.h"
#include "platform/threads/tls.h"
#include "platform/base/utf16.h"
#include "platform/sync/wait.h"
#include "platform/processes/waitable_process.h"
#include "platform/base/handle_table.h"
#include "platform/files/io_object.h"
#include "platform/processes/anonymous_pipe.h"
#include "platform/processes/process_creation.h"
#include "platform/registry/registry.h"
#include "platform/system/environment.h"
#include "platform/tests/machine_programs.h"
#include "testing/child_process.h"
#include "testing/priority_rows.h"

namespace {

DWORD burn_cpu(LPVOID) {
  volatile std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < 20000000; ++i) sum = sum + i;
  return 0;
}

DWORD set_flag(LPVOID parameter) {
  static_cast<std::atomic<bool>*>(parameter)->store(true);
  return 7;
}

TEST(Threads, SuspendedThreadRunsOnlyAfterResumeThread) {
  std::atomic<bool> ran{false};
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, &set_flag, &ran, CREATE_SUSPENDED, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(GetThreadId(thread), id);
  EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(ResumeThread(thread), 1u);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(ResumeThread(thread), 0u);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(thread);
}

unsigned crt_routine(void* argument) {
  *static_cast<int*>(argument) = 1;
  ExitThread(33);
}

TEST(Threads, BeginThreadExAndExitThread) {
  int touched = 0;
  unsigned id = 0;
  auto handle = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &crt_routine, &touched, CREATE_SUSPENDED, &id));
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(ResumeThread(handle), 1u);
  EXPECT_EQ(WaitForSingleObject(handle, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(handle, &code));
  EXPECT_EQ(code, 33u);
  EXPECT_EQ(touched, 1);
  CloseHandle(handle);
}

// A thread made with the stack size given in argv[1] (and STACK_SIZE_PARAM_IS_A_RESERVATION
// when argv[2] is "reserve") prints its whole stack's size, then sets a registry value
// and makes a file, and prints their errors. Run in a child: a stack too small for a call
// ends the child only.
struct stack_probe {
  std::size_t stack = 0;
  LONG set = -1;
  DWORD created = 0xFFFFFFFF;
};

DWORD probe_stack(LPVOID context) {
  auto* probe = static_cast<stack_probe*>(context);
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &probe->stack);
    pthread_attr_destroy(&attr);
  }
  HKEY key = nullptr;
  probe->set = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\SmallStack", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                               &key, nullptr);
  if (probe->set == 0) {
    const DWORD value = 7;
    probe->set = RegSetValueExW(key, L"Set", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
  }
  wchar_t path[MAX_PATH];
  const DWORD length = GetTempPathW(MAX_PATH, path);
  if (length == 0 || length + 32 > MAX_PATH) return 0;
  std::swprintf(path + length, MAX_PATH - length, L"small_stack_%lu.txt", GetCurrentProcessId());
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  probe->created = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return 0;
}

KVN_TEST_CHILD(stack_sized_thread) {
  if (argc < 3) return 2;
  stack_probe probe;
  const DWORD flags = std::string(argv[2]) == "reserve" ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0;
  HANDLE thread = CreateThread(nullptr, std::strtoull(argv[1], nullptr, 10), &probe_stack, &probe, flags, nullptr);
  if (thread == nullptr || WaitForSingleObject(thread, 60000) != WAIT_OBJECT_0) return 3;
  CloseHandle(thread);
  std::printf("%zu %ld %lu\n", probe.stack, static_cast<long>(probe.set), static_cast<unsigned long>(probe.created));
  return 0;
}

// A stack size is the stack's commit, as on Windows: the thread's stack is never below
// the default reserve (1 MiB), so a thread made with 16 KiB sets a registry value and makes
// a file; a size above it is the stack; STACK_SIZE_PARAM_IS_A_RESERVATION makes the size
// the stack, rounded up to a multiple of 64 KiB (a 16 KiB reservation makes a file too).
TEST(Threads, AStackSizeIsTheCommitAndTheReserveIsNeverBelowTheDefault) {
  constexpr std::size_t kMiB = 1024 * 1024;
  struct Case {
    std::size_t size;
    bool reservation;
    std::size_t at_least, below;
  };
  const Case cases[] = {
      {16 * 1024, false, kMiB, 2 * kMiB},
      {32 * 1024, false, kMiB, 2 * kMiB},
      {3 * kMiB, false, 3 * kMiB, 4 * kMiB},
      {256 * 1024, true, 256 * 1024, kMiB},
      {16 * 1024, true, 64 * 1024, 64 * 1024 + 1},
      {100 * 1024, true, 128 * 1024, 128 * 1024 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.reservation ? " reserved" : " committed"));
    auto child = kvn::testing::child_process::start(
        "stack_sized_thread", {std::to_string(c.size), c.reservation ? "reserve" : "commit"});
    const auto line = child.read_line(std::chrono::seconds(60));
    EXPECT_EQ(child.wait_for(std::chrono::seconds(60)), std::optional<int>(0));
    ASSERT_TRUE(line.has_value()) << "the child printed nothing";
    std::size_t stack = 0;
    long set = -1;
    unsigned long created = 0xFFFFFFFF;
    ASSERT_EQ(std::sscanf(line->c_str(), "%zu %ld %lu", &stack, &set, &created), 3) << *line;
    EXPECT_GE(stack, c.at_least);
    EXPECT_LT(stack, c.below);
    EXPECT_EQ(set, 0) << "RegSetValueExW";
    EXPECT_EQ(created, 0u) << "CreateFileW";
  }
}

TEST(Threads, UnsupportedOperationsSayNotSupported) {
  EXPECT_FALSE(TerminateThread(GetCurrentThread(), 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(SuspendThread(GetCurrentThread()), static_cast<DWORD>(-1));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(Threads, DuplicatedCurrentThreadHandleIsSignalledWhenTheThreadEnds) {
  HANDLE duplicate = nullptr;
  DWORD id = 0;
  std::thread([&] {
    id = GetCurrentThreadId();
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &duplicate, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    HANDLE opened = OpenThread(THREAD_QUERY_INFORMATION, FALSE, id);
    EXPECT_NE(opened, nullptr);
    EXPECT_EQ(GetThreadId(opened), id);
    CloseHandle(opened);
    EXPECT_EQ(WaitForSingleObject(duplicate, 0), WAIT_TIMEOUT);
  }).join();
  EXPECT_EQ(WaitForSingleObject(duplicate, 0), WAIT_OBJECT_0);
  EXPECT_EQ(GetThreadId(duplicate), id);
  EXPECT_EQ(OpenThread(THREAD_QUERY_INFORMATION, FALSE, id), nullptr);  // gone
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  HANDLE moved = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), duplicate, GetCurrentProcess(), &moved, 0, FALSE,
                              DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
  EXPECT_FALSE(CloseHandle(duplicate));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseHandle(moved));
}

TEST(Threads, DescriptionKeepsTheFullTextAndTheKernelNameIsCut) {
  std::thread([] {
    const wchar_t* text = L"kvn worker thread with a long name";
    ASSERT_EQ(SetThreadDescription(GetCurrentThread(), text), S_OK);
    EXPECT_EQ(kvn::platform::thread_object::current()->description(), text);
    std::ifstream comm("/proc/self/task/" + std::to_string(GetCurrentThreadId()) + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "kvn worker thre");
    PWSTR read = nullptr;
    ASSERT_EQ(GetThreadDescription(GetCurrentThread(), &read), S_OK);
    EXPECT_STREQ(read, text);
    LocalFree(read);
  }).join();
}

// The kernel name shows the thread's own name, cut to 15 bytes: descriptions
// of tasks running on it (the own name, " - " and more) and empty ones leave it,
// while the description always keeps the whole text.
TEST(Threads, KernelNameShowsTheThreadsOwnName) {
  std::thread([] {
    auto kernel_name = [] {
      std::ifstream comm("/proc/self/task/" + std::to_string(GetCurrentThreadId()) + "/comm");
      std::string name;
      std::getline(comm, name);
      return name;
    };
    struct step {
      const wchar_t* description;
      const char* kernel_name;
    };
    const step steps[] = {
        {L"global_task_proc", "global_task_pro"},
        {L"global_task_proc - settings", "global_task_pro"},  // same first 15 bytes
        {L"global_task_proc", "global_task_pro"},
        {L"short", "short"},
        {L"short - task", "short"},  // a task on the thread
        {L"short", "short"},
        {L"short - other task", "short"},
        {L"shorter", "shorter"},  // a new own name, not a task
        {L"short", "short"},
        {L"global_task_proc - x", "global_task_pro"},
        {L"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},  // cut before a character
        {L"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9x", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9x"},
        {L"abcdefghijklm\u20ac", "abcdefghijklm"},                    // a 3-byte character over the end
        {L"abcdefghijk\U0001F600z", "abcdefghijk\U0001F600"},          // a 4-byte one that ends at 15
        {L"abcdefghijkl\U0001F600", "abcdefghijkl"},                  // and one that does not fit
        {L"abcdefghijklmno", "abcdefghijklmno"},                      // exactly 15 bytes
        {L"", "abcdefghijklmno"},                                     // no description: the name stays
        {L"\u00e9abcdefghijklmn", "\u00e9abcdefghijklm"},                // ASCII after a 2-byte character
        {L"ab\xFFFFFFFF" L"cdefghijklmn", "ab\uFFFDcdefghijkl"},          // out of range: U+FFFD
        {L"ab\x110000" L"cd", "ab\uFFFDcd"},
    };
    for (const step& s : steps) {
      ASSERT_EQ(SetThreadDescription(GetCurrentThread(), s.description), S_OK);
      EXPECT_EQ(kernel_name(), s.kernel_name) << kvn::platform::to_utf8(std::wstring(s.description));
      PWSTR read = nullptr;
      ASSERT_EQ(GetThreadDescription(GetCurrentThread(), &read), S_OK);
      EXPECT_STREQ(read, s.description);
      LocalFree(read);
    }
  }).join();
}

// Whether background mode and the priorities below normal lower a thread by its nice
// value here, which the tests below read: only where the nice value may be lowered
// again (CAP_SYS_NICE or an RLIMIT_NICE of 20).
bool lowers_by_nice_value() { return kvn::testing::may_lower_nice(); }

// The calling thread's pseudo handle and a real handle of the same thread name
// one object: what is set through one is read through the other.
TEST(Threads, PseudoHandleAndARealHandleOfTheThreadAgree) {
  if (!lowers_by_nice_value()) GTEST_SKIP() << "no nice value is lowered without CAP_SYS_NICE or RLIMIT_NICE 20";
  HANDLE worker_handle = nullptr;
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE checked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::uint64_t last_own_total = 0;
  auto value = [](const FILETIME& t) { return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  std::thread worker([&] {
    HANDLE self = GetCurrentThread();
    HANDLE real = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), self, GetCurrentProcess(), &real, 0, FALSE, DUPLICATE_SAME_ACCESS));
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), self, GetCurrentProcess(), &worker_handle, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(GetThreadId(self), GetCurrentThreadId());
    EXPECT_EQ(GetThreadId(real), GetCurrentThreadId());

    auto description = [](HANDLE thread) {
      PWSTR read = nullptr;
      EXPECT_EQ(GetThreadDescription(thread, &read), S_OK);
      std::wstring text = read ? read : L"";
      LocalFree(read);
      return text;
    };
    ASSERT_EQ(SetThreadDescription(self, L"set by pseudo"), S_OK);
    EXPECT_EQ(description(real), L"set by pseudo");
    ASSERT_EQ(SetThreadDescription(real, L"set by handle"), S_OK);
    EXPECT_EQ(description(self), L"set by handle");

    ASSERT_TRUE(SetThreadPriority(real, THREAD_PRIORITY_BELOW_NORMAL));
    EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_BELOW_NORMAL);
    // Background mode through a real handle of the calling thread itself.
    EXPECT_TRUE(SetThreadPriority(real, THREAD_MODE_BACKGROUND_BEGIN));
    EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_IDLE);
    EXPECT_TRUE(SetThreadPriority(self, THREAD_MODE_BACKGROUND_END));
    EXPECT_EQ(GetThreadPriority(real), THREAD_PRIORITY_BELOW_NORMAL);

    // The same creation time, no exit time, and CPU times that only grow from one
    // reading to the next, whichever handle is read.
    FILETIME creation[3]{}, exit[3]{}, kernel[3]{}, user[3]{};
    const HANDLE order[3] = {self, real, self};
    for (int i = 0; i < 3; ++i) {
      burn_cpu(nullptr);
      ASSERT_TRUE(GetThreadTimes(order[i], &creation[i], &exit[i], &kernel[i], &user[i]));
      EXPECT_EQ(value(creation[i]), value(creation[0]));
      EXPECT_GT(value(creation[i]), 0u);
      EXPECT_EQ(value(exit[i]), 0u);
      if (i > 0) {
        EXPECT_GE(value(kernel[i]), value(kernel[i - 1]));
        EXPECT_GE(value(user[i]), value(user[i - 1]));
      }
    }
    last_own_total = value(kernel[2]) + value(user[2]);
    EXPECT_GT(last_own_total, 0u);
    CloseHandle(real);
    SetEvent(ready);
    WaitForSingleObject(checked, INFINITE);
  });
  // The bound only catches a hang.
  ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
  // Another thread reads the same description and can't put the worker in background mode.
  PWSTR read = nullptr;
  ASSERT_EQ(GetThreadDescription(worker_handle, &read), S_OK);
  EXPECT_STREQ(read, L"set by handle");
  LocalFree(read);
  EXPECT_FALSE(SetThreadPriority(worker_handle, THREAD_MODE_BACKGROUND_BEGIN));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetEvent(checked);
  worker.join();
  // After the end: the exit time and the final times, at least what the thread read last.
  FILETIME creation{}, exit{}, kernel{}, user{};
  ASSERT_TRUE(GetThreadTimes(worker_handle, &creation, &exit, &kernel, &user));
  EXPECT_GE(value(exit), value(creation));
  EXPECT_GT(value(exit), 0u);
  EXPECT_GE(value(kernel) + value(user), last_own_total);
  for (HANDLE h : {worker_handle, ready, checked}) CloseHandle(h);
}

TEST(Threads, NativeSchedulingClassesBringABackgroundThreadBack) {
  if (!lowers_by_nice_value()) GTEST_SKIP() << "no nice value is lowered without CAP_SYS_NICE or RLIMIT_NICE 20";
  HANDLE in_background = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE checked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = nullptr;
  std::atomic<int> policy_after{-1};
  std::thread worker([&] {
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
    SetEvent(in_background);
    WaitForSingleObject(checked, INFINITE);
    policy_after = sched_getscheduler(0);
  });
  WaitForSingleObject(in_background, INFINITE);
  LONG normal = 0;
  EXPECT_EQ(NtSetInformationThread(thread, ThreadBasePriority, &normal, sizeof(normal)), STATUS_SUCCESS);
  ULONG io = 2;
  EXPECT_EQ(NtSetInformationThread(thread, ThreadIoPriority, &io, sizeof(io)), STATUS_SUCCESS);
  PAGE_PRIORITY_INFORMATION page{5};
  EXPECT_EQ(NtSetInformationThread(thread, ThreadPagePriority, &page, sizeof(page)), STATUS_SUCCESS);
  EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_NORMAL);
  EXPECT_EQ(NtSetInformationThread(thread, ThreadIoPriority, &io, 1), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(NtSetInformationThread(thread, 99, &io, sizeof(io)), STATUS_INVALID_INFO_CLASS);
  SetEvent(checked);
  worker.join();
  EXPECT_EQ(policy_after.load(), SCHED_OTHER);
  for (HANDLE h : {in_background, checked, thread}) CloseHandle(h);
}

TEST(Threads, PriorityAndBackgroundMode) {
  if (!lowers_by_nice_value()) GTEST_SKIP() << "no nice value is lowered without CAP_SYS_NICE or RLIMIT_NICE 20";
  std::thread([] {
    HANDLE self = GetCurrentThread();
    ASSERT_TRUE(SetThreadPriority(self, THREAD_PRIORITY_BELOW_NORMAL));
    EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_BELOW_NORMAL);
    EXPECT_FALSE(SetThreadPriority(self, 7));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Background mode lowers the thread to nice 19 and keeps it in the normal
    // scheduling class, where busy threads can't keep it from running.
    ASSERT_TRUE(SetThreadPriority(self, THREAD_MODE_BACKGROUND_BEGIN));
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), 19);
    EXPECT_LT(GetThreadPriority(self), 0);
    EXPECT_FALSE(SetThreadPriority(self, THREAD_MODE_BACKGROUND_BEGIN));
    EXPECT_EQ(GetLastError(), ERROR_THREAD_MODE_ALREADY_BACKGROUND);
    // Back at below normal: five nice values below the process's normal one, the main
    // thread's (not 0 where the suite was started under `nice`).
    ASSERT_TRUE(SetThreadPriority(self, THREAD_MODE_BACKGROUND_END));
    const int normal_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), std::min(normal_nice + 5, 19));
    EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_BELOW_NORMAL);
    EXPECT_FALSE(SetThreadPriority(self, THREAD_MODE_BACKGROUND_END));
    EXPECT_EQ(GetLastError(), ERROR_THREAD_MODE_NOT_BACKGROUND);
  }).join();
}

TEST(Threads, TimesAndCyclesAreReadableDuringAndAfterTheRun) {
  ULONG64 before = 0, after = 0;
  ASSERT_TRUE(QueryThreadCycleTime(GetCurrentThread(), &before));
  burn_cpu(nullptr);
  ASSERT_TRUE(QueryThreadCycleTime(GetCurrentThread(), &after));
  EXPECT_GT(after, before);

  HANDLE thread = CreateThread(nullptr, 0, &burn_cpu, nullptr, 0, nullptr);
  WaitForSingleObject(thread, INFINITE);
  FILETIME creation{}, exit{}, kernel{}, user{};
  ASSERT_TRUE(GetThreadTimes(thread, &creation, &exit, &kernel, &user));
  auto value = [](const FILETIME& t) { return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  EXPECT_GT(value(creation), 0u);
  EXPECT_GE(value(exit), value(creation));
  EXPECT_GT(value(kernel) + value(user), 0u);
  ULONG64 cycles = 0;
  ASSERT_TRUE(QueryThreadCycleTime(thread, &cycles));
  EXPECT_GT(cycles, 0u);
  CloseHandle(thread);
}

// A thread-local object made before the layer's record of the thread ends after it:
// its destructor (like the main thread's exit handlers, which run after the main
// thread's thread-local clean-up) still calls thread functions of the thread.
std::atomic<HRESULT> g_late_description{E_FAIL};
struct late_thread_user {
  bool armed = false;
  ~late_thread_user() {
    if (!armed) return;
    PWSTR read = nullptr;
    HRESULT got = SetThreadDescription(GetCurrentThread(), L"late");
    if (got == S_OK) got = GetThreadDescription(GetCurrentThread(), &read);
    if (got == S_OK && std::wstring(read) != L"late") got = E_FAIL;
    if (read != nullptr) LocalFree(read);
    g_late_description.store(got);
  }
};
thread_local late_thread_user t_late_user;

TEST(Threads, CallsAfterTheThreadsOwnCleanUpStillFindItsObject) {
  std::thread([] {
    t_late_user.armed = true;  // registered first, so destroyed last
    PWSTR read = nullptr;
    ASSERT_EQ(SetThreadDescription(GetCurrentThread(), L"leaving"), S_OK);
    ASSERT_EQ(GetThreadDescription(GetCurrentThread(), &read), S_OK);
    LocalFree(read);
  }).join();
  EXPECT_EQ(g_late_description.load(), S_OK);
}

TEST(ThreadLocalStorage, ValuesArePerThreadAndAFreedSlotStartsEmpty) {
  DWORD slot = TlsAlloc();
  ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
  int a = 0, b = 0;
  ASSERT_TRUE(TlsSetValue(slot, &a));
  std::thread([&] {
    EXPECT_EQ(TlsGetValue(slot), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    TlsSetValue(slot, &b);
    EXPECT_EQ(TlsGetValue(slot), &b);
  }).join();
  EXPECT_EQ(TlsGetValue(slot), &a);
  ASSERT_TRUE(TlsFree(slot));
  EXPECT_EQ(TlsGetValue(slot), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  DWORD again = TlsAlloc();
  ASSERT_EQ(again, slot);  // the lowest free slot
  EXPECT_EQ(TlsGetValue(again), nullptr);
  TlsFree(again);
  EXPECT_FALSE(TlsSetValue(5000, &a));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Exit handlers of the main thread still see its slot values.
DWORD g_exit_slot = 0;
int g_exit_value = 0;
KVN_TEST_CHILD(tls_value_at_exit) {
  g_exit_slot = TlsAlloc();
  TlsSetValue(g_exit_slot, &g_exit_value);
  std::atexit([] {
    if (TlsGetValue(g_exit_slot) != &g_exit_value) _exit(3);
  });
  return 0;
}

TEST(ThreadLocalStorage, MainThreadValuesOutliveItsThreadLocalObjects) {
  EXPECT_EQ(kvn::testing::child_process::start("tls_value_at_exit").wait(), 0);
}

KVN_TEST_CHILD(exit_when_told) {
  kvn::testing::child_say("ready");
  auto code = kvn::testing::child_hear();
  return code ? std::stoi(*code) : 1;
}

TEST(Processes, ProcessHandleIsSignalledAtExitWithItsExitCode) {
  auto child = kvn::testing::child_process::start("exit_when_told");
  ASSERT_EQ(child.read_line(), "ready");
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(child.pid()));
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(GetProcessId(process), static_cast<DWORD>(child.pid()));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_TIMEOUT);
  child.write_line("23");
  EXPECT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(code, 23u);
  EXPECT_EQ(child.wait(), 23);  // not reaped by the process object
  CloseHandle(process);
}

TEST(Processes, CurrentProcessAndUnknownIds) {
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(GetProcessId(GetCurrentProcess()), GetCurrentProcessId());
  HANDLE self = OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_TIMEOUT);
  CloseHandle(self);
  EXPECT_EQ(OpenProcess(PROCESS_ALL_ACCESS, FALSE, 0x7FFFFFF0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The scheduling the process's main thread has: what a thread at normal priority has.
KVN_TEST_CHILD(scheduling_probe) {
  const std::string said = kvn::testing::own_scheduling() + "\n";
  return std::fwrite(said.data(), 1, said.size(), stdout) == said.size() && std::fflush(stdout) == 0 ? 0 : 1;
}

// The scheduling of a process started (through CreateProcessW) by the calling thread.
std::string scheduling_of_a_new_process() {
  kvn::platform::tests::place_test_binary(L"C:\\Tools\\probe.exe");
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, &inherited, 0)) return "no pipe";
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write;
  std::wstring line = L"\"C:\\Tools\\probe.exe\"";
  SetEnvironmentVariableW(L"KVN_TEST_CHILD", L"scheduling_probe");
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                      &startup, &info);
  CloseHandle(write);
  std::string said;
  if (started) {
    char buffer[256];
    DWORD got = 0;
    while (ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got > 0) said.append(buffer, got);
    WaitForSingleObject(info.hProcess, 60000);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
  CloseHandle(read);
  if (!said.empty() && said.back() == '\n') said.pop_back();
  return started ? said : "not started " + std::to_string(GetLastError());
}

// "<answer> <error>" of SetThreadPriority on the calling thread.
std::string set_own_priority(int priority) {
  SetLastError(0);
  const BOOL done = SetThreadPriority(GetCurrentThread(), priority);
  return std::to_string(done) + " " + std::to_string(done ? 0 : GetLastError());
}

// set_own_priority and then own_priority_state.
std::string set_own_priority_and_read(int priority) {
  const std::string answer = set_own_priority(priority);
  return answer + " " + kvn::testing::own_priority_state();
}

// The scheduling and GetThreadPriority of a thread that the calling thread makes.
std::string new_thread() {
  std::string said;
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID context) -> DWORD {
        *static_cast<std::string*>(context) = kvn::testing::own_scheduling() + " priority " +
                                               std::to_string(GetThreadPriority(GetCurrentThread()));
        return 0;
      },
      &said, 0, nullptr);
  if (thread == nullptr) return "not made";
  if (WaitForSingleObject(thread, 60000) != WAIT_OBJECT_0) said = "no end";
  CloseHandle(thread);
  return said;
}

// Runs the rows of the priority table, each on a fresh thread, and says one line per
// row ("<row>: <what the calls answered and the thread's state after each>"). With
// argv[1] "drop", first gives up the right to lower a nice value (CAP_SYS_NICE, and
// RLIMIT_NICE 0). Says first "right <0|1>" and the scheduling of the main thread.
KVN_TEST_CHILD(priority_rows) {
  if (!kvn::testing::begin_priority_rows(argc, argv)) return 2;
  const auto row = [](const std::string& name, std::string (*body)()) {
    std::string said;
    std::thread([&] { said = body(); }).join();
    kvn::testing::child_say(name + ": " + said);
  };
  row("thread made in background mode", [] {
    const std::string begin = set_own_priority_and_read(THREAD_MODE_BACKGROUND_BEGIN);
    const std::string made = new_thread();
    return begin + " | " + made + " | " + set_own_priority_and_read(THREAD_MODE_BACKGROUND_END);
  });
  row("thread made at below normal", [] {
    const std::string below = set_own_priority_and_read(THREAD_PRIORITY_BELOW_NORMAL);
    const std::string made = new_thread();
    return below + " | " + made + " | " + set_own_priority_and_read(THREAD_PRIORITY_NORMAL);
  });
  row("process made in background mode", [] {
    const std::string begin = set_own_priority_and_read(THREAD_MODE_BACKGROUND_BEGIN);
    const std::string made = scheduling_of_a_new_process();
    return begin + " | " + made + " | " + set_own_priority_and_read(THREAD_MODE_BACKGROUND_END);
  });
  row("end after begin", [] {
    const std::string begin = set_own_priority_and_read(THREAD_MODE_BACKGROUND_BEGIN);
    return begin + " | " + set_own_priority_and_read(THREAD_MODE_BACKGROUND_END);
  });
  row("normal after lowest", [] {
    const std::string lowest = set_own_priority_and_read(THREAD_PRIORITY_LOWEST);
    return lowest + " | " + set_own_priority_and_read(THREAD_PRIORITY_NORMAL);
  });
  // The right lost between lowering and restoring (only this thread's effective set):
  // the restoring call fails and the thread keeps what it had; with the right back it
  // succeeds.
  if (kvn::testing::may_lower_nice()) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NICE, &limit);
    if (limit.rlim_cur < 20) {
      row("normal after lowest, the right lost meanwhile", [] {
        const std::string lowest = set_own_priority(THREAD_PRIORITY_LOWEST);
        kvn::testing::give_up_nice_right(false);
        const std::string lost = set_own_priority_and_read(THREAD_PRIORITY_NORMAL);
        kvn::testing::take_back_nice_right();
        return lowest + " | " + lost + " | " + set_own_priority_and_read(THREAD_PRIORITY_NORMAL);
      });
      row("end after begin, the right lost meanwhile", [] {
        const std::string begin = set_own_priority(THREAD_MODE_BACKGROUND_BEGIN);
        kvn::testing::give_up_nice_right(false);
        const std::string lost = set_own_priority_and_read(THREAD_MODE_BACKGROUND_END);
        kvn::testing::take_back_nice_right();
        return begin + " | " + lost + " | " + set_own_priority_and_read(THREAD_MODE_BACKGROUND_END);
      });
    }
  }
  kvn::testing::child_say("done");
  return 0;
}

// Background mode and the priorities below normal belong to the thread that set them:
// a thread or process it makes starts at normal scheduling, and the thread comes back
// to normal. With the right to lower a nice value again, the thread is lowered by its
// nice value; without it, by the batch policy (never by a nice value it could not
// undo). A thread that can't be brought back answers FALSE and keeps its priority.
TEST(ThreadPriorities, BelongToTheThreadThatSetThemAndCanBeLeft) {
  for (const char* account : {"as is", "drop"}) {
    SCOPED_TRACE(account);
    kvn::testing::priority_rows_child child("priority_rows", account);
    const std::string normal = child.normal();
    const int normal_io = kvn::testing::io_class_in(child.normal_state());
    const std::string begin = "1 0 " + child.lowered_by(19, IOPRIO_CLASS_IDLE, THREAD_PRIORITY_IDLE);
    std::vector<std::string> expected = {
        "thread made in background mode: " + begin + " | " + normal + " | 1 0 " + normal,
        "thread made at below normal: 1 0 " + child.lowered_by(5, normal_io, THREAD_PRIORITY_BELOW_NORMAL) + " | " +
            normal + " | 1 0 " + normal,
        "process made in background mode: " + begin + " | " + child.normal_state() + " | 1 0 " + normal,
        "end after begin: " + begin + " | 1 0 " + normal,
        "normal after lowest: 1 0 " + child.lowered_by(10, normal_io, THREAD_PRIORITY_LOWEST) + " | 1 0 " + normal,
    };
    if (child.right()) {
      const std::string denied = "0 " + std::to_string(ERROR_ACCESS_DENIED) + " ";
      expected.push_back("normal after lowest, the right lost meanwhile: 1 0 | " + denied +
                         child.lowered_by(10, normal_io, THREAD_PRIORITY_LOWEST) + " | 1 0 " + normal);
      expected.push_back("end after begin, the right lost meanwhile: 1 0 | " + denied +
                         child.lowered_by(19, IOPRIO_CLASS_IDLE, THREAD_PRIORITY_IDLE) + " | 1 0 " + normal);
    }
    for (const std::string& want : expected) EXPECT_EQ(child.line(), want);
    child.expect_done();
  }
}


// The scheduling of the pool's threads: a callback on a pool worker ("worker") and
// one run in the wait thread ("wait thread"), each called once when `signal` is set.
struct pool_scheduling {
  HANDLE signal = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE worker_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE wait_thread_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::string worker;
  std::string wait_thread;
  PTP_WAIT pool_wait = nullptr;
  HANDLE registered = nullptr;

  // Arms both waits (the first of the process make the pool's wait thread).
  void arm() {
    pool_wait = CreateThreadpoolWait(
        [](PTP_CALLBACK_INSTANCE, PVOID context, PTP_WAIT, TP_WAIT_RESULT) {
          auto* self = static_cast<pool_scheduling*>(context);
          self->worker = kvn::testing::own_scheduling();
          SetEvent(self->worker_done);
        },
        this, nullptr);
    SetThreadpoolWait(pool_wait, signal, nullptr);
    RegisterWaitForSingleObject(
        &registered, signal,
        [](PVOID context, BOOLEAN) {
          auto* self = static_cast<pool_scheduling*>(context);
          self->wait_thread = kvn::testing::own_scheduling();
          SetEvent(self->wait_thread_done);
        },
        this, INFINITE, WT_EXECUTEINWAITTHREAD | WT_EXECUTEONLYONCE);
  }
  // Signals and says "worker <scheduling> | wait thread <scheduling>".
  std::string fire() {
    SetEvent(signal);
    if (WaitForSingleObject(worker_done, 60000) != WAIT_OBJECT_0) worker = "no call";
    if (WaitForSingleObject(wait_thread_done, 60000) != WAIT_OBJECT_0) wait_thread = "no call";
    WaitForThreadpoolWaitCallbacks(pool_wait, FALSE);
    CloseThreadpoolWait(pool_wait);
    UnregisterWaitEx(registered, INVALID_HANDLE_VALUE);
    for (HANDLE h : {signal, worker_done, wait_thread_done}) CloseHandle(h);
    return "worker " + worker + " | wait thread " + wait_thread;
  }
};

// The first pool wait of the process made by a thread in background mode: the pool's
// threads it brings about (the wait thread, and the worker the wait thread starts)
// run at normal scheduling, not at what the thread that made them had.
KVN_TEST_CHILD(pool_made_in_background) {
  if (!kvn::testing::begin_priority_rows(argc, argv)) return 2;
  pool_scheduling pool;
  std::string begin, end;
  std::thread([&] {
    begin = set_own_priority(THREAD_MODE_BACKGROUND_BEGIN);
    pool.arm();
    end = set_own_priority(THREAD_MODE_BACKGROUND_END);
  }).join();
  kvn::testing::child_say(begin + " " + end + " " + pool.fire());
  kvn::testing::child_say("done");
  return 0;
}

// The nice value the started_lowered child takes: 10, or the test's own where that is
// higher (a process may not raise its priority).
int started_lowered_nice() { return std::max(10, ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()))); }

// A program started at nice 10 in the idle I/O class (as `nice -n 10 ionice -c3`
// starts it): sets them on itself and runs the rows below in a new image of this
// binary, which reads them as its start.
KVN_TEST_CHILD(started_lowered) {
  if (::setpriority(PRIO_PROCESS, 0, started_lowered_nice()) != 0 ||
      ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)) != 0)
    return 3;
  ::setenv("KVN_TEST_CHILD", "rows_started_lowered", 1);
  ::execv("/proc/self/exe", argv);
  return 4;
}

// Each row on a fresh thread: what the program's threads, its pool's threads, a
// child and the priorities show, at a normal scheduling that is not nice 0.
KVN_TEST_CHILD(rows_started_lowered) {
  if (!kvn::testing::begin_priority_rows(argc, argv)) return 2;
  const auto row = [](const std::string& name, std::string (*body)()) {
    std::string said;
    std::thread([&] { said = body(); }).join();
    kvn::testing::child_say(name + ": " + said);
  };
  row("new thread", [] { return new_thread(); });
  row("std::thread", [] {
    std::string said;
    std::thread([&] { said = kvn::testing::own_scheduling(); }).join();
    return said;
  });
  row("pool", [] {
    pool_scheduling pool;
    pool.arm();
    return pool.fire();
  });
  row("process", [] { return scheduling_of_a_new_process(); });
  row("below normal and back", [] {
    const std::string below = set_own_priority_and_read(THREAD_PRIORITY_BELOW_NORMAL);
    return below + " | " + set_own_priority_and_read(THREAD_PRIORITY_NORMAL);
  });
  row("background and back", [] {
    const std::string begin = set_own_priority_and_read(THREAD_MODE_BACKGROUND_BEGIN);
    return begin + " | " + set_own_priority_and_read(THREAD_MODE_BACKGROUND_END);
  });
  kvn::testing::child_say("done");
  return 0;
}

// Every thread the layer makes, the pool's included, and every child start at the
// process's normal scheduling, which is what the process started with: its nice
// value and I/O class. The priorities are steps from that nice value, and normal and
// the end of background mode bring a thread back to it. Each case in a fresh process:
// the pool's threads live for the whole process.
TEST(ThreadPriorities, NormalIsWhatTheProcessStartedWith) {
  for (const char* account : {"as is", "drop"}) {
    SCOPED_TRACE(account);
    {
      SCOPED_TRACE("pool made in background mode");
      kvn::testing::priority_rows_child child("pool_made_in_background", account);
      const std::string normal = child.normal_state();
      EXPECT_EQ(child.line(), "1 0 1 0 worker " + normal + " | wait thread " + normal);
      child.expect_done();
    }
    {
      SCOPED_TRACE("started at nice 10, idle I/O class");
      // The machine made and a process started first at normal scheduling, so that
      // the child, which gets little of a busy processor and disk, only uses them.
      scheduling_of_a_new_process();
      kvn::testing::priority_rows_child child("started_lowered", account, std::chrono::seconds(300));
      const std::string normal_state = child.normal_state();
      EXPECT_EQ(normal_state,
                "nice " + std::to_string(started_lowered_nice()) + " policy 0 io " + std::to_string(IOPRIO_CLASS_IDLE));
      const std::string normal = child.normal();
      const std::vector<std::string> expected = {
          "new thread: " + normal,
          "std::thread: " + normal_state,
          "pool: worker " + normal_state + " | wait thread " + normal_state,
          "process: " + normal_state,
          "below normal and back: 1 0 " + child.lowered_by(5, IOPRIO_CLASS_IDLE, THREAD_PRIORITY_BELOW_NORMAL) +
              " | 1 0 " + normal,
          "background and back: 1 0 " + child.lowered_by(19, IOPRIO_CLASS_IDLE, THREAD_PRIORITY_IDLE) + " | 1 0 " +
              normal,
      };
      for (const std::string& want : expected) EXPECT_EQ(child.line(), want);
      child.expect_done();
    }
  }
}

}  // namespace
