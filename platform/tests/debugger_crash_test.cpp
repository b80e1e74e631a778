// The debugger functions against child processes: the exceptions a debuggee
// reports, the hold while an event is reported, a dump written by the debugger,
// detaching, and a debugger that ends while it holds the debuggee.
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/base/errors.h"
#include "platform/base/path_mapper.h"
#include "platform/dbghelp/dbghelp.h"
#include "platform/debug/debug.h"
#include "platform/exceptions/exception.h"
#include "platform/exceptions/guarded.h"
#include "platform/files/files.h"
#include "platform/processes/waitable_process.h"
#include "platform/threads/thread.h"
#include "testing/child_process.h"
#include "testing/minidump_reader.h"
#include "testing/proc_status.h"

using kvn::testing::tracer_of;

namespace {

using kvn::testing::child_hear;
using kvn::testing::child_process;
using kvn::testing::child_say;

constexpr DWORD request_code = 0xCEDE0001;
// Counted inside the debuggee, which is a process of its own, so a test learns the number from the
// "raised N" reply. It is never reset: raises that reach the handler give 1, then 2.
std::atomic<int> g_requests_seen{0};

// Returning EXCEPTION_CONTINUE_SEARCH lets the search go on to the guarded call that takes the
// exception; the handler just leaves a trace that the program itself saw it.
LONG count_requests(EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode == request_code) ++g_requests_seen;
  return EXCEPTION_CONTINUE_SEARCH;
}

// The sanitizer is kept out so that the store really faults instead of being reported by its
// check, and volatile keeps the compiler from dropping it.
__attribute__((no_sanitize("undefined"), noinline)) void write_through_null() {
  volatile char* target = nullptr;
  *target = 1;
}

std::vector<pid_t> threads_of(pid_t pid) {
  std::vector<pid_t> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    ids.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  return ids;
}

// The threads of the process that some thread still traces.
std::vector<pid_t> traced_threads(pid_t pid) {
  // A thread id is pushed when its status names a tracer other than 0. "TracerPid:" is 10
  // characters long, so substr(10) leaves the tab and the number, and stoi skips the tab.
  std::vector<pid_t> traced;
  for (pid_t tid : threads_of(pid)) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("TracerPid:", 0) == 0 && std::stoi(line.substr(10)) != 0) traced.push_back(tid);
  }
  return traced;
}

// Every thread of the process is in a tracing stop.
bool all_threads_held(pid_t pid) {
  // Without this flag a process whose thread list came back empty would count as held.
  bool any = false;
  for (pid_t tid : threads_of(pid)) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The thread's name stands in parentheses and may itself hold spaces or ')', so the last ')'
    // is the one to look for. In "12 (a) b) t 1" the state letter is two characters after it.
    const auto close = text.rfind(')');
    // A thread that ended between the listing and this read leaves no text; that counts as not
    // held.
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    // Lower-case 't' is a tracing stop; upper-case 'T' would be an ordinary stop by a signal.
    if (text[close + 2] != 't') return false;
    any = true;
  }
  return any;
}

// A debuggee: raises dump requests, crashes or reports its tracer on command.
KVN_TEST_CHILD(debuggee_child) {
  AddVectoredExceptionHandler(0, &count_requests);
  // A second thread, so that holding the process means holding more than the reporter.
  std::thread idle([] {
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  idle.detach();
  // Said after the handler is registered and the second thread exists, so a test that waits for
  // this line attaches to a process that has both.
  child_say("ready");
  while (const auto command = child_hear()) {
    if (*command == "raise") {
      const ULONG_PTR parameters[2] = {7, 9};
      // If the debugger continues the exception as handled, RaiseException simply returns and the
      // count stays. Otherwise count_requests runs first and the filter then takes the exception,
      // so the child survives and can answer either way.
      kvn::platform::guarded([&] { RaiseException(request_code, 0, 2, parameters); },
                             kvn::platform::execute_handler_filter);
      child_say("raised " + std::to_string(g_requests_seen.load()));
    } else if (*command == "null") {
      write_through_null();
    } else if (*command == "exit") {
      return 0;
    }
  }
  return 0;
}

// Seizes a throw-away child once: false (with the reason) when the host forbids ptrace.
bool ptrace_allowed(std::string& reason) {
  auto probe = child_process::start("debuggee_child");
  if (!probe.read_line(std::chrono::seconds(30))) {
    reason = "the probe child did not start";
    return false;
  }
  // PTRACE_SEIZE attaches without stopping the child, but PTRACE_DETACH needs a stopped one. Hence
  // the interrupt and the wait for its stop before the detach.
  if (ptrace(PTRACE_SEIZE, probe.pid(), nullptr, nullptr) != 0) {
    reason = std::string("PTRACE_SEIZE is refused here: ") + std::strerror(errno);
    return false;
  }
  ptrace(PTRACE_INTERRUPT, probe.pid(), nullptr, nullptr);
  int status = 0;
  waitpid(probe.pid(), &status, __WALL);
  ptrace(PTRACE_DETACH, probe.pid(), nullptr, nullptr);
  return true;
}

class debugger_test : public ::testing::Test {
 protected:
  // Runs before every TEST_F of this fixture, so a host that refuses ptrace skips those tests
  // instead of failing them. The plain TEST below does without it.
  void SetUp() override {
    std::string reason;
    if (!ptrace_allowed(reason)) GTEST_SKIP() << reason;
  }

  // The next event other than thread and process creation (those are continued).
  static std::optional<DEBUG_EVENT> next_event(DWORD pid) {
    // The bound keeps a debuggee that goes on reporting thread events from holding the test
    // forever; after 64 of them the caller gets nullopt, as after a timeout.
    for (int i = 0; i < 64; ++i) {
      DEBUG_EVENT event{};
      if (!WaitForDebugEvent(&event, 30000)) return std::nullopt;
      EXPECT_EQ(event.dwProcessId, pid);
      if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT || event.dwDebugEventCode == CREATE_THREAD_DEBUG_EVENT ||
          event.dwDebugEventCode == EXIT_THREAD_DEBUG_EVENT) {
        // The debuggee stays held until its event is continued, so an event that is passed over
        // must still be answered. Thread ends are passed over as well.
        EXPECT_TRUE(ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE));
        continue;
      }
      return event;
    }
    return std::nullopt;
  }
};

std::string host_path(const wchar_t* path) {
  kvn::platform::mapped_path mapped;
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_EQ(kvn::platform::path_mapper::current().map(path, mapped), 0u);
  return mapped.host;
}

TEST_F(debugger_test, RaisedAndUnhandledExceptionsReachTheDebuggerWhichHoldsTheProcess) {
  auto child = child_process::start("debuggee_child");
  ASSERT_EQ(child.read_line(), "ready");
  const auto pid = static_cast<DWORD>(child.pid());
  ASSERT_TRUE(DebugActiveProcess(pid)) << GetLastError();
  EXPECT_EQ(tracer_of(child.pid()), static_cast<int>(GetCurrentThreadId()));  // the attaching thread
  DEBUG_EVENT created{};
  // Taken directly, since next_event would continue the creation event unseen.
  ASSERT_TRUE(WaitForDebugEvent(&created, 30000));
  EXPECT_EQ(created.dwDebugEventCode, CREATE_PROCESS_DEBUG_EVENT);
  // On Linux the first thread of a process has the process's id. The command loop runs on that
  // thread, so the exceptions below are expected from the same id.
  EXPECT_EQ(created.dwThreadId, pid);
  ASSERT_TRUE(ContinueDebugEvent(pid, created.dwThreadId, DBG_CONTINUE));

  // First chance, held; continued as handled: the program's handlers never see it.
  child.write_line("raise");
  auto event = next_event(pid);
  ASSERT_TRUE(event);
  ASSERT_EQ(event->dwDebugEventCode, EXCEPTION_DEBUG_EVENT);
  EXPECT_EQ(event->dwThreadId, pid);
  EXPECT_EQ(event->u.Exception.dwFirstChance, 1u);
  EXPECT_EQ(event->u.Exception.ExceptionRecord.ExceptionCode, request_code);
  ASSERT_EQ(event->u.Exception.ExceptionRecord.NumberParameters, 2u);
  EXPECT_EQ(event->u.Exception.ExceptionRecord.ExceptionInformation[1], 9u);
  CONTEXT context{};
  ASSERT_TRUE(kvn::platform::GetDebugEventContext(pid, event->dwThreadId, &context));
  EXPECT_EQ(context.Rip, reinterpret_cast<DWORD64>(event->u.Exception.ExceptionRecord.ExceptionAddress));
  EXPECT_TRUE(all_threads_held(child.pid()));
  // Silence is the proof here: a child that ran on would have answered "raised" by now.
  EXPECT_FALSE(child.read_line(std::chrono::milliseconds(200)));

  // The debugger dumps the held process, with the exception.
  CreateDirectoryW(L"C:\\dumps", nullptr);
  HANDLE file = CreateFileW(L"C:\\dumps\\held.mdmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  ASSERT_NE(process, nullptr);
  EXCEPTION_POINTERS pointers{&event->u.Exception.ExceptionRecord, &context};
  // The last member is FALSE because the record and the context lie in this process's memory, not
  // in the debuggee's.
  MINIDUMP_EXCEPTION_INFORMATION exception{event->dwThreadId, &pointers, FALSE};
  EXPECT_TRUE(MiniDumpWriteDump(process, pid, file, MiniDumpWithThreadInfo, &exception, nullptr, nullptr))
      << std::hex << GetLastError();
  CloseHandle(file);
  CloseHandle(process);
  const auto facts = kvn::testing::read_minidump(host_path(L"C:\\dumps\\held.mdmp"));
  ASSERT_EQ(facts.exit_code, 0) << facts.error;
  const auto exceptions = facts.with("exception");
  ASSERT_EQ(exceptions.size(), 1u);
  // rfind with position 0 tests for a prefix: the dump must name the reporting thread, here equal
  // to pid, and the raised code.
  EXPECT_EQ(exceptions[0].rfind("exception " + std::to_string(pid) + " CEDE0001 ", 0), 0u) << exceptions[0];
  EXPECT_GE(facts.with("thread").size(), 2u);
  // Writing the dump must leave the hold as it was; the process goes on with the
  // ContinueDebugEvent below, not before.
  EXPECT_TRUE(all_threads_held(child.pid()));

  ASSERT_TRUE(ContinueDebugEvent(pid, event->dwThreadId, DBG_CONTINUE));
  EXPECT_EQ(child.read_line(), "raised 0");

  // Not handled by the debugger: the program's own handlers see it.
  child.write_line("raise");
  event = next_event(pid);
  ASSERT_TRUE(event);
  ASSERT_EQ(event->dwDebugEventCode, EXCEPTION_DEBUG_EVENT);
  ASSERT_TRUE(ContinueDebugEvent(pid, event->dwThreadId, DBG_EXCEPTION_NOT_HANDLED));
  EXPECT_EQ(child.read_line(), "raised 1");

  // A crash nobody takes: second chance with the fault's address, then the end.
  child.write_line("null");
  event = next_event(pid);
  ASSERT_TRUE(event);
  ASSERT_EQ(event->dwDebugEventCode, EXCEPTION_DEBUG_EVENT);
  // next_event does not pass over exceptions, so this is the first one reported for the crash: no
  // first-chance event is expected before it.
  EXPECT_EQ(event->u.Exception.dwFirstChance, 0u);
  EXPECT_EQ(event->u.Exception.ExceptionRecord.ExceptionCode, EXCEPTION_ACCESS_VIOLATION);
  // For an access violation the second parameter is the address that was touched, 0 for the null
  // store.
  EXPECT_EQ(event->u.Exception.ExceptionRecord.ExceptionInformation[1], 0u);
  ASSERT_TRUE(ContinueDebugEvent(pid, event->dwThreadId, DBG_EXCEPTION_NOT_HANDLED));
  event = next_event(pid);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->dwDebugEventCode, EXIT_PROCESS_DEBUG_EVENT);
  EXPECT_EQ(event->u.ExitProcess.dwExitCode, 5u);
  ASSERT_TRUE(ContinueDebugEvent(pid, event->dwThreadId, DBG_CONTINUE));
  // Once the exit event is continued there is nothing left to detach from, so the call must fail.
  // The exit code 5 reported to the debugger must also be what the parent reads below.
  EXPECT_FALSE(DebugActiveProcessStop(pid));
  EXPECT_EQ(child.wait_for(std::chrono::seconds(30)), 5);
}

TEST_F(debugger_test, DetachingLetsTheProcessRunOnUnwatched) {
  auto child = child_process::start("debuggee_child");
  ASSERT_EQ(child.read_line(), "ready");
  const auto pid = static_cast<DWORD>(child.pid());
  ASSERT_TRUE(DebugActiveProcess(pid));
  EXPECT_FALSE(DebugActiveProcess(pid));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Detaching while an exception is held lets it go on as not handled.
  child.write_line("raise");
  const auto event = next_event(pid);
  ASSERT_TRUE(event);
  ASSERT_EQ(event->dwDebugEventCode, EXCEPTION_DEBUG_EVENT);
  // No ContinueDebugEvent comes first. The reply "raised 1" shows that the detach itself released
  // the exception and that the child's handler then saw it.
  ASSERT_TRUE(DebugActiveProcessStop(pid));
  EXPECT_EQ(child.read_line(), "raised 1");
  // Every thread is let go, not only the one that reported: a thread left traced would
  // keep the process from ever being seen to end.
  EXPECT_EQ(tracer_of(child.pid()), 0);
  EXPECT_GE(threads_of(child.pid()).size(), 2u);
  EXPECT_TRUE(traced_threads(child.pid()).empty());
  // With nobody attached the exception goes straight to the child's own handler, which takes the
  // count from 1 to 2.
  child.write_line("raise");
  EXPECT_EQ(child.read_line(), "raised 2");
  DEBUG_EVENT none{};
  EXPECT_FALSE(WaitForDebugEvent(&none, 50));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
  child.write_line("exit");
  EXPECT_EQ(child.wait_for(std::chrono::seconds(30)), 0);
}

TEST(Debugger, RefusesItselfMissingProcessesAndEventsItDidNotReport) {
  EXPECT_FALSE(DebugActiveProcess(GetCurrentProcessId()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Linux process ids stay at or below 4194304, so this number cannot belong to a running process.
  EXPECT_FALSE(DebugActiveProcess(0x3FFFFFF0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(ContinueDebugEvent(0x3FFFFFF0, 1, DBG_CONTINUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(DebugActiveProcessStop(0x3FFFFFF0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  DEBUG_EVENT event{};
  EXPECT_FALSE(WaitForDebugEvent(&event, 0));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
}

// A debugger in a process of its own: attaches, reports when it holds an
// exception and then waits to be killed.
KVN_TEST_CHILD(debugger_child) {
  const auto pid = static_cast<DWORD>(std::stoul(argv[1]));
  // The return codes 2 and 3 tell a failed attach from a wait that gave no event.
  if (!DebugActiveProcess(pid)) return 2;
  child_say("attached");
  for (;;) {
    DEBUG_EVENT event{};
    if (!WaitForDebugEvent(&event, 60000)) return 3;
    if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) {
      // The event is left without an answer on purpose: the debuggee stays held while this process
      // blocks in child_hear.
      child_say("holding");
      child_hear();
      return 0;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
  }
}

TEST_F(debugger_test, WhenTheDebuggerEndsTheKernelLetsTheProcessRunOn) {
  auto debuggee = child_process::start("debuggee_child");
  ASSERT_EQ(debuggee.read_line(), "ready");
  auto debugger = child_process::start("debugger_child", {std::to_string(debuggee.pid())});
  ASSERT_EQ(debugger.read_line(), "attached");
  debuggee.write_line("raise");
  ASSERT_EQ(debugger.read_line(), "holding");
  EXPECT_FALSE(debuggee.read_line(std::chrono::milliseconds(200)));
  // SIGKILL leaves the debugger no chance to detach or continue, so the release can come from the
  // kernel alone. The reply "raised 1" then shows that the exception reached the child's own
  // handler.
  debugger.kill(SIGKILL);
  debugger.wait();
  EXPECT_EQ(debuggee.read_line(), "raised 1");
  EXPECT_EQ(tracer_of(debuggee.pid()), 0);
  debuggee.write_line("exit");
  EXPECT_EQ(debuggee.wait_for(std::chrono::seconds(30)), 0);
}

}  // namespace
