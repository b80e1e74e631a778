// Crashes in child processes: the installed crash guard writes the unhandled-crash
// dump, read back with the independent reader of the minidump format.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "framework/crashguard/crashguard_module.h"
#include "framework/crashguard/tests/crashguard_fixture.h"
#include "platform/system/system_time.h"
#include "platform/threads/thread.h"
#include "testing/child_process.h"
#include "testing/minidump_reader.h"

namespace kvn::crashguard {
namespace {

using testing::dump_directory;
using testing::dumper_directory;

__attribute__((no_sanitize("undefined"), noinline)) void write_through_null() {
  volatile char* target = nullptr;
  *target = 1;
}

// Recurses until the stack overflows: the deliberate fault the child dumps.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return recurse(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

// Installs the crash guard as the reporter does, tells the parent the crashing
// thread, then crashes the way argv[1] names.
KVN_TEST_CHILD(crashing_child) {
  testing::no_settings settings;
  set_crash_settings_for_testing(&settings);
  const std::string how = argv[1];
  const std::wstring dumper = argc > 2 ? std::wstring(argv[2], argv[2] + std::strlen(argv[2])) : L"C:\\Empty";
  const std::int32_t installed = GlobalModuleHolder::Get().InstallWithDumper(dump_directory, dumper, 0x3EF, 3);
  if (how == "thread-stack") {
    // A thread of the C++ library, not one the layer started.
    std::thread thread([installed] {
      kvn::testing::child_say(std::to_string(installed) + " " + std::to_string(GetCurrentThreadId()));
      recurse(0);
    });
    thread.join();
    return 0;
  }
  kvn::testing::child_say(std::to_string(installed) + " " + std::to_string(GetCurrentThreadId()));
  if (how == "null") write_through_null();
  if (how == "stack") return recurse(0);
  if (how == "abort") std::abort();
  return 0;
}

struct crash_outcome {
  std::string installed;
  std::string thread_id;
  int exit_code = -1;
  std::vector<std::wstring> files;
};

crash_outcome crash_child(const std::string& how, const std::vector<std::string>& extra = {}) {
  crash_outcome outcome;
  std::vector<std::string> args = {how};
  args.insert(args.end(), extra.begin(), extra.end());
  auto child = kvn::testing::child_process::start("crashing_child", args);
  const std::string line = child.read_line(std::chrono::seconds(60)).value_or("");
  const auto blank = line.find(' ');
  outcome.installed = line.substr(0, blank);
  outcome.thread_id = blank == std::string::npos ? "" : line.substr(blank + 1);
  outcome.exit_code = child.wait_for(std::chrono::seconds(120)).value_or(-1);
  outcome.files = testing::dump_files();
  return outcome;
}

// Each case starts with an empty dump folder (the folder is the test program's).
class crash_dump_test : public testing::crash_guard_test {
 protected:
  void SetUp() override {
    crash_guard_test::SetUp();
    for (const std::wstring& file : testing::dump_files()) DeleteFileW((dump_directory + L"\\" + file).c_str());
  }
};

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

TEST_F(crash_dump_test, ANullPointerWriteInAChildLeavesTheUnhandledCrashDump) {
  FILETIME before{};
  GetSystemTimeAsFileTime(&before);
  const crash_outcome outcome = crash_child("null");
  EXPECT_EQ(outcome.installed, "1");
  ASSERT_EQ(outcome.files.size(), 1u);
  const std::wstring& name = outcome.files[0];
  // "unp" + the high and the low 32 bits of the time, in decimal.
  EXPECT_TRUE(name.starts_with(L"unp" + std::to_wstring(before.dwHighDateTime)) ||
              name.starts_with(L"unp" + std::to_wstring(before.dwHighDateTime + 1)))
      << narrow(name);
  EXPECT_TRUE(name.ends_with(L"i-unhandled.mdmp")) << narrow(name);

  const auto facts = kvn::testing::read_minidump(testing::host_of(dump_directory + L"\\" + name));
  ASSERT_EQ(facts.exit_code, 0) << facts.error;
  const auto exceptions = facts.with("exception");
  ASSERT_EQ(exceptions.size(), 1u);
  // The crashing thread, an access violation writing (1) address 0.
  EXPECT_EQ(exceptions[0].rfind("exception " + outcome.thread_id + " C0000005 ", 0), 0u) << exceptions[0];
  EXPECT_TRUE(exceptions[0].ends_with(" 1 0")) << exceptions[0];
  bool thread_listed = false;
  for (const auto& thread : facts.with("thread")) thread_listed |= thread.rfind("thread " + outcome.thread_id + " ", 0) == 0;
  EXPECT_TRUE(thread_listed);
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  const std::string program = std::string(self, static_cast<std::size_t>(length));
  const std::string program_name = program.substr(program.find_last_of('/') + 1);
  bool program_listed = false;
  for (const auto& module : facts.with("module")) program_listed |= module.ends_with(program_name);
  EXPECT_TRUE(program_listed);
  EXPECT_EQ(facts.with("comment"), std::vector<std::string>{"comment Dumped by CrashHandler"});
}

TEST_F(crash_dump_test, AStackOverflowLeavesADumpOnTheMainThreadAndOnALibraryThread) {
  for (const std::string how : {"stack", "thread-stack"}) {
    SCOPED_TRACE(how);
    for (const std::wstring& file : testing::dump_files()) DeleteFileW((dump_directory + L"\\" + file).c_str());
    const crash_outcome outcome = crash_child(how);
    EXPECT_EQ(outcome.exit_code, 0xFD);
    ASSERT_EQ(outcome.files.size(), 1u);
    const auto facts = kvn::testing::read_minidump(testing::host_of(dump_directory + L"\\" + outcome.files[0]));
    ASSERT_EQ(facts.exit_code, 0) << facts.error;
    const auto exceptions = facts.with("exception");
    ASSERT_EQ(exceptions.size(), 1u);
    EXPECT_EQ(exceptions[0].rfind("exception " + outcome.thread_id + " C00000FD ", 0), 0u) << exceptions[0];
    bool thread_listed = false;
    for (const auto& thread : facts.with("thread"))
      thread_listed |= thread.rfind("thread " + outcome.thread_id + " ", 0) == 0;
    EXPECT_TRUE(thread_listed);
  }
}

TEST_F(crash_dump_test, AnAbortLeavesADump) {
  const crash_outcome outcome = crash_child("abort");
  ASSERT_EQ(outcome.files.size(), 1u);
  const auto facts = kvn::testing::read_minidump(testing::host_of(dump_directory + L"\\" + outcome.files[0]));
  ASSERT_EQ(facts.exit_code, 0) << facts.error;
  const auto exceptions = facts.with("exception");
  ASSERT_EQ(exceptions.size(), 1u);
  EXPECT_EQ(exceptions[0].rfind("exception " + outcome.thread_id + " 40000015 ", 0), 0u) << exceptions[0];
}

TEST_F(crash_dump_test, TheDumperProgramWritesTheCrashDumpWhenItIsThere) {
  const std::string host = kvn::platform::tests::prepare_host_path(testing::dumper_path);
  ::unlink(host.c_str());
  ASSERT_EQ(::symlink(KVN_DUMPWRIGHT_PATH, host.c_str()), 0);
  const crash_outcome outcome = crash_child("null", {narrow(dumper_directory)});
  EXPECT_EQ(outcome.installed, "0");
  ASSERT_EQ(outcome.files.size(), 1u);
  EXPECT_TRUE(outcome.files[0].starts_with(L"unp") && outcome.files[0].ends_with(L"i-unhandled.mdmp"))
      << narrow(outcome.files[0]);
  const auto facts = kvn::testing::read_minidump(testing::host_of(dump_directory + L"\\" + outcome.files[0]));
  ASSERT_EQ(facts.exit_code, 0) << facts.error;
  const auto exceptions = facts.with("exception");
  ASSERT_EQ(exceptions.size(), 1u);
  EXPECT_EQ(exceptions[0].rfind("exception " + outcome.thread_id + " C0000005 ", 0), 0u) << exceptions[0];
}

}  // namespace
}  // namespace kvn::crashguard
