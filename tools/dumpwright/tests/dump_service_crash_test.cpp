// The dump service as root on a machine folder that belongs to a user: a program of
// that user may have its dumps written only where, and as whom, it could write them
// itself, and a program that runs another one is let go.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/utf16.h"
#include "platform/debug/debug.h"
#include "platform/exceptions/exception.h"
#include "platform/exceptions/guarded.h"
#include "platform/files/files.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_stub.h"
#include "testing/child_process.h"
#include "testing/minidump_reader.h"
#include "testing/proc_status.h"

using kvn::testing::tracer_of;

extern char** environ;

namespace {

using kvn::testing::child_hear;
using kvn::testing::child_process;
using kvn::testing::child_say;

constexpr uid_t other_user = 65534;
constexpr const char* endpoint_name = "[identityTestDumpwright64]";

RPC_CLIENT_INTERFACE& service_interface() {
  static RPC_CLIENT_INTERFACE spec = [] {
    RPC_CLIENT_INTERFACE s{};
    s.Length = sizeof s;
    s.InterfaceId.SyntaxGUID = {0x15da0ced, 0x3e2d, 0x4f59, {0x8e, 0xac, 0xc7, 0xa3, 0xdd, 0x59, 0xc2, 0x96}};
    s.InterfaceId.SyntaxVersion = {3, 0};
    return s;
  }();
  return spec;
}

// Procedure 0 (register) or 1 (update) with a folder: the service's answer, or -1.
LONG call_service(RPC_BINDING_HANDLE binding, unsigned procedure, const std::wstring& folder) {
  LONG result = -1;
  kvn::platform::rpc::client_call call(binding, &service_interface(), procedure);
  call.in().put_unique_wstring(folder.c_str());
  for (int i = 0; i < 4; ++i) call.in().put_small(i == 1 || i == 2 ? 1 : 0);
  if (call.invoke() == RPC_S_OK) call.out().get_long(result);
  if (call.finish() != RPC_S_OK) result = -1;
  return result;
}

// A program of another user on its own machine: registers and updates folders as told,
// raises a dump request, runs another program.
KVN_TEST_CHILD(identity_program) {
  if (!CreateDirectoryW(L"C:\\OwnDumps", nullptr)) return 3;
  child_say("ready");
  RPC_BINDING_HANDLE binding = nullptr;
  while (const auto command = child_hear()) {
    std::istringstream words(*command);
    std::string verb, folder;
    words >> verb >> folder;
    if (verb == "register" || verb == "update") {
      if (binding == nullptr) {
        const std::wstring endpoint = kvn::platform::from_utf8(endpoint_name);
        RPC_WSTR text = nullptr;
        RpcStringBindingComposeW(nullptr, reinterpret_cast<RPC_WSTR>(const_cast<wchar_t*>(L"ncalrpc")), nullptr,
                                 reinterpret_cast<RPC_WSTR>(const_cast<wchar_t*>(endpoint.c_str())), nullptr, &text);
        RpcBindingFromStringBindingW(text, &binding);
        RpcStringFreeW(&text);
        DWORD service = 0;
        if (kvn::platform::rpc::binding_server_pid(binding, &service) == RPC_S_OK)
          kvn::platform::AllowDebugger(service);
      }
      const LONG answer = call_service(binding, verb == "register" ? 0 : 1, kvn::platform::from_utf8(folder));
      child_say(verb + " " + std::to_string(answer));
    } else if (verb == "request") {
      kvn::platform::guarded([] { RaiseException(0xCEDE0001, 0, 0, nullptr); }, kvn::platform::execute_handler_filter);
      child_say("requested");
    } else if (verb == "exec") {
      execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      child_say("exec failed");
    }
  }
  return 0;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The service as root on the machine `machine`: standard output on a pipe, its
// log (standard error) in a file.
class root_service {
 public:
  root_service(const std::string& machine, const std::string& log) : log_(log) {
    int out[2];
    if (pipe(out) != 0) return;
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "KVN_MACHINE=", 12) != 0) variables.emplace_back(*e);
    variables.push_back("KVN_MACHINE=" + machine);
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = KVN_DUMPWRIGHT_PATH;
    std::string endpoint = endpoint_name;
    char* argv[] = {program.data(), const_cast<char*>("--service"), const_cast<char*>("--endpoint"), endpoint.data(),
                    nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (log_fd >= 0) ::close(log_fd);
    out_ = out[0];
  }
  ~root_service() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // Waits (bounded) for the line that says it serves.
  bool serving() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c = 0;
      if (read(out_, &c, 1) != 1) return false;
      if (c == '\n') return line.rfind("Dumpwright service: serving ", 0) == 0;
      line += c;
    }
    return false;
  }
  // Waits (bounded) until its log holds `text`.
  bool logged(const std::string& text) const {
    for (int i = 0; i < 1000; ++i) {
      if (read_file(log_).find(text) != std::string::npos) return true;
      usleep(10000);
    }
    return false;
  }
  std::string log() const { return read_file(log_); }
  int stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(100000);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int out_ = -1;
};

class dump_service_identity_test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the service runs as root for a program of another user";
    auto probe = child_process::start("identity_program");
    if (ptrace(PTRACE_SEIZE, probe.pid(), nullptr, nullptr) != 0)
      GTEST_SKIP() << "PTRACE_SEIZE is refused here: " << std::strerror(errno);
    ptrace(PTRACE_INTERRUPT, probe.pid(), nullptr, nullptr);
    int status = 0;
    waitpid(probe.pid(), &status, __WALL);
    ptrace(PTRACE_DETACH, probe.pid(), nullptr, nullptr);
    std::string folder = "/tmp/kvn-dumpsvc-identity-XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    machine_ = folder;
    ASSERT_EQ(chown(machine_.c_str(), other_user, other_user), 0);
  }
  void TearDown() override {
    if (!machine_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(machine_, ignored);
    }
  }
  std::string machine_;
};

TEST_F(dump_service_identity_test, AProgramGetsDumpsOnlyWhereItMayWriteOwnedByItAndIsLetGoWhenItRunsAnotherProgram) {
  const child_process::other_user nobody{other_user, other_user, {"KVN_MACHINE=" + machine_}};
  auto program = child_process::start_as(&nobody, "identity_program");
  ASSERT_EQ(program.read_line(std::chrono::seconds(60)), "ready");
  const std::string root_only = machine_ + "/drive_c/RootOnly";
  ASSERT_EQ(mkdir(root_only.c_str(), 0700), 0);
  root_service service(machine_, machine_ + ".log");
  ASSERT_TRUE(service.serving()) << service.log();

  // Folders it can't write, or that do not exist, are refused; its own is taken.
  program.write_line("register C:\\RootOnly");
  EXPECT_EQ(program.read_line(), "register 5");
  program.write_line("register C:\\Absent");
  EXPECT_EQ(program.read_line(), "register 3");
  EXPECT_EQ(tracer_of(program.pid()), 0);
  program.write_line("register C:\\OwnDumps");
  ASSERT_EQ(program.read_line(), "register 0");
  EXPECT_NE(tracer_of(program.pid()), 0);
  program.write_line("update C:\\RootOnly");
  EXPECT_EQ(program.read_line(), "update 5");

  // Its request is dumped into its own folder (the refused update left it), owned by it.
  program.write_line("request");
  ASSERT_EQ(program.read_line(), "requested");
  std::vector<std::string> dumps;
  for (const auto& entry : std::filesystem::directory_iterator(machine_ + "/drive_c/OwnDumps"))
    dumps.push_back(entry.path());
  ASSERT_EQ(dumps.size(), 1u) << service.log();
  struct stat st {};
  ASSERT_EQ(stat(dumps[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, other_user);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const auto facts = kvn::testing::read_minidump(dumps[0]);
  ASSERT_EQ(facts.exit_code, 0) << facts.error;
  const auto exceptions = facts.with("exception");
  ASSERT_EQ(exceptions.size(), 1u);
  EXPECT_EQ(exceptions[0].rfind("exception " + std::to_string(program.pid()) + " CEDE0001 ", 0), 0u) << exceptions[0];
  EXPECT_TRUE(std::filesystem::is_empty(root_only));

  // Running another program ends the registration and the tracing.
  program.write_line("exec");
  for (int i = 0; i < 1000 && tracer_of(program.pid()) != 0; ++i) usleep(10000);
  EXPECT_EQ(tracer_of(program.pid()), 0);
  EXPECT_TRUE(service.logged("process " + std::to_string(program.pid()) + " ended or ran another program"))
      << service.log();
  EXPECT_EQ(read_file("/proc/" + std::to_string(program.pid()) + "/comm"), "sleep\n");
  EXPECT_EQ(service.stop(), 0);
  std::filesystem::remove(machine_ + ".log");
}

}  // namespace
