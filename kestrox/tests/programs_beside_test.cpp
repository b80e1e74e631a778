// The programs built beside the reporter (the outside dumper, the crash demo, the
// system tools' stand-in) as a user starts them: on a machine folder that can't be
// used they end with one line naming it, and the dumper's usage and options.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/system_tools.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::string machine_folder() {
  const char* folder = std::getenv("KVN_MACHINE");
  return folder ? folder : "";
}

std::string read_host_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct finished {
  std::optional<int> code;  // nullopt: still running past the bound (then killed)
  std::string out;
  std::string err;
};

// Runs a program to its end with KVN_MACHINE set to `machine`, its console output in files.
finished run_program(const std::vector<std::string>& args, const std::string& machine) {
  static int counter = 0;
  const std::string base = machine_folder() + "/program" + std::to_string(++counter);
  std::vector<std::string> all = args;
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (std::string(*entry).rfind("KVN_MACHINE=", 0) != 0) environment.emplace_back(*entry);
  environment.push_back("KVN_MACHINE=" + machine);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  finished result;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!result.code) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  result.out = read_host_file(base + ".out");
  result.err = read_host_file(base + ".err");
  return result;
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
