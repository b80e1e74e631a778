// The dumper program started as a crashing process starts it, on another live
// process; its options and its minimum interval.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "platform/base/machine.h"
#include "platform/base/path_mapper.h"
#include "platform/base/utf16.h"
#include "platform/base/wide_printf.h"
#include "platform/exceptions/exception.h"
#include "platform/files/files.h"
#include "platform/processes/process_creation.h"
#include "platform/processes/waitable_process.h"
#include "platform/sync/wait.h"
#include "platform/threads/thread.h"
#include "testing/child_process.h"
#include "testing/minidump_reader.h"
#include "testing/program_run.h"
#include "tools/dumpwright/dumpwright.h"

namespace {

using kvn::testing::child_process;

std::wstring format(const wchar_t* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  wchar_t buffer[3072];
  // A text that doesn't fit gives a negative count, and so an empty string. One of exactly 3072
  // characters has no terminator, which is why the result is built from the count.
  const int n = _vsnwprintf(buffer, 3072, pattern, args);
  va_end(args);
  return n < 0 ? std::wstring() : std::wstring(buffer, static_cast<std::size_t>(n));
}

// The minidump reader takes host paths, while the dumper is given Windows paths.
std::string host_path(const wchar_t* path) {
  kvn::platform::mapped_path mapped;
  EXPECT_EQ(kvn::platform::path_mapper::current().map(path, mapped), 0u);
  return mapped.host;
}

// Starts the dumper with the crash guard's command line; its exit code, or -1.
int run_dumper(DWORD pid, std::uintptr_t pointers, DWORD thread_id, const wchar_t* file, const wchar_t* comment,
               int min_interval) {
  // The program's path is a host path fixed at build time, but process creation and the command
  // line need the Windows form.
  const std::wstring dumper = kvn::platform::path_mapper::current().to_windows(KVN_DUMPWRIGHT_PATH);
  // The file and the comment are set between double quotes with no escaping, so neither may
  // contain a double quote; the test's comment uses single quotes. Level 21 is fixed here, one
  // without full memory.
  std::wstring command = format(
      L"\"%s\" --pid %d --exception_ptr %p --thread_id %d --dump_level %d --dump_file \"%s\" --comment \"%s\" "
      L"--min_interval %d",
      dumper.c_str(), pid, reinterpret_cast<void*>(pointers), thread_id, 21, file, comment, min_interval);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // The command is passed as a writable buffer because CreateProcessW may change it in place.
  if (!CreateProcessW(dumper.c_str(), command.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &info))
    return -1;
  // Stands for "no exit code": the dumper ran for more than 120 seconds or its code couldn't be
  // read. It differs from -1, which means that the dumper didn't start.
  DWORD code = 1000;
  if (WaitForSingleObject(info.hProcess, 120000) != WAIT_OBJECT_0 || !GetExitCodeProcess(info.hProcess, &code))
    code = 1000;
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return static_cast<int>(code);
}

KVN_TEST_CHILD(holds_an_exception) {
  // An exception record and context in this process, as a crash handler holds them.
  static EXCEPTION_RECORD record{};
  // Static like the record, so that the addresses told to the parent stay valid while the dumper
  // reads them from outside.
  static CONTEXT context{};
  static EXCEPTION_POINTERS pointers{&record, &context};
  // Has to come before the exception address is set, which is taken from the captured instruction
  // pointer.
  RtlCaptureContext(&context);
  record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
  record.ExceptionAddress = reinterpret_cast<PVOID>(context.Rip);
  record.NumberParameters = 2;
  record.ExceptionInformation[0] = EXCEPTION_WRITE_FAULT;
  // An address that is easy to find again: the parent looks for " 1 18" in the dump, the write
  // flag and then this value in hex.
  record.ExceptionInformation[1] = 0x18;
  // One line with the address in decimal, a space and the thread id; the parent splits it at the
  // space.
  kvn::testing::child_say(std::to_string(reinterpret_cast<std::uintptr_t>(&pointers)) + " " +
                          std::to_string(GetCurrentThreadId()));
  // Holds the process, and with it the exception data, until the parent sends a line.
  kvn::testing::child_hear();
  return 0;
}

TEST(DumpwrightTest, DumpsAnotherProcessWithItsExceptionAndCommentThenHonoursTheInterval) {
  // This fails when the folder already exists, so the test needs a machine root in which it hasn't
  // been made yet.
  ASSERT_TRUE(CreateDirectoryW(L"C:\\dumps", nullptr));
  auto child = child_process::start("holds_an_exception");
  const auto line = child.read_line();
  ASSERT_TRUE(line.has_value());
  const std::uintptr_t pointers = std::stoull(line->substr(0, line->find(' ')));
  const std::string tid = line->substr(line->find(' ') + 1);

  // The interval of 60 doesn't stop this first run, as no dump has been made before it. It does
  // stop the next run, which asks for the same interval.
  ASSERT_EQ(run_dumper(static_cast<DWORD>(child.pid()), pointers, static_cast<DWORD>(std::stoul(tid)),
                       L"C:\\dumps\\first.mdmp", L"said 'hello'", 60),
            kvn::dumpwright::exit_written);
  const auto facts = kvn::testing::read_minidump(host_path(L"C:\\dumps\\first.mdmp"));
  ASSERT_EQ(facts.exit_code, 0) << facts.error;
  const auto exception = facts.with("exception");
  ASSERT_EQ(exception.size(), 1u);
  EXPECT_EQ(exception[0].rfind("exception " + tid + " C0000005 ", 0), 0u) << exception[0];
  EXPECT_NE(exception[0].find(" 1 18"), std::string::npos) << exception[0];
  // The dumper puts its own line ahead of the given comment. The reader shows the line break
  // between them as the visible characters \r\n, hence the doubled backslashes.
  EXPECT_EQ(facts.with("comment"), std::vector<std::string>{"comment Dumped by Dumpwright\\r\\nsaid 'hello'"});
  ASSERT_FALSE(facts.with("module").empty());
  // The test program itself must be the first module, as the child runs the same binary.
  EXPECT_NE(facts.with("module")[0].find("kvn_dumpwright_tests"), std::string::npos);
  EXPECT_EQ(facts.with("misc"), std::vector<std::string>{"misc " + std::to_string(child.pid())});

  // Within the minimum interval the dumper declines; with none it dumps again.
  EXPECT_EQ(run_dumper(static_cast<DWORD>(child.pid()), 0, 0, L"C:\\dumps\\second.mdmp", L"", 60),
            kvn::dumpwright::exit_not_written);
  // The exit code alone isn't enough: a run that declines must not leave an empty or partial file
  // either.
  EXPECT_EQ(GetFileAttributesW(L"C:\\dumps\\second.mdmp"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(run_dumper(static_cast<DWORD>(child.pid()), 0, 0, L"C:\\dumps\\second.mdmp", L"", 0),
            kvn::dumpwright::exit_written);
  // An exception pointer of 0 means that there is none, so this dump is written without an
  // exception record.
  EXPECT_TRUE(kvn::testing::read_minidump(host_path(L"C:\\dumps\\second.mdmp")).with("exception").empty());

  child.write_line("done");
  // Waiting also reaps the child. Until then it would still hold its process id, and the run below
  // is meant to find no such process.
  EXPECT_EQ(child.wait(), 0);
  // A process that is gone can't be dumped.
  EXPECT_EQ(run_dumper(static_cast<DWORD>(child.pid()), 0, 0, L"C:\\dumps\\third.mdmp", L"", 0),
            kvn::dumpwright::exit_no_process);
}

TEST(DumpwrightTest, OptionsAreParsedStrictly) {
  // Each row: the arguments and the error they give ("" when they are accepted); the
  // program says the error in one line and ends with exit code 2. Rows with kHelp ask
  // for help (--help or -h as an option name): the usage on standard output, exit code 0.
  const std::string kHelp = "(help)";
  struct Case {
    std::vector<std::wstring> arguments;
    std::string error;
  };
  // The rows at index 1 and 2 are used again by position after the loop, so new rows belong after
  // them. Since an option takes whatever follows as its value, "--pid --dump_file C:\d.mdmp" fails
  // on the process id and not on a missing file.
  const Case cases[] = {
      {{L"--pid", L"12", L"--dump_file", L"C:\\d.mdmp"}, ""},
      {{L"--pid", L"12", L"--exception_ptr", L"00007FFE12345678", L"--thread_id", L"5", L"--dump_level", L"23",
        L"--dump_file", L"C:\\d.mdmp", L"--comment", L"x", L"--min_interval", L"60"},
       ""},
      // A value that starts with "--" is a value: the comment is the program's own text.
      {{L"--pid", L"12", L"--dump_file", L"C:\\d.mdmp", L"--comment", L"--frob"}, ""},
      {{L"--pid", L"12"}, "--pid and --dump_file are required"},
      {{L"--dump_file", L"C:\\d.mdmp"}, "--pid and --dump_file are required"},
      {{L"--pid", L"0", L"--dump_file", L"C:\\d.mdmp"}, "option --pid needs a process id"},
      {{L"--pid", L"-3", L"--dump_file", L"C:\\d.mdmp"}, "option --pid needs a process id"},
      {{L"--pid", L"12", L"--dump_file", L"C:\\d.mdmp", L"--exception_ptr", L"xyz"},
       "option --exception_ptr has a malformed value: xyz"},
      {{L"--pid", L"12", L"--dump_file", L"C:\\d.mdmp", L"--comment"}, "option --comment lacks its value"},
      {{L"--pid", L"12", L"--dump_file", L"C:\\d.mdmp", L"--extra", L"1"}, "unknown option --extra"},
      {{L"--frob"}, "unknown option --frob"},
      {{L"--pid", L"1", L"--frob"}, "unknown option --frob"},
      {{L"--pid", L"--dump_file", L"C:\\d.mdmp"}, "option --pid needs a process id"},
      {{L"--help"}, kHelp},
      {{L"-h"}, kHelp},
      {{L"--pid", L"12", L"-h"}, kHelp},
      {{L"--service", L"--help"}, kHelp},
      {{L"--service", L"-h"}, kHelp},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.arguments) label += kvn::platform::to_utf8(a) + " ";
    SCOPED_TRACE(label);
    std::vector<std::string> args = {KVN_DUMPWRIGHT_PATH};
    for (const auto& a : c.arguments) args.push_back(kvn::platform::to_utf8(a));
    // Help is checked on the program alone and not through parse_options, whose result for these
    // rows isn't tested here.
    if (c.error == kHelp) {
      const auto ran = kvn::testing::run_program(args, kvn::platform::machine::current().root() + "/dumpwright");
      EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
      EXPECT_EQ(ran.out.rfind("usage: Dumpwright.exe --pid N --dump_file PATH", 0), 0u) << ran.out;
      EXPECT_EQ(ran.err, "");
      continue;
    }
    std::string error;
    EXPECT_EQ(kvn::dumpwright::parse_options(c.arguments, error).has_value(), c.error.empty()) << error;
    // Accepted rows are only parsed. Running them would make the program try to dump whatever
    // process has the id 12.
    if (c.error.empty()) continue;
    EXPECT_EQ(error, c.error);
    // The rejected arguments go through the real program too, so that its error line and exit code
    // are held to what the parser says.
    const auto ran = kvn::testing::run_program(args, kvn::platform::machine::current().root() + "/dumpwright");
    EXPECT_EQ(ran.code, kvn::dumpwright::exit_bad_arguments) << ran.err;
    EXPECT_EQ(ran.err, "Dumpwright: " + c.error + "\n");
    EXPECT_EQ(ran.out, "");
  }
  std::string error;
  const auto full = kvn::dumpwright::parse_options(cases[1].arguments, error);
  ASSERT_TRUE(full);
  // The value was given as 00007FFE12345678, with no 0x in front, and must still be read as hex.
  EXPECT_EQ(full->exception_pointers, 0x7FFE12345678u);
  EXPECT_EQ(full->dump_level, 23);
  EXPECT_EQ(full->min_interval, 60);
  const auto comment = kvn::dumpwright::parse_options(cases[2].arguments, error);
  ASSERT_TRUE(comment);
  EXPECT_EQ(comment->comment, L"--frob");
  // 23 is 16+4+2+1 and 21 is 16+4+1, so the two levels differ only in the bit worth 2. One must
  // ask for full memory and the other must not.
  EXPECT_NE(kvn::dumpwright::dump_type_for_level(23) & 0x2, 0u) << "bit 2 of the level is full memory";
  EXPECT_EQ(kvn::dumpwright::dump_type_for_level(21) & 0x2, 0u);
}

}  // namespace
