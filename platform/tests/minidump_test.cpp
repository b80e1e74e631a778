// MiniDumpWriteDump of another live process (read from outside) and of the calling
// process (through the dump helper), checked by an independent reader.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/path_mapper.h"
#include "platform/dbghelp/dbghelp.h"
#include "platform/dbghelp/detail/target_process.h"
#include "platform/files/files.h"
#include "platform/loader/module.h"
#include "platform/processes/waitable_process.h"
#include "platform/system/system_info.h"
#include "platform/threads/thread.h"
#include "testing/child_process.h"
#include "testing/minidump_reader.h"

namespace {

using kvn::testing::child_process;

// Dumps live processes, both a child and the test itself, and checks that the target keeps running
// and that refused arguments give the right error. Children are driven by lines of text: one line
// tells the parent that the wanted state is reached, and the parent's answer after the dump lets
// the child finish. A child left stopped by the dump would therefore show up as a missing line or
// exit. The tests close the dump file before the reader opens it by its host path.
std::string host_path(const wchar_t* path) {
  kvn::platform::mapped_path mapped;
  EXPECT_EQ(kvn::platform::path_mapper::current().map(path, mapped), 0u);
  return mapped.host;
}

// CREATE_ALWAYS empties a dump left by an earlier run. Sharing for reading lets a second handle
// open the file while this one is still writable.
HANDLE create_dump_file(const wchar_t* path) {
  return CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
}

// The ready line is sent after the worker has been created, so both threads exist when the parent
// starts the dump.
KVN_TEST_CHILD(idle_with_thread) {
  std::thread worker([] { kvn::testing::child_hear(); });
  kvn::testing::child_say("ready " + std::to_string(GetCurrentThreadId()));
  worker.join();  // the parent's line ends both
  kvn::testing::child_say("still running");
  return 0;
}

// The blank after the number ends the match: type 1 must not be found in a line for stream 16.
bool has_stream(const kvn::testing::minidump_facts& facts, int type) {
  for (const auto& line : facts.lines)
    if (line.rfind("stream " + std::to_string(type) + " ", 0) == 0) return true;
  return false;
}

TEST(MiniDumpTest, AnotherLiveProcessIsDumpedAndGoesOn) {
  auto child = child_process::start("idle_with_thread");
  const auto ready = child.read_line();
  ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0);
  const std::string main_tid = ready->substr(6);

  HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(child.pid()));
  ASSERT_NE(process, nullptr);
  HANDLE file = create_dump_file(L"C:\\other.mdmp");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  wchar_t comment[] = L"Dumped from outside";
  MINIDUMP_USER_STREAM stream{CommentStreamW, static_cast<ULONG>(sizeof comment), comment};
  MINIDUMP_USER_STREAM_INFORMATION streams{1, &stream};
  // Thread info is left out of the flags so that the end of the test can check that a stream
  // nobody requested is absent.
  const auto type = static_cast<MINIDUMP_TYPE>(MiniDumpWithDataSegs | MiniDumpWithHandleData);
  ASSERT_TRUE(MiniDumpWriteDump(process, static_cast<DWORD>(child.pid()), file, type, nullptr, &streams, nullptr))
      << std::hex << GetLastError();
  CloseHandle(file);
  CloseHandle(process);

  // The child was only stopped while it was read.
  child.write_line("go on");
  // If a thread were still held after the dump, the join would not finish and this line would not
  // come.
  EXPECT_EQ(child.read_line(), "still running");
  EXPECT_EQ(child.wait(), 0);

  const auto facts = kvn::testing::read_minidump(host_path(L"C:\\other.mdmp"));
  ASSERT_EQ(facts.exit_code, 0) << facts.error;
  // No exception information was passed in, so the dump must not claim a crash.
  EXPECT_TRUE(facts.with("exception").empty());
  const auto threads = facts.with("thread");
  EXPECT_GE(threads.size(), 2u);
  bool main_found = false;
  for (const auto& t : threads) {
    // The blank after the id keeps thread 123 from matching a line for thread 1234.
    if (t.rfind("thread " + main_tid + " ", 0) == 0) main_found = true;
    EXPECT_EQ(t.back(), '1') << "each stack is in the file: " << t;
  }
  EXPECT_TRUE(main_found);
  ASSERT_FALSE(facts.with("module").empty());
  EXPECT_NE(facts.with("module")[0].find("kvn_platform_tests"), std::string::npos);
  EXPECT_EQ(facts.with("comment"), std::vector<std::string>{"comment Dumped from outside"});
  EXPECT_EQ(facts.with("misc"), std::vector<std::string>{"misc " + std::to_string(child.pid())});
  EXPECT_TRUE(has_stream(facts, HandleDataStream));
  EXPECT_FALSE(has_stream(facts, ThreadInfoListStream)) << "not asked for";
}

// Its main thread waits for a vfork child, a wait no signal or ptrace stop ends, until
// the parent's line ends the child; another thread idles.
KVN_TEST_CHILD(vfork_parent) {
  std::thread([] {
    // The call returns after a handled signal, so the loop puts the thread back to sleep.
    for (;;) ::pause();
  }).detach();
  // The calling thread stays suspended until the new child exits, while the idle thread is still
  // free to stop for the dump.
  const pid_t child = ::vfork();
  // The vfork child borrows its parent's memory and stack, so it sticks to plain read and write
  // calls and leaves through _exit, which skips the parent's exit handlers and buffers.
  if (child == 0) {
    static const char line[] = "in vfork\n";
    [[maybe_unused]] ssize_t n = ::write(1, line, sizeof line - 1);
    char c = 0;
    // Reading byte by byte ends at the newline, and also at end of input, so the child does not
    // outlive a closed pipe.
    while (::read(0, &c, 1) == 1 && c != '\n') {
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Said only once the main thread is running again, which makes it the proof the parent waits
  // for.
  kvn::testing::child_say("back");
  return 0;
}

TEST(MiniDumpTest, AThreadThatDidNotStopInTimeGoesOnAfterTheDump) {
  // The main thread of the child can't stop while it waits, so the dump has to run into this
  // limit; 200 milliseconds keeps the test quick.
  kvn::platform::detail::set_thread_stop_limit_for_tests(std::chrono::milliseconds(200));
  auto child = child_process::start("vfork_parent");
  // The line comes from the vfork child itself, so once it is read the main thread is already in
  // its wait.
  ASSERT_EQ(child.read_line(), "in vfork");
  HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(child.pid()));
  ASSERT_NE(process, nullptr);
  HANDLE file = create_dump_file(L"C:\\vfork.mdmp");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Written with the thread that stopped; the main thread gave no stop in time.
  EXPECT_TRUE(MiniDumpWriteDump(process, static_cast<DWORD>(child.pid()), file, MiniDumpNormal, nullptr, nullptr,
                                nullptr))
      << std::hex << GetLastError();
  CloseHandle(file);
  CloseHandle(process);
  // Set again right after the dump, so that the 200 milliseconds do not stay in force for later
  // tests.
  kvn::platform::detail::set_thread_stop_limit_for_tests(std::chrono::milliseconds(0));
  // Once its wait ends, the main thread runs on: no tracer holds it.
  child.write_line("end the wait");
  // The time limits turn a thread that is still held into a failure instead of a hang.
  EXPECT_EQ(child.read_line(std::chrono::seconds(20)), "back");
  EXPECT_EQ(child.wait_for(std::chrono::seconds(20)), 0);
}

TEST(MiniDumpTest, TheCallingProcessIsDumpedThroughItsHelper) {
  HANDLE file = create_dump_file(L"C:\\self.mdmp");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file,
                                static_cast<MINIDUMP_TYPE>(MiniDumpWithFullMemoryInfo | MiniDumpWithThreadInfo), nullptr,
                                nullptr, nullptr))
      << std::hex << GetLastError();
  CloseHandle(file);
  const auto facts = kvn::testing::read_minidump(host_path(L"C:\\self.mdmp"));
  ASSERT_EQ(facts.exit_code, 0) << facts.error;
  EXPECT_EQ(facts.with("misc"), std::vector<std::string>{"misc " + std::to_string(getpid())});
  bool self_found = false;
  // The thread that asked for the dump must be listed too, although it was inside the call at the
  // time.
  for (const auto& t : facts.with("thread")) self_found = self_found || t.rfind("thread " + std::to_string(GetCurrentThreadId()) + " ", 0) == 0;
  EXPECT_TRUE(self_found);
  EXPECT_TRUE(has_stream(facts, MemoryInfoListStream));
  EXPECT_TRUE(has_stream(facts, ThreadInfoListStream));
  // The process is not left traced.
  EXPECT_FALSE(IsDebuggerPresent());
}

// Each case breaks one argument and keeps the others usable, so the expected code can be tied to
// that argument.
TEST(MiniDumpTest, BadArgumentsFailWithHresults) {
  HANDLE file = create_dump_file(L"C:\\bad.mdmp");
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // It shares writing because the first handle is still open for writing; a narrower share mode
  // would conflict with it.
  HANDLE read_only = CreateFileW(L"C:\\bad.mdmp", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(read_only, INVALID_HANDLE_VALUE);
  MINIDUMP_CALLBACK_INFORMATION callback{[](PVOID, MINIDUMP_CALLBACK_INPUT*, MINIDUMP_CALLBACK_OUTPUT*) { return TRUE; },
                                         nullptr};
  MINIDUMP_EXCEPTION_INFORMATION no_pointers{GetCurrentThreadId(), nullptr, FALSE};
  struct Case {
    const char* name;
    HANDLE process;
    DWORD id;
    HANDLE file;
    PMINIDUMP_EXCEPTION_INFORMATION exception;
    PMINIDUMP_CALLBACK_INFORMATION callback;
    // The last error holds an HRESULT here, not a plain code: 0x80070057 carries the Win32 error
    // 0x57, or 87, in its low 16 bits.
    DWORD error;
  };
  const DWORD self = GetCurrentProcessId();
  const Case cases[] = {
      {"id of another process", GetCurrentProcess(), self + 1, file, nullptr, nullptr, 0x80070057},
      {"no file", GetCurrentProcess(), self, nullptr, nullptr, nullptr, 0x80070006},
      {"file not writable", GetCurrentProcess(), self, read_only, nullptr, nullptr, 0x80070006},
      {"not a process", file, self, file, nullptr, nullptr, 0x80070006},
      {"exception without pointers", GetCurrentProcess(), self, file, &no_pointers, nullptr, 0x80070057},
      {"callback", GetCurrentProcess(), self, file, nullptr, &callback, 0x80070032},
  };
  for (const Case& c : cases) {
    // Several neighbouring cases expect the same code, so a value left by the previous one could
    // otherwise pass for this one's.
    SetLastError(0);
    EXPECT_FALSE(MiniDumpWriteDump(c.process, c.id, c.file, MiniDumpNormal, c.exception, nullptr, c.callback)) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  CloseHandle(read_only);
  CloseHandle(file);
}

TEST(MiniDumpTest, DbghelpExportsTheWriter) {
  HMODULE dbghelp = LoadLibraryW(L"C:\\Windows\\System32\\dbghelp.dll");
  ASSERT_NE(dbghelp, nullptr);
  // Equal addresses mean that a caller who looks the function up at run time gets the same code as
  // one linked to it.
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump")),
            reinterpret_cast<void*>(&MiniDumpWriteDump));
}

}  // namespace
