// The programs built beside the reporter (the outside dumper, the crash demo, the
// system tools' stand-in) as a user starts them: on a machine folder that can't be
// used they end with one line naming it, and the dumper's usage and options.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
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
  EXPECT_EQ(help.code, 2);
  EXPECT_EQ(help.out.rfind("usage: Dumpwright.exe --pid N --dump_file PATH", 0), 0u) << help.out << help.err;
  EXPECT_NE(help.out.find("Dumpwright.exe --service [--endpoint NAME]"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");

  const finished endpoint = run_program({KVN_DUMPWRIGHT_PATH, "--service", "--endpoint"}, machine_folder());
  EXPECT_EQ(endpoint.code, 2);
  EXPECT_EQ(endpoint.err, "Dumpwright: option --endpoint needs a value\n");
  EXPECT_EQ(endpoint.out, "");
}

}  // namespace
