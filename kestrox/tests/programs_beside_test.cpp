// The programs built beside the reporter (the outside dumper, the crash demo, the
// system tools' stand-in, regtool, the stand-in submit backend) as a user starts them:
// their help fits 80 columns and a wrong word is named in one line; on a machine folder
// that can't be used they end with one line naming it; the dumper's usage and options.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/program_run.h"
#include "testing/system_tools.h"

namespace {

std::string machine_folder() {
  const char* folder = std::getenv("KVN_MACHINE");
  return folder ? folder : "";
}

using finished = kvn::testing::program_outcome;

// Runs a program to its end with KVN_MACHINE set to `machine`, its console output in files.
finished run_program(const std::vector<std::string>& args, const std::string& machine) {
  static int counter = 0;
  return kvn::testing::run_program(args, machine_folder() + "/program" + std::to_string(++counter),
                                   {"KVN_MACHINE=" + machine});
}

std::size_t line_count(const std::string& text) {
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

// The lines of a text (a last line without its newline included).
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The columns a line of UTF-8 text takes: its characters, continuation bytes aside.
std::size_t columns(const std::string& line) {
  std::size_t count = 0;
  for (unsigned char c : line) count += (c & 0xC0) != 0x80;
  return count;
}

// Every program's --help fits 80 columns; a wrong word (an unknown option, a command
// that does not exist, an argument past the ones it takes) is one line on standard
// error that starts with the program's name and names the word, then at most the one
// usage line, and a non-zero exit code.
TEST(ProgramsBesideTheReporter, HelpFitsEightyColumnsAndAWrongWordIsNamed) {
  struct wrong_word {
    std::vector<std::string> args;  // after the program's path
    std::string word;
  };
  struct program {
    std::string path;
    std::string name;  // what its own lines start with
    std::vector<wrong_word> wrong;
    bool help_exits_0 = true;  // kestrox's code is its run's (8 on a machine without the product)
  };
  const std::string records = machine_folder() + "/records";
  const program programs[] = {
      {KVN_KESTROX_PATH, "kestrox", {}, false},
      {KVN_REGTOOL_PATH,
       "regtool",
       {{{"--bogus"}, "--bogus"}, {{"bogus"}, "bogus"}, {{"query", "HKLM\\SOFTWARE", "n", "extra"}, "extra"}}},
      {KVN_SUBMIT_BACKEND_PATH,
       "kvn_submit_backend",
       {{{"--bogus"}, "--bogus"}, {{"--records", records, "extra"}, "extra"}}},
      {kvn::testing::system_tools_program(),
       "kvn_system_tools",
       {{{"--bogus"}, "--bogus"}, {{"bogus"}, "bogus"}, {{"--install", "extra"}, "extra"}}},
      {KVN_CRASH_DEMO_PATH, "kvn_crash_demo", {{{"--bogus"}, "--bogus"}, {{"a", "b"}, "b"}}},
      {KVN_DUMPWRIGHT_PATH, "Dumpwright", {{{"--bogus"}, "--bogus"}, {{"--service", "--bogus"}, "--bogus"}}},
  };
  for (const program& p : programs) {
    SCOPED_TRACE(p.name);
    const finished help = run_program({p.path, "--help"}, machine_folder());
    if (p.help_exits_0) { EXPECT_EQ(help.code, 0) << help.err; }
    EXPECT_GT(line_count(help.out), 0u);
    for (const std::string& line : lines_of(help.out)) EXPECT_LE(columns(line), 80u) << line;
    for (const wrong_word& w : p.wrong) {
      std::vector<std::string> args = {p.path};
      args.insert(args.end(), w.args.begin(), w.args.end());
      std::string label;
      for (const auto& a : w.args) label += a + " ";
      SCOPED_TRACE(label);
      const finished run = run_program(args, machine_folder());
      EXPECT_NE(run.code, 0);
      EXPECT_EQ(run.out, "");
      const std::vector<std::string> err = lines_of(run.err);
      ASSERT_FALSE(err.empty());
      EXPECT_EQ(err[0].rfind(p.name + ": ", 0), 0u) << run.err;
      EXPECT_NE(err[0].find(w.word), std::string::npos) << run.err;
      EXPECT_LE(err.size(), 2u) << run.err;
      if (err.size() == 2) { EXPECT_EQ(err[1].rfind("usage: ", 0), 0u) << run.err; }
    }
  }
}

TEST(ProgramsBesideTheReporter, MachineFolderThatIsAFileEndsThemWithOneLineNamingIt) {
  const std::string not_a_folder = machine_folder() + "/machine-file";
  std::ofstream(not_a_folder) << "a file where the machine folder is expected";
  const std::vector<std::string> cases[] = {
      {KVN_DUMPWRIGHT_PATH, "--pid", "1", "--dump_file", "C:\\x.mdmp"},
      {KVN_DUMPWRIGHT_PATH, "--service"},
      {KVN_CRASH_DEMO_PATH, "C:\\dumps"},
      {kvn::testing::system_tools_program(), "--install"},
  };
  for (const auto& args : cases) {
    std::string label;
    for (const auto& a : args) label += a + " ";
    const finished run = run_program(args, not_a_folder);
    EXPECT_EQ(run.code, 2) << label << run.err;
    EXPECT_EQ(line_count(run.err), 1u) << label << run.err;
    EXPECT_NE(run.err.find(not_a_folder), std::string::npos) << label << run.err;
    EXPECT_NE(run.err.find(": Not a directory"), std::string::npos) << label << run.err;
    const std::string program = args[0].substr(args[0].rfind('/') + 1);
    const std::string name = program == "Dumpwright.exe" ? "Dumpwright" : program;
    EXPECT_EQ(run.err.rfind(name + ": ", 0), 0u) << label << run.err;
  }
}

TEST(ProgramsBesideTheReporter, DumpwrightUsageAndAnEndpointWithoutValue) {
  const finished help = run_program({KVN_DUMPWRIGHT_PATH, "--help"}, machine_folder());
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.rfind("usage: Dumpwright.exe --pid N --dump_file PATH", 0), 0u) << help.out << help.err;
  EXPECT_NE(help.out.find("Dumpwright.exe --service [--endpoint NAME]"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");

  const finished endpoint = run_program({KVN_DUMPWRIGHT_PATH, "--service", "--endpoint"}, machine_folder());
  EXPECT_EQ(endpoint.code, 2);
  EXPECT_EQ(endpoint.err, "Dumpwright: option --endpoint needs a value\n");
  EXPECT_EQ(endpoint.out, "");
}

}  // namespace
