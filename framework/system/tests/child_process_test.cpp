/*
 * Tests command line parsing and the running of child processes with real processes and pipes.
 * Children are either bodies inside this test binary, chosen through an environment variable, or
 * small shell scripts written by the test. The helpers create the pipes and attach them to a
 * `child_process`; each test then calls `run` and checks the exit code, the captured bytes and
 * which handles were closed. Long-sleeping children combined with generous time limits show
 * whether `run` waited for longer than it was told to.
 */
#include "framework/system/child_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "framework/core/exceptions.h"
#include "framework/system/command_line.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/path_mapper.h"
#include "platform/files/files.h"
#include "platform/processes/anonymous_pipe.h"
#include "platform/processes/waitable_process.h"
#include "platform/sync/wait.h"
#include "platform/system/environment.h"
#include "testing/child_process.h"
#include "platform/tests/machine_programs.h"
#include "framework/system/tests/caught.h"

namespace kvn::systools {
namespace {

using std::chrono::steady_clock;
constexpr std::size_t one_mib = 1 << 20;

// Child bodies of this binary, run through CreateProcessW.
KVN_TEST_CHILD(both_streams) {
  // Standard error first and whole: a reader that finishes standard output before
  // it starts on standard error would never get there.
  std::string block(one_mib, 'e');
  fwrite(block.data(), 1, block.size(), stderr);
  fflush(stderr);
  block.assign(one_mib, 'o');
  // Marks the start of each 4096-byte block with a digit, so that the test can tell whether blocks
  // arrived in order.
  for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>('0' + (i / 4096) % 10);
  fwrite(block.data(), 1, block.size(), stdout);
  fflush(stdout);
  return 3;
}

// Ends when its input ends, so a test that feeds it through a pipe finishes only if the write end
// gets closed.
KVN_TEST_CHILD(echo_input) {
  char buffer[65536];
  std::size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, stdin)) > 0) fwrite(buffer, 1, got, stdout);
  fflush(stdout);
  return 0;
}

// Sleeps far beyond the 60-second limits that the tests assert, so a caller that waits for it
// fails them.
KVN_TEST_CHILD(sleeper) {
  std::this_thread::sleep_for(std::chrono::seconds(120));
  return 0;
}

using kvn::platform::tests::place_test_binary;
using kvn::platform::tests::prepare_host_path;

// The test binary placed in the machine as a program (a link to it), and the
// command line that runs one of its child bodies.
std::wstring child_command(const wchar_t* body, const std::wstring& arguments = {}) {
  const std::wstring path = L"C:\\Program Files\\Test Tools\\child.exe";
  place_test_binary(path);
  // Set in this process and inherited by the child. It stays set until the next call, so the
  // command should be run before another one is made.
  SetEnvironmentVariableW(L"KVN_TEST_CHILD", body);
  // The path contains spaces and needs the quotes to remain one token.
  return L"\"" + path + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
}

void write_script(const std::wstring& path, const std::string& body) {
  std::string host = prepare_host_path(path);
  FILE* file = std::fopen(host.c_str(), "w");
  // A failed assertion leaves this helper but not the calling test.
  ASSERT_NE(file, nullptr);
  std::fputs(("#!/bin/sh\n" + body).c_str(), file);
  std::fclose(file);
  ::chmod(host.c_str(), 0755);
}

// An inheritable pipe whose caller's end is made non-inheritable, as the callers do.
void make_pipe(HANDLE& caller_end, HANDLE& child_end, bool caller_reads) {
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, &attributes, 0));
  caller_end = caller_reads ? read : write;
  child_end = caller_reads ? write : read;
  // If the child inherited the caller's write end of its own input, it would hold that pipe open
  // itself and never see the end of the input.
  ASSERT_TRUE(SetHandleInformation(caller_end, HANDLE_FLAG_INHERIT, 0));
}

// Gives the child standard output and error pipes into `out` and `err`.
void capture(child_process& child, std::vector<std::uint8_t>* out, std::vector<std::uint8_t>* err) {
  make_pipe(child.stdout_read, child.stdout_write, true);
  child.startup_info.hStdOutput = child.stdout_write;
  child.stdout_data = out;
  // With a null `err`, standard error is not redirected.
  if (err) {
    make_pipe(child.stderr_read, child.stderr_write, true);
    child.startup_info.hStdError = child.stderr_write;
    child.stderr_data = err;
  }
  child.startup_info.dwFlags |= STARTF_USESTDHANDLES;
}

using system_tests::caught;

TEST(CommandLine, ParsesProgramOptionsAndArguments) {
  // The cases fix these rules: option names ignore case, and a repeated option keeps its first
  // spelling and takes the last value. A value must be attached with `=` or `:`, and the first of
  // these splits, so `/a=b:c` gives `b:c`. A single dash does not start an option, and the first
  // token is the program even if it begins with a slash.
  struct Case {
    const wchar_t* text;
    std::optional<std::wstring> program;
    std::vector<std::pair<std::wstring, std::wstring>> options;
    std::vector<std::wstring> arguments;
  } cases[] = {
      {L"prog /Name=1 /name:2 --NAME 3", L"prog", {{L"Name", L""}}, {L"3"}},
      {L"prog /a=b:c /x:y=z", L"prog", {{L"a", L"b:c"}, {L"x", L"y=z"}}, {}},
      {L"\"C:\\Program Files\\x.exe\" -x - --", L"C:\\Program Files\\x.exe", {{L"", L""}}, {L"-x", L"-"}},
      {L"p --long=v\\w \"two words\" \"\"", L"p", {{L"long", L"v\\w"}}, {L"two words", L"\""}},
      {L"/opt", L"/opt", {}, {}},
      {L"", std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    command_line parsed;
    // Set beforehand to show that parsing discards earlier options.
    parsed.set_option(L"stale", L"x");
    parsed.parse(c.text);
    EXPECT_EQ(parsed.program, c.program) << c.text;
    EXPECT_EQ(parsed.options, c.options) << c.text;
    EXPECT_EQ(parsed.arguments, c.arguments) << c.text;
  }
  command_line parsed;
  parsed.parse(L"p /Key=v");
  ASSERT_NE(parsed.find_option(L"KEY"), nullptr);
  EXPECT_EQ(*parsed.find_option(L"kEy"), L"v");
  // A prefix of an option name is no match.
  EXPECT_EQ(parsed.find_option(L"Ke"), nullptr);
}

TEST(CommandLine, TokenizesAsTheLauncherDoes) {
  // Quotes group text without ending the token, so `a"b c"d` is one token. A doubled quote inside
  // quotes gives one quote character, a lone pair gives a quote and not an empty token, and an
  // unclosed quote runs to the end.
  struct Case {
    const wchar_t* text;
    std::vector<std::wstring> tokens;
  } cases[] = {
      {L"a  \t\r\n b", {L"a", L"b"}},
      {L"a\"b c\"d e", {L"ab cd", L"e"}},
      {L"\"\"", {L"\""}},
      {L"\"x\"\"y\"", {L"x\"y"}},
      {L"  lead trail  ", {L"lead", L"trail"}},
      {L"\"\" \"\"", {L"\"", L"\""}},
      {L"\"open quote", {L"open quote"}},
  };
  for (const auto& c : cases) EXPECT_EQ(command_line::tokenize(c.text), c.tokens) << c.text;
}

TEST(ChildProcess, CapturesBothStreamsOfOneMebibyteAndTheExitCode) {
  // The byte already in `out` must vanish: the exact size check below fails if output is appended
  // to it.
  std::vector<std::uint8_t> out{'x'}, err;
  child_process child(child_command(L"both_streams"), 60000, nullptr);
  process_handles record;
  child.process_info = &record;
  capture(child, &out, &err);
  EXPECT_EQ(child.run(), 3u);
  ASSERT_EQ(out.size(), one_mib);
  ASSERT_EQ(err.size(), one_mib);
  EXPECT_EQ(out[0], '0');
  // Block 7 begins with the digit 7, since (4096 * 7 / 4096) % 10 is 7.
  EXPECT_EQ(out[4096 * 7], '7');
  EXPECT_EQ(out[1], 'o');
  EXPECT_EQ(std::count(err.begin(), err.end(), 'e'), static_cast<std::ptrdiff_t>(one_mib));
  EXPECT_EQ(child.process_access, PROCESS_ALL_ACCESS);
  // The child's pipe ends are closed by run.
  EXPECT_EQ(child.stdout_write, nullptr);
  EXPECT_EQ(child.stderr_write, nullptr);
}

TEST(ChildProcess, DeliversStandardInputOnce) {
  std::vector<std::uint8_t> input(300 * 1024), out;
  // `i * 7` alone repeats after 256 bytes; the slowly growing second term shifts the pattern, so a
  // lost or repeated block shows up in the comparison.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  process_handles record;
  child_process child(child_command(L"echo_input"), 60000, &record);
  capture(child, &out, nullptr);
  make_pipe(child.stdin_write, child.stdin_read, false);
  child.startup_info.hStdInput = child.stdin_read;
  child.stdin_data = &input;
  EXPECT_EQ(child.run(), 0u);
  EXPECT_EQ(out, input);
  // Closing this end is what lets `echo_input` finish.
  EXPECT_EQ(child.stdin_write, nullptr);
}

TEST(ChildProcess, ChildThatLeavesItsInputUnreadFailsTheWriteNotTheCaller) {
  // More input than the pipe holds, and a child that ends without reading it: the
  // write fails with the broken pipe (no SIGPIPE ends this process).
  write_script(L"C:\\Tools\\deaf.exe", "exec 0<&-\nexit 0\n");
  std::vector<std::uint8_t> input(one_mib, 'i');
  process_handles record;
  child_process child(L"C:\\Tools\\deaf.exe", 60000, &record);
  make_pipe(child.stdin_write, child.stdin_read, false);
  child.startup_info.hStdInput = child.stdin_read;
  child.startup_info.dwFlags |= STARTF_USESTDHANDLES;
  child.stdin_data = &input;
  auto [code, text] = caught([&] { child.run(); });
  EXPECT_EQ(code, static_cast<int>(ERROR_NO_DATA));
  EXPECT_NE(text.find("Unable to write to the pipe!"), std::string::npos) << text;
  // The pipe end is closed on the failure path too.
  EXPECT_EQ(child.stdin_write, nullptr);
}

TEST(ChildProcess, ZeroWaitReturnsStillActiveAtOnce) {
  // Declared outside the block so that it is still there after the `child_process` has been
  // destroyed.
  process_handles record;
  {
    std::vector<std::uint8_t> out{'k'};
    child_process child(child_command(L"sleeper"), 0, &record);
    capture(child, &out, nullptr);
    EXPECT_EQ(child.run(), STILL_ACTIVE);
    EXPECT_EQ(out, std::vector<std::uint8_t>{'k'});  // nothing read
  }
  // The caller's record outlives the object: the child still runs and can be ended.
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(record.process, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  ASSERT_TRUE(TerminateProcess(record.process, 9));
  EXPECT_EQ(WaitForSingleObject(record.process, 30000), WAIT_OBJECT_0);
  record.close();
  EXPECT_EQ(record.process, nullptr);
}

TEST(ChildProcess, ReturnsAtTheDeadlineWhileTheChildSleeps) {
  process_handles record;
  std::vector<std::uint8_t> out, err;
  child_process child(child_command(L"sleeper"), 300, &record);
  capture(child, &out, &err);
  const auto started = steady_clock::now();
  EXPECT_EQ(child.run(), STILL_ACTIVE);
  // Well above the 300 ms wait and well below the child's 120 seconds, so a slow machine passes
  // but waiting for the child does not.
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(child.stdout_read, nullptr);  // the pipes were closed at the deadline
  TerminateProcess(record.process, 1);
}

TEST(ChildProcess, GrandchildHoldingThePipeDoesNotHoldTheCaller) {
  // The script ends at once with 4, leaving a program that keeps its output open.
  write_script(L"C:\\Tools\\spawner.exe", "sleep 120 &\necho $!\nexit 4\n");
  process_handles record;
  std::vector<std::uint8_t> out;
  child_process child(L"C:\\Tools\\spawner.exe", 1000, &record);
  capture(child, &out, nullptr);
  const auto started = steady_clock::now();
  EXPECT_EQ(child.run(), 4u);  // the child's own code, though the pipe is still open
  EXPECT_LT(steady_clock::now() - started, std::chrono::seconds(60));
  // Also shows that output received before the deadline is kept. The id is needed to end the
  // sleeping program, which would otherwise outlive the test.
  const auto grandchild = static_cast<DWORD>(std::stoul(std::string(out.begin(), out.end())));
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, grandchild);
  ASSERT_NE(process, nullptr);
  TerminateProcess(process, 1);
  CloseHandle(process);
}

TEST(ChildProcess, InheritanceNoticeAndHiddenWindow) {
  std::vector<bool> calls;
  std::vector<std::uint8_t> out;
  child_process child(child_command(L"echo_input"), [&](bool value) { calls.push_back(value); });
  capture(child, &out, nullptr);
  EXPECT_EQ(child.wait_ms, INFINITE);
  // Replaces the unlimited default so that a hanging child can't block the test run.
  child.wait_ms = 60000;
  EXPECT_EQ(child.run(), 0u);
  // True comes before the start and false after it, once each.
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  EXPECT_TRUE(child.startup_info.dwFlags & STARTF_USESHOWWINDOW);
  EXPECT_EQ(child.startup_info.wShowWindow, SW_HIDE);
  // No record was passed in, so the handles are found in the object's own record until
  // close_handles clears them.
  EXPECT_NE(child.own_handles.process, nullptr);
  child.close_handles();
  EXPECT_EQ(child.own_handles.process, nullptr);

  // Without inherited handles the notice is not given.
  calls.clear();
  child_process plain(child_command(L"echo_input"), [&](bool value) { calls.push_back(value); });
  plain.wait_ms = 60000;
  EXPECT_EQ(plain.run(), 0u);
  EXPECT_TRUE(calls.empty());
}

TEST(ChildProcess, FailedStartThrowsWithTheCommandLine) {
  std::vector<bool> calls;
  child_process child(L"C:\\Tools\\absent.exe /x", [&](bool value) { calls.push_back(value); });
  // Set by hand because no pipes are attached here; the notice depends on handles being inherited.
  child.inherit_handles = true;
  auto [code, message] = caught([&] { child.run(); });
  EXPECT_EQ(code, static_cast<int>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(message, "Unable to create process 'C:\\Tools\\absent.exe /x'!");
  // The closing false must come even though the start failed, or the receiver would be left in the
  // inheriting state.
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace kvn::systools
