// The dump service end to end: the Dumpwright service as a process of its own and
// programs with the crash guard that register with it, ask it for dumps, crash and
// uninstall; the dumps are read back with the independent reader.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "framework/core/dump_request.h"
#include "framework/crashguard/crashguard_module.h"
#include "framework/crashguard/dump_service.h"
#include "framework/crashguard/tests/crashguard_fixture.h"
#include "framework/instkit/product_identity.h"
#include "framework/log/tests/sink_capture.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_stub.h"
#include "platform/system/system_info.h"
#include "platform/threads/thread.h"
#include "testing/child_process.h"
#include "testing/minidump_reader.h"
#include "testing/proc_status.h"

using kvn::testing::tracer_of;

extern char** environ;

namespace kvn::crashguard {
namespace {

using kvn::testing::child_hear;
using kvn::testing::child_process;
using kvn::testing::child_say;
using testing::dump_directory;

std::wstring endpoint() {
  std::wstring brand = kvn::product_info::get_product_identity().brand;
  for (auto& c : brand) c = static_cast<wchar_t>(std::towlower(c));
  return L"[" + brand + L"Dumpwright64]";
}

__attribute__((no_sanitize("undefined"), noinline)) void write_through_null() {
  volatile char* target = nullptr;
  *target = 1;
}

// Procedure 0 called directly, as a second registration of this process: the answer.
LONG register_again() {
  RPC_WSTR text = nullptr;
  std::wstring name = endpoint();
  RpcStringBindingComposeW(nullptr, reinterpret_cast<RPC_WSTR>(const_cast<wchar_t*>(L"ncalrpc")), nullptr,
                           reinterpret_cast<RPC_WSTR>(name.data()), nullptr, &text);
  RPC_BINDING_HANDLE binding = nullptr;
  RpcBindingFromStringBindingW(text, &binding);
  RpcStringFreeW(&text);
  static RPC_CLIENT_INTERFACE spec = [] {
    RPC_CLIENT_INTERFACE s{};
    s.Length = sizeof s;
    s.InterfaceId.SyntaxGUID = {0x15da0ced, 0x3e2d, 0x4f59, {0x8e, 0xac, 0xc7, 0xa3, 0xdd, 0x59, 0xc2, 0x96}};
    s.InterfaceId.SyntaxVersion = {3, 0};
    return s;
  }();
  LONG result = -1;
  {
    kvn::platform::rpc::client_call call(binding, &spec, 0);
    call.in().put_unique_wstring(dump_directory.c_str());
    for (int i = 0; i < 4; ++i) call.in().put_small(i == 1 || i == 2 ? 1 : 0);
    if (call.invoke() == RPC_S_OK) call.out().get_long(result);
    if (call.finish() != RPC_S_OK) result = -1;
  }
  RpcBindingFree(&binding);
  return result;
}

// A program with the crash guard and the dump-service flag; steps on command.
KVN_TEST_CHILD(service_client) {
  testing::no_settings settings;
  set_crash_settings_for_testing(&settings);
  kvn::log::testing::captured_stream log;
  kvn::log::SetConsoleOutput(log.get(), 0);
  const std::int32_t installed = GlobalModuleHolder::Get().InstallWithDumper(dump_directory, L"C:\\Empty", 0x3EF, 3);
  const std::string text = log.text();
  std::string line = "none";
  for (const char* candidate : {"external debugger attached", "external dumping enabled", "only internal dumping available"})
    if (text.find(candidate) != std::string::npos) line = candidate;
  child_say(std::to_string(installed) + " " + std::to_string(IsDebuggerPresent()) + " " +
            std::to_string(tracer_of(getpid())) + " " + std::to_string(GetCurrentThreadId()) + " " + line);
  while (const auto command = child_hear()) {
    if (*command == "request") {
      kvn::exceptions::request_dump(1, "asked by the test");
      child_say("requested");
    } else if (*command == "again") {
      child_say("again " + std::to_string(register_again()));
    } else if (*command == "null") {
      write_through_null();
    } else if (*command == "uninstall") {
      const bool done = GlobalModuleHolder::Get().Uninstall();
      child_say("uninstalled " + std::to_string(done) + " " + std::to_string(tracer_of(getpid())) + " " +
                std::to_string(detail::DumpServiceBound()));
    } else if (*command == "exit") {
      break;
    }
  }
  kvn::log::SetConsoleOutput(nullptr, 0);
  return 0;
}

// The service program as a process of its own, its output on a pipe.
class service_process {
 public:
  bool start() {
    int out[2];
    if (pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::wstring name = endpoint();
    std::string endpoint_text(name.begin(), name.end());
    std::string program = KVN_DUMPWRIGHT_PATH;
    char* argv[] = {program.data(), const_cast<char*>("--service"), const_cast<char*>("--endpoint"),
                    endpoint_text.data(), nullptr};
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
    if (spawned != 0) return false;
    const auto line = read_line();
    return line && line->rfind("Dumpwright service: serving ", 0) == 0;
  }
  std::optional<std::string> read_line() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c = 0;
      if (read(out_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
    return std::nullopt;
  }
  // Kills the service at once (nothing of it lets the programs go) and reaps it.
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Ends the service as a service manager does: its exit code.
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 300 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(100000);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~service_process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

struct client_start {
  std::string installed, debugger, tracer, thread, line;
};

client_start parse_start(const std::string& text) {
  client_start s;
  std::istringstream in(text);
  in >> s.installed >> s.debugger >> s.tracer >> s.thread;
  std::getline(in, s.line);
  if (!s.line.empty() && s.line[0] == ' ') s.line.erase(0, 1);
  return s;
}

kvn::testing::minidump_facts read_only_dump(const std::wstring& suffix) {
  const auto files = testing::dump_files();
  EXPECT_EQ(files.size(), 1u);
  if (files.size() != 1) return {};
  EXPECT_TRUE(files[0].ends_with(suffix)) << std::string(files[0].begin(), files[0].end());
  auto facts = kvn::testing::read_minidump(testing::host_of(dump_directory + L"\\" + files[0]));
  DeleteFileW((dump_directory + L"\\" + files[0]).c_str());
  return facts;
}

class dump_service_test : public testing::crash_guard_test {
 protected:
  void SetUp() override {
    crash_guard_test::SetUp();
    for (const std::wstring& file : testing::dump_files()) DeleteFileW((dump_directory + L"\\" + file).c_str());
    // The service needs to seize the programs: try it once on a child of our own.
    auto probe = child_process::start("service_client", {});
    if (ptrace(PTRACE_SEIZE, probe.pid(), nullptr, nullptr) != 0)
      GTEST_SKIP() << "PTRACE_SEIZE is refused on this host (" << std::strerror(errno)
                   << "): no CAP_SYS_PTRACE, Yama's ptrace_scope 2 or 3, or a seccomp profile";
    ptrace(PTRACE_INTERRUPT, probe.pid(), nullptr, nullptr);
    int status = 0;
    waitpid(probe.pid(), &status, __WALL);
    ptrace(PTRACE_DETACH, probe.pid(), nullptr, nullptr);
  }
};

TEST_F(dump_service_test, TheServiceDumpsRequestsAndCrashesOfRegisteredProgramsAndLetsThemGo) {
  service_process service;
  ASSERT_TRUE(service.start());

  // Registered: the service is the tracer, the program sees no debugger.
  auto program = child_process::start("service_client");
  auto start = parse_start(program.read_line(std::chrono::seconds(60)).value_or(""));
  EXPECT_EQ(start.installed, "0");
  EXPECT_EQ(start.line, "external debugger attached");
  EXPECT_EQ(start.debugger, "0");
  // The tracer is a thread of the service.
  EXPECT_EQ(access(("/proc/" + std::to_string(service.pid()) + "/task/" + start.tracer).c_str(), F_OK), 0)
      << start.tracer;

  // A dump request: written by the service while the program goes on.
  program.write_line("request");
  EXPECT_EQ(program.read_line(), "requested");
  auto facts = read_only_dump(L"e-request.mdmp");
  ASSERT_EQ(facts.exit_code, 0) << facts.error;
  auto exceptions = facts.with("exception");
  ASSERT_EQ(exceptions.size(), 1u);
  EXPECT_EQ(exceptions[0].rfind("exception " + start.thread + " CEDE0101 ", 0), 0u) << exceptions[0];
  EXPECT_FALSE(facts.with("module").empty());

  // A second registration of the same process.
  program.write_line("again");
  EXPECT_EQ(program.read_line(), "again 183");

  // Uninstall: 0x60AA0003 makes the service let go before the raise returns.
  program.write_line("uninstall");
  EXPECT_EQ(program.read_line(), "uninstalled 1 0 0");
  program.write_line("exit");
  EXPECT_EQ(program.wait_for(std::chrono::seconds(60)), 0);
  EXPECT_TRUE(testing::dump_files().empty());

  // A crash: one dump, the service's, with the fault and its address.
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // it may still be traced when it ends
  auto crashing = child_process::start("service_client");
  unsetenv("ASAN_OPTIONS");
  start = parse_start(crashing.read_line(std::chrono::seconds(60)).value_or(""));
  EXPECT_EQ(start.line, "external debugger attached");
  crashing.write_line("null");
  EXPECT_EQ(crashing.wait_for(std::chrono::seconds(120)), 5);
  facts = read_only_dump(L"e-unhandled.mdmp");
  ASSERT_EQ(facts.exit_code, 0) << facts.error;
  exceptions = facts.with("exception");
  ASSERT_EQ(exceptions.size(), 1u);
  EXPECT_EQ(exceptions[0].rfind("exception " + start.thread + " C0000005 ", 0), 0u) << exceptions[0];
  EXPECT_TRUE(exceptions[0].ends_with(" 1 0")) << exceptions[0];
  bool thread_listed = false;
  for (const auto& thread : facts.with("thread")) thread_listed |= thread.rfind("thread " + start.thread + " ", 0) == 0;
  EXPECT_TRUE(thread_listed);
  EXPECT_FALSE(facts.with("module").empty());

  // A registered program that is killed leaves the service serving the next one.
  auto killed = child_process::start("service_client");
  start = parse_start(killed.read_line(std::chrono::seconds(60)).value_or(""));
  EXPECT_EQ(start.line, "external debugger attached");
  killed.kill(SIGKILL);
  killed.wait();

  // The service ends: a program registered then runs on unwatched.
  auto left = child_process::start("service_client");
  start = parse_start(left.read_line(std::chrono::seconds(60)).value_or(""));
  EXPECT_EQ(start.line, "external debugger attached");
  EXPECT_EQ(service.stop(), 0);
  EXPECT_EQ(tracer_of(left.pid()), 0);
  left.write_line("exit");
  EXPECT_EQ(left.wait_for(std::chrono::seconds(60)), 0);

  // Without the service the install falls back to its own filter.
  auto alone = child_process::start("service_client");
  start = parse_start(alone.read_line(std::chrono::seconds(60)).value_or(""));
  EXPECT_EQ(start.installed, "1");
  EXPECT_EQ(start.line, "only internal dumping available");
  EXPECT_EQ(start.tracer, "0");
  alone.write_line("uninstall");
  EXPECT_EQ(alone.read_line(), "uninstalled 1 0 0");
  alone.write_line("exit");
  EXPECT_EQ(alone.wait_for(std::chrono::seconds(60)), 0);
}

TEST_F(dump_service_test, AProgramWhoseServiceWasKilledWritesItsOwnDumps) {
  service_process service;
  ASSERT_TRUE(service.start());
  auto program = child_process::start("service_client");
  const auto start = parse_start(program.read_line(std::chrono::seconds(60)).value_or(""));
  EXPECT_EQ(start.installed, "0");
  EXPECT_EQ(start.line, "external debugger attached");
  service.kill_now();
  EXPECT_EQ(tracer_of(program.pid()), 0);

  // The request: dumped by the program itself, which goes on.
  program.write_line("request");
  EXPECT_EQ(program.read_line(), "requested");
  auto facts = read_only_dump(L"i-manual.mdmp");
  ASSERT_EQ(facts.exit_code, 0) << facts.error;
  auto exceptions = facts.with("exception");
  ASSERT_EQ(exceptions.size(), 1u);
  EXPECT_EQ(exceptions[0].rfind("exception " + start.thread + " CEDE0101 ", 0), 0u) << exceptions[0];

  // The crash: dumped by its own filter, with the crashing thread and the fault.
  program.write_line("null");
  EXPECT_TRUE(program.wait_for(std::chrono::seconds(120)).has_value());
  facts = read_only_dump(L"i-unhandled.mdmp");
  ASSERT_EQ(facts.exit_code, 0) << facts.error;
  exceptions = facts.with("exception");
  ASSERT_EQ(exceptions.size(), 1u);
  EXPECT_EQ(exceptions[0].rfind("exception " + start.thread + " C0000005 ", 0), 0u) << exceptions[0];
  bool thread_listed = false;
  for (const auto& thread : facts.with("thread")) thread_listed |= thread.rfind("thread " + start.thread + " ", 0) == 0;
  EXPECT_TRUE(thread_listed);
}

}  // namespace
}  // namespace kvn::crashguard
