// The crash demo as a program, with arguments it cannot crash with as it should: a
// dump folder that is no existing folder of the machine and "--help" end it with an
// exit code and a line, before any crash.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/machine.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::string read_host_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct outcome {
  std::optional<int> code;  // nullopt: still running past the bound (then killed)
  std::string out;
  std::string err;
};

// Runs the demo on the test's machine (KVN_MACHINE is inherited) with its standard
// output and error in files of the machine folder.
outcome run_demo(const std::vector<std::string>& args) {
  const std::string root = kvn::platform::machine::current().root();
  const std::string out_path = root + "/demo.out", err_path = root + "/demo.err";
  std::vector<std::string> all = {KVN_CRASH_DEMO_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  outcome result;
  if (rc != 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  result.out = read_host_file(out_path);
  result.err = read_host_file(err_path);
  return result;
}

TEST(CrashDemoProgram, AFolderThatIsNoExistingFolderEndsItWithOneLineAndNoCrash) {
  const std::string root = kvn::platform::machine::current().root();
  std::ofstream(root + "/drive_c/plain") << "a file where a folder is needed";
  for (const std::string folder : {"C:\\No Such Folder", "C:\\plain"}) {
    SCOPED_TRACE(folder);
    const auto ran = run_demo({folder});
    EXPECT_EQ(ran.code, 2) << ran.out << ran.err;
    EXPECT_EQ(ran.err, "kvn_crash_demo: " + folder + " is not an existing folder\n");
    // The crashing thread was never started.
    EXPECT_EQ(ran.out.find("writes to address"), std::string::npos) << ran.out;
  }
}

TEST(CrashDemoProgram, HelpPrintsTheUsage) {
  const auto ran = run_demo({"--help"});
  EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
  EXPECT_EQ(ran.out.rfind("usage: kvn_crash_demo DUMP_FOLDER", 0), 0u) << ran.out;
  EXPECT_EQ(ran.err, "");
}

}  // namespace
