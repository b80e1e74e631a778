// The dump service as root on a machine folder that belongs to a user: a program of
// that user may have its dumps written only where, and as whom, it could write them
// itself, and a program that runs another one is let go; a program it runs that gains
// rights (set-user-id, set-group-id, a file capability) is neither debugged nor dumped
// for it.
#include <gtest/gtest.h>
#include <endian.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/utf16.h"
#include "platform/debug/debug.h"
#include "platform/exceptions/exception.h"
#include "platform/exceptions/guarded.h"
#include "platform/files/files.h"
#include "platform/rpc/detail/rpc_internal.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_stub.h"
#include "testing/child_process.h"
#include "testing/minidump_reader.h"
#include "testing/other_users.h"
#include "testing/proc_status.h"
#include "testing/temp_machine.h"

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

// The arguments of procedure 0 or 1: the folder, the first-chance flag, two 1s and
// the full-dump decision.
void put_arguments(kvn::platform::rpc::arg_writer& in, const std::wstring& folder, bool full_dump) {
  in.put_unique_wstring(folder.c_str());
  in.put_small(0);
  in.put_small(1);
  in.put_small(1);
  in.put_small(full_dump ? 1 : 0);
}

// Procedure 0 (register) or 1 (update) with a folder: the service's answer, or -1.
LONG call_service(RPC_BINDING_HANDLE binding, unsigned procedure, const std::wstring& folder, bool full_dump = false) {
  LONG result = -1;
  kvn::platform::rpc::client_call call(binding, &service_interface(), procedure);
  put_arguments(call.in(), folder, full_dump);
  if (call.invoke() == RPC_S_OK) call.out().get_long(result);
  if (call.finish() != RPC_S_OK) result = -1;
  return result;
}

// A binding to the service, which is also given the consent to debug this process.
RPC_BINDING_HANDLE bind_service() {
  RPC_BINDING_HANDLE binding = nullptr;
  const std::wstring endpoint = kvn::platform::from_utf8(endpoint_name);
  RPC_WSTR text = nullptr;
  RpcStringBindingComposeW(nullptr, reinterpret_cast<RPC_WSTR>(const_cast<wchar_t*>(L"ncalrpc")), nullptr,
                           reinterpret_cast<RPC_WSTR>(const_cast<wchar_t*>(endpoint.c_str())), nullptr, &text);
  RpcBindingFromStringBindingW(text, &binding);
  RpcStringFreeW(&text);
  DWORD service = 0;
  if (kvn::platform::rpc::binding_server_pid(binding, &service) == RPC_S_OK) kvn::platform::AllowDebugger(service);
  return binding;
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
      if (binding == nullptr) binding = bind_service();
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
    std::string folder = kvn::testing::temp_pattern("kvn-dumpsvc-identity");
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    if (const std::string closed = kvn::testing::folder_above_closed_to_others(folder); !closed.empty()) {
      ::rmdir(folder.c_str());
      GTEST_SKIP() << closed << " can't be passed by uid " << other_user << " (a private TMPDIR?)";
    }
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

// --- Set-user-id programs ------------------------------------------------------------

const char* sleep_program() { return access("/usr/bin/sleep", X_OK) == 0 ? "/usr/bin/sleep" : "/bin/sleep"; }

// What a copy of the system's sleep gains when it runs: effective uid 0 (set-user-id
// root), effective gid 0 (set-group-id root) or a permitted capability (a file
// capability) while its uids and gids stay those of the user who runs it.
enum class gain { user_id, group_id, capability };

// Whether the process's status at `status_path` shows the gain, read with system calls
// and a stack buffer only (usable in a forked copy of a process with threads).
bool shows_gain(const char* status_path, gain what) {
  char text[4096];
  const int fd = ::open(status_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  if (what == gain::capability) {
    const char* line = std::strstr(text, "\nCapPrm:");
    return line != nullptr && std::strtoull(line + 8, nullptr, 16) != 0;
  }
  const char* line = std::strstr(text, what == gain::user_id ? "\nUid:" : "\nGid:");
  if (line == nullptr) return false;
  char* end = nullptr;
  std::strtol(line + 5, &end, 10);              // real
  return std::strtol(end, nullptr, 10) == 0;  // effective
}

// Waits (bounded) until the process that held the write ends of `ran` (close-on-exec)
// has run a new program and its credentials show the new program's gain: the kernel
// closes the old image's descriptors just before it commits them.
bool wait_until_gained(int ran, const char* status_path, gain what) {
  pollfd p{ran, POLLIN, 0};
  char c = 0;
  if (poll(&p, 1, 60000) != 1 || ::read(ran, &c, 1) != 0) return false;
  for (int i = 0; i < 6000; ++i) {
    if (shows_gain(status_path, what)) return true;
    usleep(10000);
  }
  return false;
}

// The bytes of ASCII text in UTF-16LE.
std::string wide_bytes(const std::string& text) {
  std::string bytes;
  for (const char c : text) {
    bytes += c;
    bytes += '\0';
  }
  return bytes;
}

// Whether the file at `path` holds `bytes` anywhere (a failure when it can't be read). Read
// in pieces with plain reads: a full dump is tens of megabytes, and read whole through a
// stream it took a second each on a quiet host and several on busy cores.
bool file_holds(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "can't open " << path << ": " << std::strerror(errno);
    return false;
  }
  std::vector<char> buffer(1 << 20);
  std::size_t kept = 0;  // the end of the previous piece, where a match may begin
  bool found = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data() + kept, buffer.size() - kept);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ADD_FAILURE() << "can't read " << path << ": " << std::strerror(errno);
    if (n <= 0) break;
    const std::size_t have = kept + static_cast<std::size_t>(n);
    if (::memmem(buffer.data(), have, bytes.data(), bytes.size()) != nullptr) {
      found = true;
      break;
    }
    kept = std::min(have, bytes.size() - 1);
    std::memmove(buffer.data(), buffer.data() + have - kept, kept);
  }
  ::close(fd);
  return found;
}

// The registration request as a client's runtime writes it on its connection.
std::string registration_frame(const std::wstring& folder) {
  kvn::platform::rpc::arg_writer args;
  put_arguments(args, folder, false);
  kvn::platform::rpc::detail::frame_header header{};
  header.magic = kvn::platform::rpc::detail::frame_magic;
  header.version = kvn::platform::rpc::detail::frame_version;
  header.type = kvn::platform::rpc::detail::frame_request;
  header.call_id = 1;
  header.payload_length = static_cast<std::uint32_t>(args.bytes().size());
  header.interface_id = service_interface().InterfaceId.SyntaxGUID;
  header.major = 3;
  header.procnum = 0;
  std::string frame(reinterpret_cast<const char*>(&header), sizeof header);
  frame += args.bytes();
  return frame;
}

const char* gain_name(gain what) {
  switch (what) {
    case gain::user_id: return "user_id";
    case gain::group_id: return "group_id";
    case gain::capability: return "capability";
  }
  return "";
}

void PrintTo(gain what, std::ostream* out) { *out << gain_name(what); }

std::optional<gain> gain_named(const std::string& name) {
  for (const gain what : {gain::user_id, gain::group_id, gain::capability})
    if (name == gain_name(what)) return what;
  return std::nullopt;
}

// A program of the other user that connects to the service and forks: it runs the
// program (argv[1]) that gains what argv[2] names while its forked copy sends the
// registration over the connection it made once the gain shows. The copy says
// "register <answer>" (or "fault <status>").
KVN_TEST_CHILD(inherited_registrant) {
  if (argc < 3) return 3;
  const auto what = gain_named(argv[2]);
  if (!what) return 3;
  sockaddr_un address{};
  unsigned length = 0;
  if (!kvn::platform::rpc::detail::endpoint_address(kvn::platform::from_utf8(endpoint_name), &address, &length))
    return 4;
  const int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connection < 0 || ::connect(connection, reinterpret_cast<sockaddr*>(&address), length) != 0) return 5;
  const std::string frame = registration_frame(L"C:\\OwnDumps");
  const std::string status_path = "/proc/" + std::to_string(getpid()) + "/status";
  int ran[2];
  if (pipe2(ran, O_CLOEXEC) != 0) return 6;
  const pid_t sender = fork();
  if (sender < 0) return 7;
  if (sender == 0) {
    ::close(ran[1]);
    if (!wait_until_gained(ran[0], status_path.c_str(), *what)) _exit(8);
    if (::send(connection, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) _exit(9);
    timeval limit{60, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    kvn::platform::rpc::detail::frame_header reply{};
    LONG answer = -1;
    char line[64];
    if (::recv(connection, &reply, sizeof reply, MSG_WAITALL) != static_cast<ssize_t>(sizeof reply)) _exit(10);
    if (reply.type == kvn::platform::rpc::detail::frame_reply &&
        ::recv(connection, &answer, sizeof answer, MSG_WAITALL) == static_cast<ssize_t>(sizeof answer))
      std::snprintf(line, sizeof line, "register %ld\n", static_cast<long>(answer));
    else
      std::snprintf(line, sizeof line, "fault %u\n", reply.status);
    (void)!::write(1, line, std::strlen(line));
    _exit(0);
  }
  ::close(ran[0]);
  char* program_argv[] = {const_cast<char*>("gaining-sleep"), const_cast<char*>("30"), nullptr};
  execv(argv[1], program_argv);
  child_say("exec failed");
  return 11;
}

// A program of the other user registered with full dumps: one thread runs the
// set-user-id program (argv[1]) while the main thread raises dump requests in a loop.
KVN_TEST_CHILD(setuid_racer) {
  if (argc < 2) return 3;
  RPC_BINDING_HANDLE binding = bind_service();
  const LONG answer = call_service(binding, 0, L"C:\\OwnDumps", true);
  child_say("register " + std::to_string(answer));
  if (answer != 0) return 4;
  std::atomic<bool> go{false};
  char* program_argv[] = {const_cast<char*>("gaining-sleep"), const_cast<char*>("30"), nullptr};
  std::thread runner([&] {
    go.wait(false);
    execv(argv[1], program_argv);
    child_say("exec failed");
  });
  kvn::platform::guarded([] { RaiseException(0xCEDE0001, 0, 0, nullptr); }, kvn::platform::execute_handler_filter);
  go = true;
  go.notify_one();
  for (;;)
    kvn::platform::guarded([] { RaiseException(0xCEDE0001, 0, 0, nullptr); }, kvn::platform::execute_handler_filter);
}

// A copy of the system's sleep that gains rights when it runs (set-user-id root,
// set-group-id root or the file capability cap_net_raw+ep) in a folder of the other
// user that no one else may enter.
class dump_service_gaining_program_test : public dump_service_identity_test {
 protected:
  explicit dump_service_gaining_program_test(gain what) : gain_(what) {}

  void SetUp() override {
    dump_service_identity_test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    nobody_.environment = {"KVN_MACHINE=" + machine_};
    std::string folder = kvn::testing::temp_pattern("kvn-gaining");
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    program_folder_ = folder;
    ASSERT_EQ(chown(folder.c_str(), other_user, other_user), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    program_ = folder + "/gaining-sleep";
    std::error_code error;
    std::filesystem::copy_file(sleep_program(), program_, error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_EQ(chown(program_.c_str(), 0, 0), 0);
    switch (gain_) {
      case gain::user_id:
        ASSERT_EQ(chmod(program_.c_str(), 04755), 0);
        break;
      case gain::group_id:
        ASSERT_EQ(chmod(program_.c_str(), 02755), 0);
        break;
      case gain::capability: {
        ASSERT_EQ(chmod(program_.c_str(), 0755), 0);
        // Set after the owner and mode: a change of owner drops a file capability.
        vfs_cap_data capability{};
        capability.magic_etc = htole32(VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE);
        capability.data[0].permitted = htole32(1u << CAP_NET_RAW);
        if (setxattr(program_.c_str(), "security.capability", &capability, XATTR_CAPS_SZ_2, 0) != 0)
          GTEST_SKIP() << "a file capability can't be set on " << program_ << ": " << std::strerror(errno);
        break;
      }
    }
    if (const std::string reason = why_no_effect(); !reason.empty())
      GTEST_SKIP() << "the copy gains nothing for the other user here: " << reason;
    // The machine is the user's own from its first use on, with its folder C:\OwnDumps.
    auto first = child_process::start_as(&nobody_, "identity_program");
    ASSERT_EQ(first.read_line(std::chrono::seconds(60)), "ready");
    first.close_stdin();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), 0);
  }
  void TearDown() override {
    if (!program_folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(program_folder_, ignored);
    }
    dump_service_identity_test::TearDown();
  }

  // Empty when the copy, run alone by the other user, shows its gain (and, for a file
  // capability, keeps its /proc folder the user's, as a dumpable process does); else why not.
  std::string why_no_effect() {
    int ran[2];
    if (pipe2(ran, O_CLOEXEC) != 0) return std::string("no pipe: ") + std::strerror(errno);
    char* program_argv[] = {const_cast<char*>("gaining-sleep"), const_cast<char*>("30"), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
      if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, other_user, other_user, other_user) != 0 ||
          syscall(SYS_setresuid, other_user, other_user, other_user) != 0)
        _exit(126);
      execv(program_.c_str(), program_argv);
      _exit(127);
    }
    ::close(ran[1]);
    std::string reason = "no process";
    if (pid > 0) {
      const std::string folder = "/proc/" + std::to_string(pid);
      const std::string status = folder + "/status";
      pollfd p{ran[0], POLLIN, 0};
      char c = 0;
      reason = "the copy did not run";
      if (poll(&p, 1, 60000) == 1 && ::read(ran[0], &c, 1) == 0) {
        // Bounded: where the gain has no effect it never shows.
        bool shown = false;
        for (int i = 0; i < 500 && !shown; ++i) {
          shown = shows_gain(status.c_str(), gain_);
          if (!shown) usleep(10000);
        }
        struct stat st {};
        if (!shown)
          reason = gain_ == gain::capability ? "its permitted capabilities stay empty (no new privileges for this process?)"
                                             : "its effective id never turns to 0 (a nosuid mount of " +
                                                   program_folder_ + ", or no new privileges for this process)";
        else if (gain_ == gain::capability && (stat(folder.c_str(), &st) != 0 || st.st_uid != other_user))
          reason = "its /proc folder is not the user's (the kernel makes such a program not dumpable)";
        else
          reason.clear();
      }
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    ::close(ran[0]);
    return reason;
  }

  gain gain_;
  std::string program_folder_;
  std::string program_;
  child_process::other_user nobody_{other_user, other_user, {}};
};

class dump_service_setuid_test : public dump_service_gaining_program_test {
 protected:
  dump_service_setuid_test() : dump_service_gaining_program_test(gain::user_id) {}
};

class dump_service_inherited_connection_test : public dump_service_gaining_program_test,
                                               public ::testing::WithParamInterface<gain> {
 protected:
  dump_service_inherited_connection_test() : dump_service_gaining_program_test(GetParam()) {}
};

// The program the process runs gains what uid 65534 alone can't trace; its registration,
// sent from the forked copy once the gain shows, is refused and leaves it untraced.
TEST_P(dump_service_inherited_connection_test, ARegistrationOverAConnectionInheritedFromAProgramThatGainsRightsIsRefused) {
  root_service service(machine_, machine_ + ".log");
  ASSERT_TRUE(service.serving()) << service.log();
  auto program = child_process::start_as(&nobody_, "inherited_registrant", {program_, gain_name(gain_)});
  EXPECT_EQ(program.read_line(std::chrono::seconds(60)), "register 5") << service.log();
  EXPECT_EQ(tracer_of(program.pid()), 0);
  // It does run the program with its gain, untraced.
  EXPECT_TRUE(shows_gain(("/proc/" + std::to_string(program.pid()) + "/status").c_str(), gain_));
  EXPECT_EQ(service.stop(), 0);
  std::filesystem::remove(machine_ + ".log");
}

INSTANTIATE_TEST_SUITE_P(kinds, dump_service_inherited_connection_test,
                         ::testing::Values(gain::user_id, gain::group_id, gain::capability),
                         [](const ::testing::TestParamInfo<gain>& info) { return std::string(gain_name(info.param)); });

TEST_F(dump_service_setuid_test, NoDumpShowsASetUserIdProgramThatAThreadOfARegisteredProcessRuns) {
  root_service service(machine_, machine_ + ".log");
  ASSERT_TRUE(service.serving()) << service.log();
  const std::string folder = machine_ + "/drive_c/OwnDumps";
  std::vector<std::string> shown;  // the dumps that list the set-user-id program
  int rounds_shown = 0;
  // As many rounds as fit the time budget, up to the most asked for, and never fewer
  // than the least: each round is one more chance for the race to show.
  constexpr int most_rounds = 25;
  constexpr int least_rounds = 4;
  const auto budget_end = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  int rounds = 0;
  for (int round = 0; round < most_rounds && (round < least_rounds || std::chrono::steady_clock::now() < budget_end);
       ++round) {
    rounds = round + 1;
    auto program = child_process::start_as(&nobody_, "setuid_racer", {program_});
    ASSERT_EQ(program.read_line(std::chrono::seconds(60)), "register 0") << service.log();
    // The round ends once the program runs the set-user-id program unwatched: every
    // dump of the old image has been written (or removed) by then.
    bool ran = false;
    for (int i = 0; i < 6000 && !ran; ++i) {
      const auto uids = kvn::testing::ids_of(program.pid(), "Uid");
      ran = uids.size() == 4 && uids[1] == 0 && tracer_of(program.pid()) == 0;
      if (!ran) usleep(10000);
    }
    ASSERT_TRUE(ran) << "round " << round << "\n" << service.log();
    const std::size_t before = shown.size();
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      // Module names are written as UTF-16 text: a dump without that text lists no such
      // module (and reading every full dump with the reader would take seconds each).
      if (!file_holds(entry.path(), wide_bytes("gaining-sleep"))) {
        std::filesystem::remove(entry.path());
        continue;
      }
      const auto facts = kvn::testing::read_minidump(entry.path());
      for (const auto& module : facts.with("module"))
        if (module.find("gaining-sleep") != std::string::npos)
          shown.push_back("round " + std::to_string(round) + ": " + entry.path().filename().string() + ": " + module);
      std::filesystem::remove(entry.path());
    }
    if (shown.size() != before) ++rounds_shown;
  }
  EXPECT_TRUE(shown.empty()) << shown.size() << " dumps in " << rounds_shown << " of " << rounds << " rounds:\n"
                             << [&] {
                                  std::string all;
                                  for (const auto& line : shown) all += line + "\n";
                                  return all;
                                }();
  EXPECT_EQ(service.stop(), 0);
  std::filesystem::remove(machine_ + ".log");
}

}  // namespace
