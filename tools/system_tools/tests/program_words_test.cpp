// The system tools' program as a user starts it by its own name: its usage, an option
// it does not take, and the words that are the tools'.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/program_run.h"
#include "testing/system_tools.h"

namespace {

std::string machine_folder() {
  const char* folder = std::getenv("KVN_MACHINE");
  return folder ? folder : "";
}

// Runs a program to its end on this test's machine, its console output in files.
kvn::testing::program_outcome run_program(const std::vector<std::string>& args) {
  static int counter = 0;
  return kvn::testing::run_program(args, machine_folder() + "/program" + std::to_string(++counter),
                                   {"KVN_MACHINE=" + machine_folder()});
}

// The system tools' stand-in by its own name takes --help (or -h) and --install alone:
// another option, and a first word that names no tool, are usage errors; called as a tool (by that name,
// or after it as the first argument) every argument is the tool's, so ipconfig answers
// them as ipconfig does.
TEST(SystemToolsProgram, HelpAndWordsThatAreTheTools) {
  const std::string program = kvn::testing::system_tools_program();
  const std::string ipconfig = machine_folder() + "/ipconfig";
  ASSERT_EQ(::symlink(program.c_str(), ipconfig.c_str()), 0) << ipconfig;
  const std::string usage = "usage: kvn_system_tools --install | TOOL [ARGS...] | --help\n";
  const std::string ipconfig_refusal = "\r\nError: unrecognized or incomplete command line.\r\n";
  const auto not_a_tool = [](const std::string& word) {
    return "kvn_system_tools: '" + word +
           "' is not one of the tools of this program (ipconfig, netstat, nslookup, powershell, msinfo32)\n";
  };
  struct row {
    std::vector<std::string> args;
    int code;
    std::string out;  // what standard output starts with
    std::string err;  // what standard error starts with
  };
  const row rows[] = {
      {{program, "--help"}, 0, usage, ""},
      {{program, "-h"}, 0, usage, ""},
      {{program}, 1, "", "kvn_system_tools: missing TOOL, --install or --help\n" + usage},
      {{program, "--install", "extra"}, 1, "", "kvn_system_tools: unexpected argument extra\n" + usage},
      {{program, "--help", "extra"}, 1, "", "kvn_system_tools: unexpected argument extra\n" + usage},
      // An option it does not take is named as the other programs name one; a first word
      // that is no tool is a usage error too.
      {{program, "--bogus"}, 1, "", "kvn_system_tools: unknown option --bogus\n" + usage},
      {{program, "--version"}, 1, "", "kvn_system_tools: unknown option --version\n" + usage},
      {{program, "-x"}, 1, "", "kvn_system_tools: unknown option -x\n" + usage},
      {{program, "-"}, 1, "", not_a_tool("-") + usage},
      {{program, ""}, 1, "", not_a_tool("") + usage},
      {{program, "extra"}, 1, "", not_a_tool("extra") + usage},
      {{ipconfig, "--help"}, 1, "", ipconfig_refusal},
      {{ipconfig, "-h"}, 1, "", ipconfig_refusal},
      {{ipconfig, "--install"}, 1, "", ipconfig_refusal},
      {{program, "ipconfig", "--help"}, 1, "", ipconfig_refusal},
  };
  for (const row& r : rows) {
    std::string label;
    for (const auto& a : r.args) label += a + " ";
    SCOPED_TRACE(label);
    const kvn::testing::program_outcome run = run_program(r.args);
    EXPECT_EQ(run.code, r.code) << run.out << run.err;
    EXPECT_EQ(run.out.rfind(r.out, 0), 0u) << run.out;
    EXPECT_EQ(run.err.rfind(r.err, 0), 0u) << run.err;
    if (r.err.empty()) { EXPECT_EQ(run.err, ""); }
    if (r.out.empty()) { EXPECT_EQ(run.out, ""); }
  }
}

}  // namespace
