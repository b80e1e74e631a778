// Hardware faults and unhandled exceptions, each in a child process.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/exceptions/exception.h"
#include "platform/exceptions/guarded.h"
#include "platform/security/thread_file_identity.h"
#include "platform/threads/thread.h"
#include "platform/sync/wait.h"
#include "testing/child_process.h"

namespace {

using kvn::testing::child_process;
using kvn::testing::child_say;

// Writes one line from inside a handler (no stdio buffers involved).
void say_raw(const char* text) {
  // Text and newline are joined first so that one write call carries the whole line.
  std::string line = std::string(text) + "\n";
  [[maybe_unused]] ssize_t n = write(STDOUT_FILENO, line.data(), line.size());
}

// Faults written in assembly so that no sanitizer check runs first.
void write_through(void* address) { asm volatile("movl $7, (%0)" : : "r"(address) : "memory"); }
int read_through(const void* address) {
  int value;
  // The volatile asm keeps the load even where its result goes unused, and a bad address faults at
  // exactly this instruction.
  asm volatile("movl (%1), %0" : "=r"(value) : "r"(address) : "memory");
  return value;
}
void illegal_instruction() { asm volatile("ud2"); }
int divide(int a, int b) {
  int quotient;
  // cltd sign-extends eax into edx to form the 64-bit dividend, and idivl leaves the quotient in
  // eax and the remainder in edx. Naming rdx as clobbered also keeps b out of edx, which cltd
  // overwrites before the division reads it. A zero b faults at the idivl.
  asm volatile("cltd\n\tidivl %2" : "=a"(quotient) : "a"(a), "r"(b) : "rdx");
  return quotient;
}
// The pointer variable is volatile, so the compiler must load it on each call and cannot build on
// its being null.
void* null_pointer() {
  static void* volatile p = nullptr;
  return p;
}

// Reads until read_line gives nothing, so a test compares the child's complete output and also
// notices a line that should not have come.
std::vector<std::string> read_all(child_process& child) {
  std::vector<std::string> lines;
  while (auto line = child.read_line()) lines.push_back(*line);
  return lines;
}

// For an access violation the first parameter is 0 for a read and 1 for a write, and the second is
// the address: "vectored C0000005 1 0" is a write to address 0. The answer passes the exception
// on, so the top-level filter still gets its turn.
LONG report_vectored(EXCEPTION_POINTERS* p) {
  char text[128];
  std::snprintf(text, sizeof text, "vectored %08X %lu %lu", p->ExceptionRecord->ExceptionCode,
                static_cast<unsigned long>(p->ExceptionRecord->ExceptionInformation[0]),
                static_cast<unsigned long>(p->ExceptionRecord->ExceptionInformation[1]));
  say_raw(text);
  return EXCEPTION_CONTINUE_SEARCH;
}
LONG report_top_level(EXCEPTION_POINTERS* p) {
  char text[64];
  std::snprintf(text, sizeof text, "top-level %08X", p->ExceptionRecord->ExceptionCode);
  say_raw(text);
  // Declining here leaves the exception unhandled, so the process ends with the status of its
  // code.
  return EXCEPTION_CONTINUE_SEARCH;
}

KVN_TEST_CHILD(null_write) {
  AddVectoredExceptionHandler(1, report_vectored);
  SetUnhandledExceptionFilter(report_top_level);
  child_say("ready");
  write_through(null_pointer());
  // Reached only if the write were let through; the parent's expected list has no such line.
  child_say("survived");
  return 0;
}

TEST(FaultTest, NullWriteReachesVectoredHandlerThenTopLevelFilterOnceAndEndsTheProcess) {
  auto child = child_process::start("null_write");
  const auto lines = read_all(child);
  // Comparing the whole list checks the order and also that neither handler was called a second
  // time for the same fault.
  EXPECT_EQ(lines, (std::vector<std::string>{"ready", "vectored C0000005 1 0", "top-level C0000005"}));
  // A Linux exit status keeps only 8 bits of the value, too few for a 32-bit exception code, so
  // the expected status goes through exit_status_for_exception.
  EXPECT_EQ(child.wait(), kvn::platform::exit_status_for_exception(EXCEPTION_ACCESS_VIOLATION));
}

LONG continue_dump_requests(EXCEPTION_POINTERS* p) {
  // Both the code and the exact parameter count must match; any other exception is passed on and
  // would end the child.
  if (p->ExceptionRecord->ExceptionCode != 0xCEDE0303 || p->ExceptionRecord->NumberParameters != 4)
    return EXCEPTION_CONTINUE_SEARCH;
  say_raw("handled");
  return EXCEPTION_CONTINUE_EXECUTION;
}

KVN_TEST_CHILD(raise_continued) {
  AddVectoredExceptionHandler(0, continue_dump_requests);
  const ULONG_PTR args[4] = {1, 2, 3, 4};
  // Taken before the raise, to show that RaiseException comes back on the thread that called it.
  const auto thread = std::this_thread::get_id();
  RaiseException(0xCEDE0303, 0, 4, args);
  child_say(std::this_thread::get_id() == thread ? "returned on the same thread" : "returned elsewhere");
  return 0;
}

TEST(FaultTest, ContinuedRaiseReturnsAndTheProgramGoesOn) {
  auto child = child_process::start("raise_continued");
  EXPECT_EQ(read_all(child), (std::vector<std::string>{"handled", "returned on the same thread"}));
  EXPECT_EQ(child.wait(), 0);
}

// No handler is installed, so the raise must end the process; if it returned, status 0 would fail
// the parent's comparison.
KVN_TEST_CHILD(unhandled_raise) {
  RaiseException(0xE0000042, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  return 0;
}

// Answering "continue" to a noncontinuable raise is an error of its own and raises
// EXCEPTION_NONCONTINUABLE_EXCEPTION. The handler matches only the first code, so that second
// exception is passed on and its code decides the exit status.
KVN_TEST_CHILD(unhandled_continued_noncontinuable) {
  AddVectoredExceptionHandler(0, [](EXCEPTION_POINTERS* p) {
    return p->ExceptionRecord->ExceptionCode == 0xE0000042 ? EXCEPTION_CONTINUE_EXECUTION : EXCEPTION_CONTINUE_SEARCH;
  });
  RaiseException(0xE0000042, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  return 0;
}

KVN_TEST_CHILD(uncaught_cpp_exception) {
  AddVectoredExceptionHandler(1, report_vectored);
  SetUnhandledExceptionFilter(report_top_level);
  throw std::runtime_error("nobody catches this");
}

TEST(FaultTest, UncaughtCppExceptionReachesTheHandlersAndEndsTheProcess) {
  auto child = child_process::start("uncaught_cpp_exception");
  const auto lines = read_all(child);
  // Must stop the test on a wrong count, because the next lines index the list.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  // The prefix ends before the second parameter, whose value is left open; its trailing space
  // makes sure that the first parameter ends there too.
  EXPECT_TRUE(lines[0].starts_with("vectored E06D7363 429065504 ")) << lines[0];
  EXPECT_EQ(lines[1], "top-level E06D7363");
  EXPECT_EQ(child.wait(), kvn::platform::exit_status_for_exception(EXCEPTION_CPP_THROW));
}

KVN_TEST_CHILD(aborts) {
  // Installed so that its silence can be checked: the parent expects no "vectored" line for an
  // abort.
  AddVectoredExceptionHandler(1, report_vectored);
  SetUnhandledExceptionFilter(report_top_level);
  std::abort();
}

TEST(FaultTest, AbortReachesOnlyTheTopLevelFilterThenEndsBySignal) {
  auto child = child_process::start("aborts");
  const auto lines = read_all(child);
  EXPECT_EQ(lines, std::vector<std::string>{"top-level 40000015"});
  // A death by signal is reported as 128 plus the signal number, here 128 + 6 = 134, and not as
  // the status of an exception code.
  EXPECT_EQ(child.wait(), 128 + SIGABRT);
}

TEST(FaultTest, UnhandledExceptionEndsTheProcessWithItsCode) {
  struct Case {
    const char* child;
    DWORD code;
  };
  for (const Case& c : {Case{"unhandled_raise", 0xE0000042}, Case{"unhandled_continued_noncontinuable",
                                                                 EXCEPTION_NONCONTINUABLE_EXCEPTION}}) {
    auto child = child_process::start(c.child);
    EXPECT_EQ(child.wait(), kvn::platform::exit_status_for_exception(c.code)) << c.child;
  }
}

// Runs one fault inside a region and reports what the handler saw.
void guarded_case(const char* name, void (*fault)()) {
  // These starting values show which callbacks ran. A fault that is taken overwrites all three,
  // while a body that completes leaves them, as in the expected line "none completed 00000000 99
  // 99".
  DWORD code = 0;
  ULONG_PTR kind = 99;
  ULONG_PTR address = 99;
  const bool completed = kvn::platform::guarded(
      fault,
      [&](EXCEPTION_POINTERS* p) {
        // The parameters are copied in the filter because the handler below is given only the
        // code.
        kind = p->ExceptionRecord->ExceptionInformation[0];
        address = p->ExceptionRecord->ExceptionInformation[1];
        return EXCEPTION_EXECUTE_HANDLER;
      },
      [&](DWORD c) { code = c; });
  char text[128];
  std::snprintf(text, sizeof text, "%s %s %08X %lu %lu", name, completed ? "completed" : "handled", code,
                static_cast<unsigned long>(kind), static_cast<unsigned long>(address));
  child_say(text);
}

// Valid memory for the write that must not fault, and the place to which the fault handlers
// further down redirect a null write.
int g_target = 0;
int g_depth_sink = 0;

// Recurses until the stack runs out (the limit is never reached in practice).
__attribute__((noinline)) int recurse(int depth) {
  // The volatile array makes each call use at least 512 bytes of stack. Reaching depth 2^30 would
  // take 2^39 bytes, or 512 GiB, so the stack ends long before the recursion does.
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == 1 << 30) return 0;
  // Adding after the call keeps it from being a tail call, which could be turned into a loop that
  // uses no further stack.
  return recurse(depth + 1) + frame[0];
}

KVN_TEST_CHILD(guarded_faults) {
  guarded_case("read", [] { g_depth_sink = read_through(null_pointer()); });
  guarded_case("write", [] { write_through(reinterpret_cast<void*>(16)); });
  guarded_case("illegal", [] { illegal_instruction(); });
  // The divisor is the null pointer converted to an integer, so it is zero without the compiler
  // being able to see that.
  guarded_case("divide", [] { g_depth_sink = divide(1, static_cast<int>(reinterpret_cast<std::uintptr_t>(null_pointer()))); });
  // Repeats a null write after four handled faults, to show that taking a fault leaves the process
  // able to take the next one.
  guarded_case("again", [] { write_through(null_pointer()); });
  guarded_case("none", [] { write_through(&g_target); });
  // With the thread's stack used up, the fault can only be handled on another stack. The address
  // it reports varies, so the parent compares this line up to the "1 " only.
  guarded_case("overflow", [] { g_depth_sink = recurse(0); });
  // A std::thread is not made through CreateThread, so this shows that regions also work on a
  // thread the layer did not start.
  std::thread other([] { guarded_case("thread", [] { write_through(null_pointer()); }); });
  other.join();
  // A thread of the layer has its alternate stack from the start: its overflow is handled too.
  HANDLE layer_thread = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        guarded_case("layer thread", [] { g_depth_sink = recurse(0); });
        return 0;
      },
      nullptr, 0, nullptr);
  // Waiting here keeps the thread's line ahead of the probe lines, as the parent's list expects.
  WaitForSingleObject(layer_thread, INFINITE);
  CloseHandle(layer_thread);
  // The fault comes before the probe's "return true", so the answer must be false; the second
  // probe shows that a true result is passed through.
  child_say(kvn::platform::run_guarded_probe([] {
              illegal_instruction();
              return true;
            })
                ? "probe true"
                : "probe false");
  child_say(kvn::platform::run_guarded_probe([] { return true; }) ? "probe true" : "probe false");
  return 0;
}

TEST(FaultTest, GuardedRegionsTakeHardwareFaultsWithTheirCodes) {
  auto child = child_process::start("guarded_faults");
  const auto lines = read_all(child);
  const std::vector<std::string> expected = {
      "read handled C0000005 0 0",
      "write handled C0000005 1 16",
      "illegal handled C000001D 0 0",
      "divide handled C0000094 0 0",
      "again handled C0000005 1 0",
      "none completed 00000000 99 99",
      "overflow handled C00000FD 1 " ,
      "thread handled C0000005 1 0",
      "layer thread handled C00000FD 1 ",
      "probe false",
      "probe true",
  };
  ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i].starts_with("overflow") || expected[i].starts_with("layer thread")) {
      EXPECT_TRUE(lines[i].starts_with(expected[i])) << lines[i];
    } else {
      EXPECT_EQ(lines[i], expected[i]);
    }
  }
  EXPECT_EQ(child.wait(), 0);
}

// The calling thread's file-system uid and effective capability set.
std::string thread_identity() {
  // Version 3 of the capability interface splits the 64-bit sets over two 32-bit entries, hence
  // data[2] and the high half, data[1], being printed first. A pid of 0 means the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return "unreadable";
  char text[64];
  // setfsuid returns the previous id whether or not it succeeds, and -1 is not a valid id, so this
  // call reads the value without changing it.
  std::snprintf(text, sizeof text, "fsuid %d effective %08x%08x", ::setfsuid(static_cast<uid_t>(-1)),
                data[1].effective, data[0].effective);
  return text;
}

// A fault inside an identity scope (the owner's, 65534), taken by a region outside it,
// entered with the thread's own identity or inside a root caller's: whether the region's
// handler finds the identity the region was entered with, and the thread its own after.
std::string fault_leaves_identity_scope(bool inside_root_caller) {
  using kvn::platform::file_identity;
  using kvn::platform::thread_file_identity;
  const std::string own = thread_identity();
  const char* row = inside_root_caller ? "inside: " : "outside: ";
  std::string said;
  {
    // Optional so that one code path serves both rows. When set, the scope lasts beyond the
    // guarded call and ends with this block, before the thread's own identity is compared.
    std::optional<thread_file_identity> root_caller;
    if (inside_root_caller) root_caller.emplace(file_identity{0, 0, {}});
    const std::string entered = thread_identity();
    std::string faulted_as;
    std::string in_handler;
    kvn::platform::guarded(
        [&] {
          thread_file_identity as_other(file_identity{65534, 65534, {}});
          // Read before the fault to prove that the scope took effect. If it still equals the
          // entered identity, the row says so, since a matching handler identity would then prove
          // nothing.
          faulted_as = thread_identity();
          write_through(nullptr);
        },
        kvn::platform::execute_handler_filter, [&](DWORD) { in_handler = thread_identity(); });
    said = row + (faulted_as == entered   ? std::string("the scope was not taken")
                  : in_handler == entered ? std::string("as entered")
                                          : in_handler + ", entered " + entered);
  }
  // The scopes given back at the fault are not given back a second time.
  return said + (thread_identity() == own ? "; after: own" : "; after: " + thread_identity() + ", own " + own);
}

// Each row on a thread of its own: the identity is the thread's.
KVN_TEST_CHILD(fault_leaves_identity_scopes) {
  for (const bool inside_root_caller : {false, true}) {
    std::string said;
    // Joined at once, so that said is complete before it is printed and the rows come out in a
    // fixed order.
    std::thread([&] { said = fault_leaves_identity_scope(inside_root_caller); }).join();
    child_say(said);
  }
  return 0;
}

TEST(FaultTest, AFaultTakenByARegionGivesBackTheIdentityScopesInsideIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another account's identity needs root";
  auto child = child_process::start("fault_leaves_identity_scopes");
  EXPECT_EQ(read_all(child),
            (std::vector<std::string>{"outside: as entered; after: own", "inside: as entered; after: own"}));
  EXPECT_EQ(child.wait(), 0);
}

LONG redirect_write(EXCEPTION_POINTERS* p) {
  if (p->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
  // The faulting instruction writes through a register: point it at valid memory and retry.
  p->ContextRecord->Rax = reinterpret_cast<DWORD64>(&g_target);
  return EXCEPTION_CONTINUE_EXECUTION;
}

struct set_on_destruction {
  bool* flag;
  ~set_on_destruction() { *flag = true; }
};

// A handler of a fault that opens a region of its own: a raise inside it unwinds
// normally (destructors run), then the fault is continued.
LONG handle_with_inner_region(EXCEPTION_POINTERS* p) {
  // Other codes are passed on, which matters for the raise made below too: if it is offered to
  // this handler, it goes on to the inner region instead of starting another round.
  if (p->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
  bool destroyed = false;
  DWORD code = 0;
  kvn::platform::guarded(
      [&] {
        // Set only if the raise unwinds the body by running destructors; a plain jump out of the
        // region would leave the flag false and give the "broken" line.
        set_on_destruction guard{&destroyed};
        RaiseException(0xE0000077, 0, 0, nullptr);
      },
      kvn::platform::execute_handler_filter, [&](DWORD c) { code = c; });
  say_raw(destroyed && code == 0xE0000077 ? "inner region unwound" : "inner region broken");
  p->ContextRecord->Rax = reinterpret_cast<DWORD64>(&g_target);
  return EXCEPTION_CONTINUE_EXECUTION;
}

KVN_TEST_CHILD(region_inside_handler) {
  AddVectoredExceptionHandler(1, handle_with_inner_region);
  // Uses rax by name because the handler repairs that register. The xor is already done when the
  // store faults, so only the store is repeated and the new rax survives. The "memory" clobber
  // makes the next line read g_target afresh.
  asm volatile("xorl %%eax, %%eax\n\tmovl $9, (%%rax)" : : : "rax", "memory");
  child_say("target " + std::to_string(g_target));
  return 0;
}

TEST(FaultTest, RegionOpenedInsideAFaultHandlerUnwindsNormally) {
  auto child = child_process::start("region_inside_handler");
  EXPECT_EQ(read_all(child), (std::vector<std::string>{"inner region unwound", "target 9"}));
  EXPECT_EQ(child.wait(), 0);
}

KVN_TEST_CHILD(continue_with_context) {
  AddVectoredExceptionHandler(1, redirect_write);
  // Only the second instruction faults. It runs again after redirect_write has replaced rax, and
  // puts 7 into g_target.
  asm volatile("xorl %%eax, %%eax\n\tmovl $7, (%%rax)" : : : "rax", "memory");
  child_say("target " + std::to_string(g_target));
  return 0;
}

TEST(FaultTest, ContinuedFaultResumesWithTheChangedContext) {
  auto child = child_process::start("continue_with_context");
  EXPECT_EQ(read_all(child), std::vector<std::string>{"target 7"});
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
