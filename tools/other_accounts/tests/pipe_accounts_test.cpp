// Pipes between accounts on a machine folder that an ordinary account owns: another
// account (nobody, and a second ordinary uid with no name) that takes a pipe name or
// talks to a pipe of the owner's, next to the owner's and root's Pipelane servers and
// clients. Each name the machine serves is a socket file in its pipes/ folder: on a
// closed machine no other account binds one or reaches one, on an opened machine no
// client of the owner takes another account's server for its own, and the owner's and
// root's servers still reach the other account's clients.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pipelane/pipelane.h"
#include "pipelane/tests/recorder.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "platform/files/files.h"
#include "platform/pipes/named_pipe.h"
#include "platform/pipes/pipe_name.h"
#include "testing/child_process.h"
#include "tools/other_accounts/tests/accounts.h"
#include "testing/other_users.h"
#include "testing/process_whereabouts.h"
#include "testing/program_run.h"

namespace kvn {
namespace {

using testing::child_process;
using namespace std::chrono_literals;

using namespace other_accounts;

constexpr const char* kOwnersSession = "1";
constexpr const char* kOwnersTray = "\\\\.\\pipe\\OwnersTray";

// The pipe's key on the machine folder `root`, as the layer computes it: two FNV-1a
// hashes over the folder's path as named, a NUL and the folded name.
std::string pipe_key(const std::string& root, const std::string& full_name) {
  const std::wstring name = platform::from_utf8(full_name.substr(std::string("\\\\.\\pipe\\").size()));
  std::string identity = root;
  identity.push_back('\0');
  identity += platform::to_utf8(platform::fold_pipe_name(name));
  auto hash = [&](std::uint64_t basis) {
    for (unsigned char c : identity) {
      basis ^= c;
      basis *= 0x100000001b3ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(basis));
    return std::string(text);
  };
  return hash(0xcbf29ce484222325ull) + hash(0x84222325cbf29ce4ull);
}

// The abstract socket name a pipe had before its socket was a file in pipes/.
sockaddr_un abstract_address(const std::string& key, socklen_t* length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "kvn-pipe-" + key;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

// The address of the pipe's socket file through the descriptor `pipes` of the folder.
sockaddr_un file_address(int pipes, const std::string& key, socklen_t* length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = "/proc/self/fd/" + std::to_string(pipes) + "/" + key + ".sock";
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return addr;
}

// What a bare connection to `addr` meets: "<errno>" when the connect fails, "closed" when
// the other end closes it after the connect request byte and one message, else
// "read <n>" with the bytes that came back within 5 s.
std::string bare_exchange(const sockaddr_un& addr, socklen_t length) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    const int error = errno;
    ::close(fd);
    return std::to_string(error);
  }
  // "C", then a message of type 40 that asks for a reply, as a Pipelane client sends it.
  const std::string text = "secret";
  std::string frame = "C";
  const std::uint32_t session = 0;
  frame.append(reinterpret_cast<const char*>(&session), 4);
  frame += std::string("\x28\x00\x01", 3);
  const std::uint16_t size = static_cast<std::uint16_t>(text.size());
  frame.append(reinterpret_cast<const char*>(&size), 2);
  frame += text;
  ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  std::size_t got = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) break;
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == 0 ? "closed" : "read " + std::to_string(got);
}

// Runs Pipelane ends and bare sockets for the rows. argv[1] is the role:
//   "tray-server NAME", "free-server NAME": says "serving" or "not started";
//   "tray-client NAME", "free-client VALUE NAME": says "client" or "client not started";
//   "squat ROOT KEY": binds the key's abstract name and its socket file in ROOT/pipes and
//     listens on both: says "abstract <0|errno> file <0|errno>";
//   "bare-client ROOT KEY": says "abstract <what> file <what>" (bare_exchange);
//   "pipe-calls NAME": the pipe calls on NAME, each "<call> <last error>" (or
//     "<call> exception"): CreateNamedPipeW, CreateFileW, WaitNamedPipeW, pipe_serving_process;
// then answers lines until "stop" or the end of its input: "send TEXT" (a client asks its
// server for a reply: "sent <reply>" or "send failed"), "push VALUE TEXT" (a server asks a
// client for a reply: "pushed <reply>" or "push failed"), "report" (the messages its
// callback got: "got" and " <type>:<data>" each; a squatter: "connections <n>").
KVN_TEST_CHILD(pipe_account_peer) {
  const std::string role = argv[1];
  pipelane::testing::Recorder calls;
  void* server = nullptr;
  void* client = nullptr;
  std::vector<int> squatted;
  if (role == "tray-server" || role == "free-server") {
    const std::wstring name = platform::from_utf8(argv[2]);
    server = role == "tray-server" ? StartTrayServer(name.c_str(), &calls, &pipelane::testing::Recorder::Callback)
                                   : StartFreeServer(name.c_str(), &calls, &pipelane::testing::Recorder::Callback);
    testing::child_say(server != nullptr ? "serving" : "not started");
  } else if (role == "tray-client") {
    client = StartTrayClient(&calls, &pipelane::testing::Recorder::Callback, platform::from_utf8(argv[2]).c_str());
    testing::child_say(client != nullptr ? "client" : "client not started");
  } else if (role == "free-client") {
    client = StartFreeClient(static_cast<std::uint32_t>(std::stoul(argv[2])), &calls,
                             &pipelane::testing::Recorder::Callback, platform::from_utf8(argv[3]).c_str());
    testing::child_say(client != nullptr ? "client" : "client not started");
  } else if (role == "pipe-calls") {
    const std::wstring name = platform::from_utf8(argv[2]);
    auto answer = [](const char* call, auto&& run) {
      try {
        SetLastError(0);
        run();
        return std::string(call) + " " + std::to_string(GetLastError());
      } catch (const std::exception&) {
        return std::string(call) + " exception";
      }
    };
    testing::child_say(
        answer("create",
               [&] {
                 HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
                 if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
               }) +
        " " + answer("open", [&] {
          HANDLE pipe =
              CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
          if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
        }) +
        " " + answer("wait", [&] { WaitNamedPipeW(name.c_str(), 100); }) + " " + answer("serving", [&] {
          ULONG pid = 0;
          platform::pipe_serving_process(name.c_str(), &pid);
        }));
    return 0;
  } else if (role == "squat" || role == "bare-client") {
    const int pipes = ::open((std::string(argv[2]) + "/pipes").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    socklen_t abstract_length = 0, file_length = 0;
    const sockaddr_un abstract = abstract_address(argv[3], &abstract_length);
    const sockaddr_un file = file_address(pipes, argv[3], &file_length);
    if (role == "bare-client") {
      testing::child_say("abstract " + bare_exchange(abstract, abstract_length) + " file " +
                         bare_exchange(file, file_length));
      return 0;
    }
    std::string said;
    for (const auto& [addr, length, what] : {std::tuple{&abstract, abstract_length, "abstract"},
                                             std::tuple{&file, file_length, "file"}}) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(addr), length) == 0 && ::listen(fd, 8) == 0;
      said += std::string(said.empty() ? "" : " ") + what + " " + (bound ? "0" : std::to_string(errno));
      if (bound) squatted.push_back(fd);
      else ::close(fd);
    }
    testing::child_say(said);
  } else {
    return 2;
  }
  while (auto line = testing::child_hear()) {
    if (*line == "stop") break;
    const std::size_t space = line->find(' ');
    const std::string command = line->substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line->substr(space + 1);
    if (command == "send" && client != nullptr) {
      PIPE_MSG message = pipelane::testing::Message(40, 1, rest);
      PIPE_MSG reply{};
      const bool sent = SendMsgToServer(client, &message, &reply);
      testing::child_say(sent ? "sent " + pipelane::testing::DataOf(reply) : "send failed");
      FreePipeData(message.data);
      if (sent) FreePipeData(reply.data);
    } else if (command == "push" && server != nullptr) {
      const std::size_t cut = rest.find(' ');
      const auto value = static_cast<std::uint32_t>(std::stoul(rest.substr(0, cut)));
      PIPE_MSG message = pipelane::testing::Message(41, 1, rest.substr(cut + 1));
      PIPE_MSG reply{};
      const bool pushed = role == "tray-server" ? SendMsgToTrayClient(server, value, &message, &reply)
                                                : SendMsgToFreeClient(server, value, &message, &reply);
      testing::child_say(pushed ? "pushed " + pipelane::testing::DataOf(reply) : "push failed");
      FreePipeData(message.data);
      if (pushed) FreePipeData(reply.data);
    } else if (command == "report" && !squatted.empty()) {
      int connections = 0;
      for (int fd : squatted)
        for (int accepted; (accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++connections)
          ::close(accepted);
      testing::child_say("connections " + std::to_string(connections));
    } else if (command == "report") {
      std::string said = "got";
      for (const auto& message : calls.Messages())
        said += " " + std::to_string(message.type) + ":" + message.data;
      testing::child_say(said);
    } else {
      testing::child_say("unknown " + *line);
    }
  }
  const bool stopped = (server == nullptr || StopServer(server)) && (client == nullptr || StopClient(client));
  for (int fd : squatted) ::close(fd);
  return stopped ? 0 : 1;
}

class PipeAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why_not = testing::why_other_accounts_cannot_run(); !why_not.empty()) GTEST_SKIP() << why_not;
    ASSERT_NO_FATAL_FAILURE(owners_machine_folder(folder_));
    key_ = pipe_key(folder_, kOwnersTray);
  }

  // The owner's use of its machine; at the first, the folder is made opened to every
  // account when `opened`, else closed as 0755 (others pass the folder, not its places:
  // what a closed machine's places refuse is seen, not only the folder's 0700).
  void owner_uses_machine(bool opened) {
    if (::access(folder_.c_str(), F_OK) != 0) {
      ASSERT_EQ(::mkdir(folder_.c_str(), 0755), 0);
      ASSERT_EQ(::chown(folder_.c_str(), kOwner, kOwner), 0);
      if (opened) testing::open_machine_to_other_users(folder_);
    }
    std::vector<std::string> args = run_as_words(kOwner);
    args.insert(args.end(), {KVN_REGTOOL_PATH, "set", "HKCU\\Software\\Owner", "Account", "REG_SZ", "owner"});
    const auto ran = testing::run_program(args, platform::machine::current().root() + "/regtool", {"KVN_MACHINE=" + folder_});
    ASSERT_EQ(ran.code.value_or(-1), 0) << ran.out << ran.err;
  }

  // A pipe_account_peer of `uid` in `session` on the machine, with `args`; its first line
  // is checked against `first`.
  child_process start(uid_t uid, const char* session, const std::vector<std::string>& args, const std::string& first) {
    const child_process::other_user user{uid, uid, {"KVN_MACHINE=" + folder_, std::string("KVN_SESSION_ID=") + session}};
    auto child = child_process::start_as(&user, "pipe_account_peer", args);
    EXPECT_EQ(answer(child), first) << args[0] << " of uid " << uid;
    return child;
  }

  // Asks `child` with `line`: its answer.
  static std::string ask(child_process& child, const std::string& line) {
    child.write_line(line);
    return answer(child);
  }

  // The child's next line; where none comes in time, where the child is instead. (A
  // sanitized child needs about half a second of CPU to start: on a loaded machine, its
  // time without a CPU is not counted against the bound.)
  static std::string answer(child_process& child) {
    if (auto line = child.read_line_unless_hung(60s)) return *line;
    return "nothing said; " + testing::process_whereabouts(child.pid());
  }

  static void stop(child_process& child) {
    child.write_line("stop");
    EXPECT_EQ(child.wait_for_unless_hung(60s).value_or(-1), 0);
  }

  std::string socket_file() const { return folder_ + "/pipes/" + key_ + ".sock"; }

  std::string folder_;
  std::string key_;
};

// A closed machine: another account binds the owner's pipe's old abstract name (nothing
// stops that; the name no longer serves) and can't bind its socket file; the owner's
// server then starts and its client talks to it alone.
TEST_F(PipeAccounts, ClosedMachineAnotherAccountTakesNoPipeName) {
  owner_uses_machine(false);
  for (const other_account& other : kOthers) {
    SCOPED_TRACE("uid " + std::to_string(other.uid));
    auto squatter = start(other.uid, other.session, {"squat", folder_, key_}, "abstract 0 file 13");
    auto server = start(kOwner, kOwnersSession, {"tray-server", kOwnersTray}, "serving");
    auto client = start(kOwner, kOwnersSession, {"tray-client", kOwnersTray}, "client");
    EXPECT_EQ(ask(client, "send secret"), "sent re:secret");
    EXPECT_EQ(ask(server, "push 1 note"), "pushed re:note");
    EXPECT_EQ(ask(client, "report"), "got 41:note");
    EXPECT_EQ(ask(server, "report"), "got 40:secret");
    EXPECT_EQ(ask(squatter, "report"), "connections 0");
    for (auto* child : {&client, &server, &squatter}) stop(*child);
  }
}

// A closed machine: another account's bare client reaches no server of the owner's. Its
// socket file is the owner's 0600 in the owner's 0700 pipes/; made reachable by hand, the
// server still lets the connection go before it reads anything, and its callback sees nothing.
TEST_F(PipeAccounts, ClosedMachineAnotherAccountsBareClientReachesNothing) {
  owner_uses_machine(false);
  auto server = start(kOwner, kOwnersSession, {"tray-server", kOwnersTray}, "serving");
  struct stat st{};
  ASSERT_EQ(::lstat(socket_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, kOwner);
  for (const other_account& other : kOthers) {
    SCOPED_TRACE("uid " + std::to_string(other.uid));
    auto bare = start(other.uid, other.session, {"bare-client", folder_, key_}, "abstract 111 file 13");
    EXPECT_EQ(bare.wait_for_unless_hung(60s).value_or(-1), 0);
  }
  ASSERT_EQ(::chmod((folder_ + "/pipes").c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket_file().c_str(), 0666), 0);
  for (const other_account& other : kOthers) {
    SCOPED_TRACE("uid " + std::to_string(other.uid));
    auto bare = start(other.uid, other.session, {"bare-client", folder_, key_}, "abstract 111 file closed");
    EXPECT_EQ(bare.wait_for_unless_hung(60s).value_or(-1), 0);
  }
  EXPECT_EQ(ask(server, "report"), "got");
  stop(server);
}

// A closed machine: the pipe calls of another account answer 5, with the owner's
// server running; nothing is thrown out of them.
TEST_F(PipeAccounts, ClosedMachineAnotherAccountsPipeCallsAnswerAccessDenied) {
  owner_uses_machine(false);
  auto server = start(kOwner, kOwnersSession, {"tray-server", kOwnersTray}, "serving");
  for (const other_account& other : kOthers) {
    SCOPED_TRACE("uid " + std::to_string(other.uid));
    auto calls = start(other.uid, other.session, {"pipe-calls", kOwnersTray}, "create 5 open 5 wait 5 serving 5");
    EXPECT_EQ(calls.wait_for_unless_hung(60s).value_or(-1), 0);
  }
  EXPECT_EQ(ask(server, "report"), "got");
  stop(server);
}

// An opened machine: another account's Pipelane server holds the owner's tray name. The
// owner's client takes it for no server: its send fails, and what that server pushes
// runs no callback of the owner's.
TEST_F(PipeAccounts, OpenedMachineAnotherAccountsServerAtTheOwnersName) {
  owner_uses_machine(true);
  for (const other_account& other : kOthers) {
    SCOPED_TRACE("uid " + std::to_string(other.uid));
    auto server = start(other.uid, other.session, {"tray-server", kOwnersTray}, "serving");
    auto client = start(kOwner, kOwnersSession, {"tray-client", kOwnersTray}, "client");
    EXPECT_EQ(ask(client, "send secret"), "send failed");
    EXPECT_EQ(ask(server, "push 1 note"), "push failed");
    EXPECT_EQ(ask(client, "report"), "got");
    EXPECT_EQ(ask(server, "report"), "got");
    for (auto* child : {&client, &server}) stop(*child);
  }
}

// An opened machine: the owner's and root's tray and free servers reach the clients of
// another account, which serve their pipes as that account.
TEST_F(PipeAccounts, OpenedMachineOwnersAndRootsServersPushToAnotherAccountsClients) {
  owner_uses_machine(true);
  struct Case {
    const char* what;
    uid_t server;
    const char* session;
    bool tray;
  };
  const Case cases[] = {{"the owner's tray server", kOwner, kOwnersSession, true},
                        {"the owner's free server", kOwner, kOwnersSession, false},
                        {"root's tray server", 0, "0", true},
                        {"root's free server", 0, "0", false}};
  for (const Case& c : cases) {
    for (const other_account& other : kOthers) {
      SCOPED_TRACE(std::string(c.what) + ", uid " + std::to_string(other.uid));
      const std::string name = "\\\\.\\pipe\\Served" + std::to_string(c.server);
      auto server = start(c.server, c.session, {c.tray ? "tray-server" : "free-server", name}, "serving");
      auto client = c.tray ? start(other.uid, other.session, {"tray-client", name}, "client")
                           : start(other.uid, other.session, {"free-client", "7", name}, "client");
      // The server handles one connection at a time: once the client's send is answered,
      // its registration (sent first) has been handled, and the server holds its pipe.
      EXPECT_EQ(ask(client, "send hello"), "sent re:hello");
      const std::string value = c.tray ? other.session : "7";
      EXPECT_EQ(ask(server, "push " + value + " note"), "pushed re:note");
      EXPECT_EQ(ask(client, "report"), "got 41:note");
      for (auto* child : {&client, &server}) stop(*child);
    }
  }
}

// A machine opened while the owner's server runs: the owner's next use makes the
// server's socket file as open as the folder, and the server then serves another
// account's client.
TEST_F(PipeAccounts, OpenedWhileTheOwnersServerRunsTheOwnersNextUseOpensItsSocket) {
  owner_uses_machine(false);
  auto server = start(kOwner, kOwnersSession, {"tray-server", kOwnersTray}, "serving");
  struct stat st{};
  ASSERT_EQ(::lstat(socket_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  testing::open_machine_to_other_users(folder_);
  owner_uses_machine(false);
  ASSERT_EQ(::lstat(socket_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  const other_account& other = kOthers[0];
  auto client = start(other.uid, other.session, {"tray-client", kOwnersTray}, "client");
  EXPECT_EQ(ask(client, "send hello"), "sent re:hello");
  stop(client);
  EXPECT_EQ(ask(server, "report"), "got 40:hello");
  stop(server);
}

// A pipe server and a tray client killed with SIGKILL leave their socket and lock files;
// started again, each serves its name.
TEST_F(PipeAccounts, AServerAndATrayClientKilledServeTheirNamesAgain) {
  owner_uses_machine(false);
  {
    auto server = start(kOwner, kOwnersSession, {"tray-server", kOwnersTray}, "serving");
    auto client = start(kOwner, kOwnersSession, {"tray-client", kOwnersTray}, "client");
    for (auto* child : {&client, &server}) {
      child->kill(SIGKILL);
      EXPECT_EQ(child->wait_for_unless_hung(60s).value_or(-1), 128 + SIGKILL);
    }
  }
  struct stat st{};
  EXPECT_EQ(::lstat(socket_file().c_str(), &st), 0) << "a killed server leaves its socket file";
  auto server = start(kOwner, kOwnersSession, {"tray-server", kOwnersTray}, "serving");
  auto client = start(kOwner, kOwnersSession, {"tray-client", kOwnersTray}, "client");
  EXPECT_EQ(ask(client, "send again"), "sent re:again");
  EXPECT_EQ(ask(server, "push 1 note"), "pushed re:note");
  EXPECT_EQ(ask(client, "report"), "got 41:note");
  for (auto* child : {&client, &server}) stop(*child);
}

}  // namespace
}  // namespace kvn
