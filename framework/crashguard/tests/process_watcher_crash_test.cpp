// The process watcher: its start and thread table, the resource checks with the
// dumps they ask for, the busy test and the image-options clean-up. Built without
// AddressSanitizer, whose shadow memory would count as committed memory.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/crashguard/detail/watcher_checks.h"
#include "framework/crashguard/process_watcher.h"
#include "framework/crashguard/tests/recording_module.h"
#include "framework/log/log_module.h"
#include "framework/log/tests/sink_capture.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/registry/registry.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"
#include "platform/system/system_info.h"
#include "platform/threads/thread.h"
#include "platform/ui/gui_thread_info.h"
#include "platform/ui/messages.h"
#include "platform/ui/window.h"
#include "testing/child_process.h"

namespace {

using kvn::crashguard::ProcessWatcher;
using kvn::crashguard::testing::RecordingModule;
namespace detail = kvn::crashguard::detail;

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// A watch context as the watcher thread builds it, with samplers that failed so
// that the system never counts as busy.
struct CheckFixture {
  RecordingModule module;
  std::shared_ptr<detail::ProcessWatcherController> controller =
      std::make_shared<detail::ProcessWatcherController>(module);
  detail::WatchContext context;

  CheckFixture() {
    context.owner = &module;
    context.controller = controller;
    context.processor.error = 5;
    context.processor.processors = 8;
    context.disk.error = 15;
  }
  // Runs the checks `periods` times; the period (1-based) of each report.
  std::vector<std::pair<int, std::uint32_t>> run(int periods, std::uint32_t& reported) {
    std::vector<std::pair<int, std::uint32_t>> reports;
    for (int period = 1; period <= periods; ++period) {
      const std::uint32_t bits = detail::RunResourceChecks(context, reported);
      if (bits != 0) reports.emplace_back(period, bits);
      reported |= bits;
    }
    return reports;
  }
};

// Threads that wait on an event until the holder ends. Their stacks are small,
// so that they don't add up to the committed memory the memory check looks for.
class IdleThreads {
 public:
  explicit IdleThreads(int count) : release_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    for (int i = 0; i < count; ++i)
      threads_.push_back(CreateThread(nullptr, 128 * 1024, &wait, release_, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  }
  ~IdleThreads() {
    SetEvent(release_);
    for (HANDLE t : threads_) {
      WaitForSingleObject(t, 60000);
      CloseHandle(t);
    }
    CloseHandle(release_);
  }

 private:
  static DWORD wait(LPVOID release) {
    WaitForSingleObject(static_cast<HANDLE>(release), 60000);
    return 0;
  }

  HANDLE release_;
  std::vector<HANDLE> threads_;
};

TEST(ProcessWatcher, SecondStartIsAlreadyRunningAndStopAllowsARestart) {
  RecordingModule module;
  ProcessWatcher watcher(module);
  EXPECT_FALSE(watcher.IsRunning());
  watcher.Begin(0x004, GetCurrentThreadId());
  EXPECT_TRUE(watcher.IsRunning());
  try {
    watcher.Begin(0x004, GetCurrentThreadId());
    ADD_FAILURE() << "no error";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_EQ(e.code(), 4317);
    EXPECT_STREQ(e.what(), "Already running");
  }
  watcher.Stop();
  EXPECT_FALSE(watcher.IsRunning());
  watcher.Stop();
  watcher.Begin(0x010, GetCurrentThreadId());
  EXPECT_TRUE(watcher.IsRunning());
}

// Begin returns once the thread has logged its start, also when the thread is slow to
// get there: the record falls within the caller's start (a console the caller keeps
// quiet meanwhile stays quiet of it), never at a time of the thread's own.
TEST(ProcessWatcher, BeginReturnsOnceTheThreadHasLoggedItsStart) {
  kvn::log::testing::captured_stream log;
  kvn::log::SetConsoleOutput(log.get(), 0);
  detail::SetWatcherStartDelayForTesting(300);
  RecordingModule module;
  std::string logged_by_begin;
  {
    ProcessWatcher watcher(module);
    watcher.Begin(0x004, GetCurrentThreadId());
    logged_by_begin = log.text();
  }
  detail::SetWatcherStartDelayForTesting(0);
  kvn::log::SetConsoleOutput(nullptr, 0);
  EXPECT_NE(logged_by_begin.find("Process monitoring installed."), std::string::npos) << logged_by_begin;
}

TEST(ProcessWatcher, WithoutAWindowTheGuiCheckNeverDumps) {
  kvn::log::testing::captured_stream log;
  kvn::log::SetConsoleOutput(log.get(), 0);
  detail::SetWatcherTimingForTesting({10, nullptr, nullptr});
  RecordingModule module;
  {
    ProcessWatcher watcher(module);
    watcher.Begin(0x010, GetCurrentThreadId());
    Sleep(300);
  }
  detail::SetWatcherTimingForTesting({});
  kvn::log::SetConsoleOutput(nullptr, 0);
  EXPECT_NE(log.text().find("Process monitoring installed."), std::string::npos) << log.text();
  EXPECT_TRUE(module.dumps().empty());
}

std::atomic<DWORD> g_message_tick{1000};
DWORD message_tick() { return g_message_tick.load(); }

// A main thread with a shown top-level window that pumps its messages, or stops
// pumping until it is told to end.
class GuiThread {
 public:
  explicit GuiThread(bool pump) : pump_(pump) {
    made_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    end_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    handle_ = CreateThread(nullptr, 0, &run, this, 0, &id_);
    WaitForSingleObject(made_, 60000);
  }
  ~GuiThread() {
    SetEvent(end_);
    PostThreadMessageW(id_, WM_QUIT, 0, 0);
    WaitForSingleObject(handle_, 60000);
    for (HANDLE h : {handle_, made_, end_}) CloseHandle(h);
  }
  DWORD id() const { return id_; }
  HWND window() const { return window_; }

 private:
  static LRESULT procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    return DefWindowProcW(window, message, wparam, lparam);
  }
  static DWORD run(LPVOID parameter) {
    auto* self = static_cast<GuiThread*>(parameter);
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = &procedure;
    c.hInstance = GetModuleHandleW(nullptr);
    c.lpszClassName = L"Kvn.Test.WatchedMainWindow";
    RegisterClassExW(&c);
    self->window_ = CreateWindowExW(0, c.lpszClassName, L"main", WS_VISIBLE | WS_OVERLAPPEDWINDOW, 0, 0, 640, 480,
                                    nullptr, nullptr, c.hInstance, nullptr);
    SetEvent(self->made_);
    if (!self->pump_) WaitForSingleObject(self->end_, 60000);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    DestroyWindow(self->window_);
    return 0;
  }

  bool pump_;
  HANDLE made_;
  HANDLE end_;
  HANDLE handle_ = nullptr;
  DWORD id_ = 0;
  HWND window_ = nullptr;
};

// The GUI hang and deadlock checks stand down while the process runs below normal
// priority (the idle or below-normal class: its nice value above 0, as in a suite
// started under `nice`), as they do while the system is busy. Rows that expect them
// to look need a process at normal priority or above, and expect the stand-down
// below it; a child lowered to a low class shows the stand-down in every run.
bool checks_stand_down() { return getpriority(PRIO_PROCESS, static_cast<id_t>(getpid())) > 0; }

// The nice values of the two low classes: below normal (5, or the process's own value
// when that is higher, since a process can't raise its priority) and idle (19).
std::vector<int> low_class_nice_values() {
  const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  return {std::max(own, 5), 19};
}

// Three periods of the GUI hang check on a main thread that pumps its messages or
// stopped; says whether it reported, the dumps and the log.
struct GuiHangRun {
  bool reported = false;
  std::vector<RecordingModule::Dump> dumps;
  std::string log;
};
GuiHangRun run_gui_hang_check(bool pumps) {
  GuiHangRun result;
  GuiThread main(pumps);
  EXPECT_NE(main.window(), nullptr);
  if (main.window() == nullptr) return result;
  // Once the main thread has run this it waits for input in GetMessageW.
  if (pumps) SendMessageW(main.window(), WM_NULL, 0, 0);
  kvn::log::testing::captured_stream log;
  kvn::log::SetConsoleOutput(log.get(), 0);
  CheckFixture f;
  f.controller->SetMainThreadForTesting(main.id());
  detail::GuiHangState state;
  for (int period = 0; period < 3; ++period) {
    g_message_tick += 30000;  // the watcher's period, by the clock the hang test reads
    if (!state.reported) detail::CheckGuiHang(f.context, state);  // as the watcher loop does
  }
  kvn::log::SetConsoleOutput(nullptr, 0);
  result.reported = state.reported;
  result.dumps = f.module.dumps();
  result.log = log.text();
  return result;
}

TEST(GuiHangCheck, AMainWindowThatStopsPumpingIsDumpedOnceAndOneThatPumpsNever) {
  kvn::platform::set_message_clock_for_testing(&message_tick);
  for (const bool pumps : {true, false}) {
    SCOPED_TRACE(pumps ? "pumping" : "stopped");
    const GuiHangRun run = run_gui_hang_check(pumps);
    const auto& dumps = run.dumps;
    if (pumps || checks_stand_down()) {
      EXPECT_FALSE(run.reported);
      EXPECT_TRUE(dumps.empty()) << run.log;
    } else {
      EXPECT_TRUE(run.reported);
      ASSERT_EQ(dumps.size(), 1u);
      EXPECT_EQ(narrow(dumps[0].comment), "Cause: Process watcher, suspected GUI thread hang");
      EXPECT_EQ(dumps[0].process_id, 0u);
      EXPECT_NE(run.log.find("Detected a hang in GUI thread through IsHungAppWindow+SendMessageCallback. "
                             "Attempting to dump process..."),
                std::string::npos)
          << run.log;
    }
  }
  kvn::platform::set_message_clock_for_testing(nullptr);
  // A process of a low class that stopped pumping is not dumped.
  for (const int nice : low_class_nice_values()) {
    SCOPED_TRACE(nice);
    auto child = kvn::testing::child_process::start("low_class_checks_child", {std::to_string(nice), "gui"});
    EXPECT_EQ(child.read_line(std::chrono::seconds(60)), "reported 0 dumps 0");
    EXPECT_EQ(child.wait_for(std::chrono::seconds(60)), 0);
  }
}

TEST(ProcessWatcher, ThreadRegistrationsCount) {
  RecordingModule module;
  ProcessWatcher watcher(module);
  const DWORD self = GetCurrentThreadId();
  EXPECT_EQ(watcher.WatchThread(false, 0), 0u);          // nothing to remove
  EXPECT_EQ(watcher.MarkThreadActivity(true, 7, 0), 0u);  // not watched
  EXPECT_EQ(watcher.WatchThread(true, 0), 1u);
  EXPECT_EQ(watcher.WatchThread(true, self), 2u);
  EXPECT_EQ(watcher.MarkThreadActivity(true, 7, 0), 1u);
  EXPECT_EQ(watcher.MarkThreadActivity(true, 7, self), 2u);
  EXPECT_EQ(watcher.MarkThreadActivity(false, 8, 0), 0u);
  EXPECT_EQ(watcher.MarkThreadActivity(false, 7, 0), 1u);
  EXPECT_EQ(watcher.MarkThreadActivity(false, 7, 0), 0u);
  EXPECT_TRUE(watcher.controller()->CopyWatchedThreads().at(self).related_threads.empty());
  EXPECT_EQ(watcher.WatchThread(false, 0), 1u);
  EXPECT_EQ(watcher.WatchThread(false, 0), 0u);
  EXPECT_TRUE(watcher.controller()->CopyWatchedThreads().empty());
}

TEST(ResourceChecks, MemoryIsReportedInTheEleventhPeriodOnceWithAFullDump) {
  CheckFixture f;
  constexpr std::size_t size = 0x68000000;  // 1.6 GiB, never touched
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  f.module.SetFullDumpFraction(30);
  std::uint32_t reported = 0;
  const auto reports = f.run(14, reported);
  munmap(block, size);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, 11);
  EXPECT_EQ(reports[0].second, detail::reported_memory);
  const auto dumps = f.module.dumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].writer, "external");
  EXPECT_EQ(narrow(dumps[0].comment), "Cause: Process watcher, excessive memory usage");
  EXPECT_EQ(dumps[0].process_id, 0u);
  EXPECT_EQ(dumps[0].exception_code, detail::excessive_memory_exception);
  EXPECT_EQ(dumps[0].parameters.size(), 1u);
  EXPECT_EQ(dumps[0].fraction, 1);
  EXPECT_EQ(f.module.fraction(), 30);
}

TEST(ResourceChecks, MemoryCounterStartsAgainWhenTheConditionLapses) {
  CheckFixture f;
  constexpr std::size_t size = 0x68000000;
  std::uint32_t reported = 0;
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  EXPECT_TRUE(f.run(10, reported).empty());
  munmap(block, size);
  EXPECT_TRUE(f.run(1, reported).empty());
  block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  const auto reports = f.run(11, reported);
  munmap(block, size);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, 11);
}

TEST(ResourceChecks, IdleThreadsWithFullSizeStacksAreNoExcessiveMemory) {
  // 250 threads with the C library's default stacks (8 MiB each, mapped writable):
  // together above the memory limit, but only the few pages they touched count.
  std::mutex lock;
  std::condition_variable wake;
  bool release = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 250; ++i)
    threads.emplace_back([&] {
      std::unique_lock guard(lock);
      wake.wait(guard, [&] { return release; });
    });
  CheckFixture f;
  std::uint32_t reported = 0;
  const auto reports = f.run(12, reported);
  {
    std::lock_guard guard(lock);
    release = true;
  }
  wake.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(f.module.dumps().empty());
}

TEST(ResourceChecks, ThreadsAboveTheLimitOfEightProcessorsReportUnlessIdleWorkersExplainThem) {
  const struct Case {
    const char* name;
    std::uint32_t (*idle_workers)();
    bool reports;
  } cases[] = {
      {"no idle workers", [] { return std::uint32_t{0}; }, true},
      {"100 idle workers", [] { return std::uint32_t{100}; }, false},
  };
  IdleThreads threads(345);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvn::log::testing::captured_stream log;
    kvn::log::SetConsoleOutput(log.get(), 0);
    CheckFixture f;
    f.context.count_idle_workers = c.idle_workers;
    std::uint32_t reported = 0;
    const auto reports = f.run(11, reported);
    kvn::log::SetConsoleOutput(nullptr, 0);
    const std::string text = log.text();
    EXPECT_NE(text.find("expected maximum is 340 !"), std::string::npos) << text;
    if (c.reports) {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0], std::make_pair(11, detail::reported_threads));
      const auto dumps = f.module.dumps();
      ASSERT_EQ(dumps.size(), 1u);
      EXPECT_EQ(narrow(dumps[0].comment), "Cause: Process watcher, excessive thread count");
      EXPECT_EQ(dumps[0].exception_code, detail::excessive_threads_exception);
      ASSERT_EQ(dumps[0].parameters.size(), 2u);
      EXPECT_GT(dumps[0].parameters[0], 345u);
      EXPECT_EQ(dumps[0].parameters[1], 340u);
    } else {
      EXPECT_TRUE(reports.empty());
      EXPECT_TRUE(f.module.dumps().empty());
      EXPECT_NE(text.find("expected maximum is 340, but count of thread pool idle workers is 100, not dumping!"),
                std::string::npos)
          << text;
      // The counter started again: ten more periods only warn.
      EXPECT_TRUE(f.run(10, reported).empty());
    }
  }
}

// Layer handles beyond the limit: duplicates of one event, which hold no descriptor.
class ManyHandles {
 public:
  explicit ManyHandles(int count) {
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    handles_.push_back(event);
    for (int i = 1; i < count; ++i) {
      HANDLE copy = nullptr;
      DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
      handles_.push_back(copy);
    }
  }
  ~ManyHandles() {
    for (HANDLE h : handles_) CloseHandle(h);
  }

 private:
  std::vector<HANDLE> handles_;
};

TEST(ResourceChecks, HandlesAboveTheLimitReportWithAKernelDump) {
  const struct Case {
    std::int32_t kernel_result;
    bool logged;
  } cases[] = {{6, true}, {9, false}, {0, false}};
  ManyHandles handles(31000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel_result);
    kvn::log::testing::captured_stream log;
    kvn::log::SetConsoleOutput(log.get(), 0);
    CheckFixture f;
    f.module.kernel_result = c.kernel_result;
    std::uint32_t reported = 0;
    const auto reports = f.run(12, reported);
    kvn::log::SetConsoleOutput(nullptr, 0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], std::make_pair(11, detail::reported_handles));
    const auto dumps = f.module.dumps();
    ASSERT_EQ(dumps.size(), 2u);
    EXPECT_EQ(narrow(dumps[0].comment), "Cause: Process watcher, excessive handle count");
    EXPECT_EQ(dumps[0].exception_code, detail::excessive_handles_exception);
    EXPECT_GT(dumps[0].parameters.at(0), 30000u);
    EXPECT_EQ(dumps[1].writer, "kernel");
    EXPECT_EQ(log.text().find("Kernel dump unsuccessful, error code 6") != std::string::npos, c.logged) << log.text();
  }
}

TEST(ResourceChecks, FailedExternalDumpFallsBackToInProcessAndLogsBothFailing) {
  ManyHandles handles(31000);
  kvn::log::testing::captured_stream log;
  kvn::log::SetConsoleOutput(log.get(), 0);
  CheckFixture f;
  f.module.external_result = 7;
  f.module.in_process_result = 5;
  std::uint32_t reported = 0;
  f.run(11, reported);
  kvn::log::SetConsoleOutput(nullptr, 0);
  const auto dumps = f.module.dumps();
  ASSERT_EQ(dumps.size(), 3u);
  EXPECT_EQ(dumps[0].writer, "external");
  EXPECT_EQ(dumps[1].writer, "in-process");
  EXPECT_EQ(dumps[1].exception_code, detail::excessive_handles_exception);
  EXPECT_EQ(dumps[1].fraction, 1);
  EXPECT_NE(log.text().find("Process dump unsuccessful, error code 5"), std::string::npos);
}

// A thread that waits, or spins, until told to end.
class TestThread {
 public:
  explicit TestThread(bool spin) : spin_(spin) {
    handle_ = CreateThread(nullptr, 0, &run, this, 0, &id_);
  }
  ~TestThread() {
    stop_ = true;
    SetEvent(wake_);
    WaitForSingleObject(handle_, 60000);
    CloseHandle(handle_);
    CloseHandle(wake_);
  }
  DWORD id() const { return id_; }

  // Waits (60 s at most) until the thread's processor time, as the checks read it,
  // has grown since the last call.
  bool WaitUntilItRuns() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      FILETIME created{}, exited{}, kernel{}, user{};
      if (!GetThreadTimes(handle_, &created, &exited, &kernel, &user)) return false;
      const std::uint64_t used = (static_cast<std::uint64_t>(kernel.dwHighDateTime) << 32 | kernel.dwLowDateTime) +
                                 (static_cast<std::uint64_t>(user.dwHighDateTime) << 32 | user.dwLowDateTime);
      if (used != last_used_) {
        last_used_ = used;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  static DWORD run(LPVOID parameter) {
    auto* self = static_cast<TestThread*>(parameter);
    while (!self->stop_) {
      if (!self->spin_) WaitForSingleObject(self->wake_, 60000);
    }
    return 0;
  }

  const bool spin_;
  HANDLE wake_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> stop_{false};
  DWORD id_ = 0;
  HANDLE handle_ = nullptr;
  std::uint64_t last_used_ = 0;
};

// Lowered to nice value argv[1] (a low class), runs the GUI hang check on a main
// thread that stopped pumping (argv[2] "gui") or nine periods of the checks with a
// stalled watched thread ("deadlock"); says what they reported.
KVN_TEST_CHILD(low_class_checks_child) {
  const int nice = std::stoi(argv[1]);
  if (setpriority(PRIO_PROCESS, 0, nice) != 0 || getpriority(PRIO_PROCESS, static_cast<id_t>(getpid())) != nice)
    return 1;
  if (std::string(argv[2]) == "gui") {
    kvn::platform::set_message_clock_for_testing(&message_tick);
    const GuiHangRun run = run_gui_hang_check(false);
    kvn::platform::set_message_clock_for_testing(nullptr);
    kvn::testing::child_say("reported " + std::to_string(run.reported) + " dumps " + std::to_string(run.dumps.size()));
    return 0;
  }
  CheckFixture f;
  TestThread stalled(false);
  f.controller->RegisterThread(true, stalled.id());
  std::uint32_t reported = 0;
  const auto reports = f.run(9, reported);
  const bool seen = f.controller->CopyWatchedThreads().at(stalled.id()).creation_time != detail::not_yet_seen;
  kvn::testing::child_say("reports " + std::to_string(reports.size()) + " dumps " +
                          std::to_string(f.module.dumps().size()) + " seen " + std::to_string(seen));
  return 0;
}

TEST(DeadlockCheck, StalledWatchedThreadIsSuspectedInTheSeventhCheck) {
  // Not in a process of a low class: the check doesn't even look at the thread.
  for (const int nice : low_class_nice_values()) {
    SCOPED_TRACE(nice);
    auto child = kvn::testing::child_process::start("low_class_checks_child", {std::to_string(nice), "deadlock"});
    EXPECT_EQ(child.read_line(std::chrono::seconds(60)), "reports 0 dumps 0 seen 0");
    EXPECT_EQ(child.wait_for(std::chrono::seconds(60)), 0);
  }
  kvn::log::testing::captured_stream log;
  kvn::log::SetConsoleOutput(log.get(), 0);
  CheckFixture f;
  TestThread stalled(false);
  f.controller->RegisterThread(true, stalled.id());
  std::uint32_t reported = 0;
  const auto reports = f.run(9, reported);
  kvn::log::SetConsoleOutput(nullptr, 0);
  if (checks_stand_down()) {
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(f.module.dumps().empty());
    EXPECT_EQ(f.controller->CopyWatchedThreads().at(stalled.id()).creation_time, detail::not_yet_seen);
    return;
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], std::make_pair(7, detail::reported_deadlock));
  const auto dumps = f.module.dumps();
  ASSERT_EQ(dumps.size(), 2u);
  EXPECT_EQ(narrow(dumps[0].comment), "Cause: Process watcher, deadlock suspected");
  EXPECT_EQ(dumps[0].exception_code, detail::deadlock_exception);
  ASSERT_EQ(dumps[0].parameters.size(), 4u);
  EXPECT_EQ(dumps[0].parameters[0], stalled.id());
  EXPECT_EQ(dumps[1].writer, "kernel");
  EXPECT_NE(log.text().find("Kernel dump unsuccessful, error code 6"), std::string::npos);
}

TEST(DeadlockCheck, NoSuspicionWhileARelatedThreadRunsOrTheSystemIsBusy) {
  {
    CheckFixture f;
    TestThread stalled(false);
    TestThread running(true);
    f.controller->RegisterThread(true, stalled.id());
    f.controller->RegisterRelatedThread(true, static_cast<std::int32_t>(running.id()), stalled.id());
    for (int period = 0; period < 10; ++period) {
      EXPECT_FALSE(detail::CheckDeadlock(f.context));
      // The related thread runs in every period: the next check comes once its
      // processor time has grown (on a busy machine that may take a while).
      ASSERT_TRUE(running.WaitUntilItRuns());
    }
    // Below normal priority the check stands down before it reads any thread.
    const auto table = f.controller->CopyWatchedThreads();
    const auto& related = table.at(stalled.id()).related_threads.at(static_cast<std::int32_t>(running.id()));
    if (checks_stand_down())
      EXPECT_EQ(related.creation_time, detail::not_yet_seen);
    else
      EXPECT_NE(related.creation_time, detail::not_yet_seen);
  }
  {
    // Processor samples missing: busy, so the check is skipped.
    CheckFixture f;
    f.context.processor.error = 0;
    TestThread stalled(false);
    f.controller->RegisterThread(true, stalled.id());
    for (int period = 0; period < 10; ++period) EXPECT_FALSE(detail::CheckDeadlock(f.context));
    EXPECT_EQ(f.controller->CopyWatchedThreads().at(stalled.id()).creation_time, detail::not_yet_seen);
  }
}

TEST(DeadlockCheck, EndedThreadsLeaveTheTable) {
  CheckFixture f;
  DWORD ended = 0;
  const HANDLE short_lived = CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, &ended);
  WaitForSingleObject(short_lived, 60000);
  CloseHandle(short_lived);
  TestThread stalled(false);
  f.controller->RegisterThread(true, ended);
  f.controller->RegisterThread(true, stalled.id());
  f.controller->RegisterRelatedThread(true, static_cast<std::int32_t>(ended), stalled.id());
  EXPECT_FALSE(detail::CheckDeadlock(f.context));
  const auto table = f.controller->CopyWatchedThreads();
  if (checks_stand_down()) {
    // Below normal priority the check stands down before it reads any thread.
    EXPECT_EQ(table.at(stalled.id()).creation_time, detail::not_yet_seen);
    return;
  }
  EXPECT_EQ(table.count(ended), 0u);
  EXPECT_TRUE(table.at(stalled.id()).related_threads.empty());
}

TEST(SystemBusy, ProcessorIdleShareAndDiskBusyShare) {
  const struct Case {
    const char* name;
    std::uint32_t processor_error;
    std::uint32_t first_tick;
    std::uint64_t idle, kernel, user;  // deltas; kernel includes idle
    std::uint32_t disk_error;
    std::uint64_t query, disk_idle;    // deltas
    bool busy;
  } cases[] = {
      {"one processor sample", 0, 0, 500, 600, 100, 15, 0, 0, true},
      {"processor 95% used", 0, 1, 50, 600, 400, 15, 0, 0, true},
      {"processor half idle", 0, 1, 500, 700, 300, 15, 0, 0, false},
      {"processor sampler failed", 5, 0, 0, 0, 0, 15, 0, 0, false},
      {"disk 90% busy", 5, 0, 0, 0, 0, 0, 1000, 100, true},
      {"disk 50% busy", 5, 0, 0, 0, 0, 0, 1000, 500, false},
      {"disk without time", 5, 0, 0, 0, 0, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    detail::ProcessorSampler processor;
    processor.error = c.processor_error;
    processor.previous = {c.first_tick, 1000, 2000, 3000, 0, 0};
    processor.current = {600, 1000 + c.idle, 2000 + c.kernel, 3000 + c.user, 0, 0};
    detail::DiskSampler disk;
    disk.error = c.disk_error;
    disk.previous = {1, 0, 0, 5000, 2000};
    disk.current = {600, 0, 0, 5000 + c.query, 2000 + c.disk_idle};
    EXPECT_EQ(detail::IsSystemBusy(processor, disk), c.busy) << c.name;
  }
}

std::uint64_t fixed_now = 0;

TEST(ImageOptions, StackTraceDatabaseSwitchedOffAfterFortyEightHours) {
  const std::wstring key_path =
      L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\watched.exe";
  constexpr std::uint64_t hour = 36000000000ULL;
  const struct Case {
    std::uint64_t age_hours;
    DWORD flag_after;
    bool database_kept;
  } cases[] = {{47, 0x1002, true}, {49, 0x0002, false}};
  for (const Case& c : cases) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const std::uint64_t set_at = 133000000000000000ULL;
    const DWORD flag = 0x1002;
    const DWORD database = 50;
    RegSetValueExW(key, L"CrashGuardUms", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&set_at), sizeof set_at);
    RegSetValueExW(key, L"GlobalFlag", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flag), sizeof flag);
    RegSetValueExW(key, L"StackTraceDatabaseSizeInMB", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&database),
                   sizeof database);
    fixed_now = set_at + c.age_hours * hour;
    detail::SetWatcherTimingForTesting({0, nullptr, [] { return fixed_now; }});
    detail::CleanUpImageOptions(key_path);
    detail::SetWatcherTimingForTesting({});
    DWORD value = 0;
    DWORD size = sizeof value;
    ASSERT_EQ(RegQueryValueExW(key, L"GlobalFlag", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, c.flag_after) << c.age_hours;
    size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(key, L"StackTraceDatabaseSizeInMB", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                               &size) == ERROR_SUCCESS,
              c.database_kept);
    std::uint64_t kept = 0;
    size = sizeof kept;
    EXPECT_EQ(RegQueryValueExW(key, L"CrashGuardUms", nullptr, nullptr, reinterpret_cast<BYTE*>(&kept), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
}

KVN_TEST_CHILD(connected_child) {
  kvn::testing::child_say("ready");
  kvn::testing::child_hear();
  return 0;
}

TEST(ConnectedProcesses, InsideTheHostServiceChildrenAreDumpedToo) {
  auto child = kvn::testing::child_process::start("connected_child");
  ASSERT_EQ(child.read_line(), "ready");
  CheckFixture f;
  detail::DumpConnectedProcesses(f.context);
  EXPECT_TRUE(f.module.dumps().empty());
  f.controller->SetInsideHostServiceForTesting(true);
  detail::DumpConnectedProcesses(f.context);
  const auto dumps = f.module.dumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].process_id, static_cast<DWORD>(child.pid()));
  EXPECT_EQ(narrow(dumps[0].comment), "Cause: Process watcher, connected to previous dump");
  child.write_line("go");
  EXPECT_EQ(child.wait(), 0);
}

// The watcher running in a child that breaks one limit; the child prints every
// dump request.
KVN_TEST_CHILD(watched_child) {
  const std::string mode = argv[1];
  detail::SetWatcherTimingForTesting({10, nullptr, nullptr});
  void* block = nullptr;
  std::unique_ptr<IdleThreads> threads;
  std::unique_ptr<ManyHandles> handles;
  if (mode == "memory")
    block = mmap(nullptr, 0x68000000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mode == "threads") {
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    threads = std::make_unique<IdleThreads>(static_cast<int>(detail::ThreadLimit(info.dwNumberOfProcessors)) + 60);
  }
  if (mode == "handles") handles = std::make_unique<ManyHandles>(31000);
  RecordingModule module;
  {
    ProcessWatcher watcher(module);
    watcher.Begin(0x004, GetCurrentThreadId());
    for (int waited = 0; waited < 3000 && module.dumps().empty(); ++waited) Sleep(10);
    Sleep(300);  // a report is made once: no second one may follow
  }
  for (const auto& dump : module.dumps()) kvn::testing::child_say(dump.writer + " " + narrow(dump.comment));
  kvn::testing::child_say("end");
  if (block != nullptr) munmap(block, 0x68000000);
  return 0;
}

TEST(ProcessWatcher, ChildBreakingALimitIsDumpedOnce) {
  const struct Case {
    const char* mode;
    std::vector<std::string> lines;
  } cases[] = {
      {"memory", {"external Cause: Process watcher, excessive memory usage"}},
      {"threads", {"external Cause: Process watcher, excessive thread count"}},
      {"handles", {"external Cause: Process watcher, excessive handle count", "kernel "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto child = kvn::testing::child_process::start("watched_child", {c.mode});
    std::vector<std::string> lines;
    for (;;) {
      const auto line = child.read_line(std::chrono::seconds(60));
      ASSERT_TRUE(line.has_value());
      if (*line == "end") break;
      lines.push_back(*line);
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(child.wait(), 0);
  }
}

}  // namespace
