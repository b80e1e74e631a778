// A crashing child process dumps itself from its top-level filter through the
// dump helper; an independent reader of the minidump format checks the file.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/path_mapper.h"
#include "platform/dbghelp/dbghelp.h"
#include "platform/exceptions/exception.h"
#include "platform/files/files.h"
#include "platform/processes/waitable_process.h"
#include "platform/threads/thread.h"
#include "testing/child_process.h"
#include "testing/minidump_reader.h"

namespace {

using kvn::testing::child_process;
using kvn::testing::child_say;

// Crashes child processes on purpose, by a write to a bad address and by endless recursion, and
// checks the dump each leaves behind. A child installs the filter, reports its thread id and then
// faults; the filter writes the dump, reports the result and lets the process die. The parent
// reads those lines in that order, waits for the exit status and only then parses the file. Both
// children write to the same path, so a dump has to be read before the next child replaces it.
constexpr const wchar_t* dump_path = L"C:\\dumps\\crash.mdmp";
// It lies in the first page, which Linux normally leaves unmapped. Being nonzero, it can be told
// from an address that was never filled in: the dump must show hex 18.
constexpr std::uintptr_t fault_address = 0x18;

// Sends the line with one write call and no stdio buffer, so the text is out before the process
// dies.
void say_raw(const std::string& text) {
  const std::string line = text + "\n";
  [[maybe_unused]] ssize_t n = write(STDOUT_FILENO, line.data(), line.size());
}

// Written in assembly so that the store stays a single real instruction; the compiler may drop or
// rewrite a plain write through an invalid pointer.
void write_through(void* address) { asm volatile("movl $7, (%0)" : : "r"(address) : "memory"); }

// The reader opens the dump by its host path, so the Windows path has to be mapped first.
std::string host_path(const wchar_t* path) {
  kvn::platform::mapped_path mapped;
  EXPECT_EQ(kvn::platform::path_mapper::current().map(path, mapped), 0u);
  return mapped.host;
}

wchar_t g_comment[] = L"Dumped by test\r\ncrash comment";

// Runs on the crashing thread, so the current thread id is the one the exception belongs to. The
// result of creating the directory is ignored, because it may exist from an earlier run.
LONG dump_filter(EXCEPTION_POINTERS* pointers) {
  CreateDirectoryW(L"C:\\dumps", nullptr);
  HANDLE file = CreateFileW(dump_path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  // FALSE says that the exception pointers are addresses in the calling process.
  MINIDUMP_EXCEPTION_INFORMATION exception{GetCurrentThreadId(), pointers, FALSE};
  // The size is in bytes and includes the terminating zero, as sizeof gives it for an array.
  MINIDUMP_USER_STREAM comment{CommentStreamW, static_cast<ULONG>(sizeof g_comment), g_comment};
  MINIDUMP_USER_STREAM_INFORMATION streams{1, &comment};
  const auto type = static_cast<MINIDUMP_TYPE>(MiniDumpWithThreadInfo | MiniDumpWithFullMemoryInfo |
                                               MiniDumpWithHandleData | MiniDumpWithUnloadedModules |
                                               MiniDumpWithIndirectlyReferencedMemory | MiniDumpWithProcessThreadData |
                                               MiniDumpWithTokenInformation);
  const BOOL ok = MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, type, &exception, &streams, nullptr);
  // The last error is read before CloseHandle, which could change it.
  say_raw("dumped " + std::to_string(ok) + " " + std::to_string(GetLastError()));
  CloseHandle(file);
  // Passing the exception on lets it end the process, so the parent sees the exception's exit
  // status and not a normal return.
  return EXCEPTION_CONTINUE_SEARCH;
}

KVN_TEST_CHILD(dump_on_null_write) {
  // This thread blocks waiting for input, which gives the dump a second thread. It is detached
  // because destroying a joinable std::thread would terminate the process.
  std::thread sleeper([] { kvn::testing::child_hear(); });
  sleeper.detach();
  SetUnhandledExceptionFilter(dump_filter);
  child_say("ready " + std::to_string(GetCurrentThreadId()));
  write_through(reinterpret_cast<void*>(fault_address));
  // Reached only if the write did not fault; the parent would then read this line in place of the
  // dump report and fail.
  child_say("survived");
  return 0;
}

// Recurses until the stack overflows: the deliberate fault the child dumps.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int recurse(int depth) {
  // The volatile array and the addition after the call keep a real frame on each level, so the
  // recursion can't become a loop. With 512 bytes or more per level, an 8 MiB stack ends within
  // 16384 levels.
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return recurse(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

KVN_TEST_CHILD(dump_on_stack_overflow) {
  SetUnhandledExceptionFilter(dump_filter);
  child_say("ready " + std::to_string(GetCurrentThreadId()));
  return recurse(0);
}

// Splits at single blanks, so two blanks in a row give an empty field and later columns keep their
// index. An empty line gives no fields, and a blank at the end adds none.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t blank = line.find(' ', at);
    out.push_back(line.substr(at, blank == std::string::npos ? std::string::npos : blank - at));
    if (blank == std::string::npos) break;
    at = blank + 1;
  }
  return out;
}

TEST(MiniDumpCrashTest, NullWriteInChildIsDumpedWithThreadExceptionModulesAndComment) {
  auto child = child_process::start("dump_on_null_write");
  const auto ready = child.read_line();
  ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0) << (ready ? *ready : "no line");
  const std::string crash_tid = ready->substr(6);
  const auto dumped = child.read_line(std::chrono::seconds(120));
  ASSERT_TRUE(dumped.has_value());
  // The 1 is the result of MiniDumpWriteDump and the 0 the last error after it.
  EXPECT_EQ(*dumped, "dumped 1 0");
  EXPECT_EQ(child.wait(), kvn::platform::exit_status_for_exception(EXCEPTION_ACCESS_VIOLATION));

  const auto facts = kvn::testing::read_minidump(host_path(dump_path));
  ASSERT_EQ(facts.exit_code, 0) << facts.error;

  // The exception: an access violation writing at the faulting address, on the crashing thread.
  const auto exception = facts.with("exception");
  ASSERT_EQ(exception.size(), 1u);
  const auto e = fields(exception[0]);
  ASSERT_EQ(e.size(), 7u) << exception[0];
  EXPECT_EQ(e[1], crash_tid);
  EXPECT_EQ(e[2], "C0000005");
  EXPECT_EQ(e[5], "1") << "a write";
  EXPECT_EQ(e[6], "18") << "the address written";
  const std::string fault_rip = e[4];
  // A faulting instruction has not completed, so the saved instruction pointer must equal the
  // address the exception reports.
  ASSERT_EQ(facts.with("exception_context_rip"), std::vector<std::string>{"exception_context_rip " + fault_rip});

  // The crashing thread shows the faulting instruction and its stack; the other thread is there too.
  bool crash_thread_found = false;
  int other_threads = 0;
  for (const std::string& line : facts.with("thread")) {
    const auto t = fields(line);
    ASSERT_EQ(t.size(), 7u) << line;
    if (t[1] == crash_tid) {
      crash_thread_found = true;
      EXPECT_EQ(t[2], fault_rip);
      EXPECT_EQ(t[6], "1") << "the stack's bytes are in the file";
    } else {
      ++other_threads;
      // A nonzero instruction pointer shows that this thread's registers were captured too.
      EXPECT_NE(t[2], "0") << line;
    }
  }
  EXPECT_TRUE(crash_thread_found);
  // A lower bound, so threads besides the sleeper do no harm.
  EXPECT_GE(other_threads, 1);

  // The modules: the program first, holding the faulting instruction, then the C library among the others.
  const auto modules = facts.with("module");
  ASSERT_GE(modules.size(), 2u);
  const auto main_module = fields(modules[0]);
  EXPECT_NE(modules[0].find("kvn_platform_crash_tests"), std::string::npos) << modules[0];
  // A path with blanks is split over several fields, but its drive is still at the start of the
  // fourth.
  EXPECT_EQ(main_module[3].substr(0, 3), "Z:\\");
  const auto base = std::stoull(main_module[1], nullptr, 16);
  const auto size = std::stoull(main_module[2], nullptr, 16);
  const auto rip = std::stoull(fault_rip, nullptr, 16);
  // The range is half open: the address base + size already lies outside the module.
  EXPECT_TRUE(rip >= base && rip < base + size) << fault_rip << " outside " << modules[0];
  bool libc = false;
  for (const auto& m : modules) libc = libc || m.find("libc.so") != std::string::npos;
  EXPECT_TRUE(libc);

  // The reader prints the line break as escape text, which keeps the comment on one output line.
  EXPECT_EQ(facts.with("comment"), std::vector<std::string>{"comment Dumped by test\\r\\ncrash comment"});
  EXPECT_EQ(facts.with("misc"), std::vector<std::string>{"misc " + std::to_string(child.pid())});
  EXPECT_EQ(facts.with("system"),
            std::vector<std::string>{"system 9 10 0 19045 " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN))});
  // The streams the type asked for: thread info, memory info, handles, unloaded modules, tokens.
  for (const char* stream : {"stream 17 ", "stream 16 ", "stream 12 ", "stream 14 ", "stream 19 "}) {
    bool found = false;
    // The search from position 0 is a prefix test, and the blank after the number keeps longer
    // numbers from matching.
    for (const auto& line : facts.lines) found = found || line.rfind(stream, 0) == 0;
    EXPECT_TRUE(found) << stream;
  }
}

}  // namespace

namespace {

TEST(MiniDumpCrashTest, StackOverflowIsDumpedWithTheOverflowingStack) {
  auto child = child_process::start("dump_on_stack_overflow");
  const auto ready = child.read_line();
  ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0);
  const std::string crash_tid = ready->substr(6);
  // A missing line fails here as well, because an empty optional never equals a string.
  EXPECT_EQ(child.read_line(std::chrono::seconds(120)), "dumped 1 0");
  EXPECT_EQ(child.wait(), kvn::platform::exit_status_for_exception(EXCEPTION_STACK_OVERFLOW));

  const auto facts = kvn::testing::read_minidump(host_path(dump_path));
  ASSERT_EQ(facts.exit_code, 0) << facts.error;
  const auto exception = facts.with("exception");
  ASSERT_EQ(exception.size(), 1u);
  EXPECT_EQ(exception[0].rfind("exception " + crash_tid + " C00000FD ", 0), 0u) << exception[0];
  bool stack_found = false;
  for (const auto& line : facts.with("thread")) {
    const auto t = fields(line);
    // The sixth field is the stack's size in hex. More than 4096 is required, so a dump holding
    // just one page of the stack does not pass.
    if (t[1] == crash_tid) stack_found = t[6] == "1" && std::stoull(t[5], nullptr, 16) > 4096;
  }
  EXPECT_TRUE(stack_found) << "the overflowing thread's stack is in the file";
}

}  // namespace
