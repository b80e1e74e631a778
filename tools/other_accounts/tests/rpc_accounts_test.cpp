// The dump service's RPC name on a machine folder its owner opened to every account,
// taken first by another account (nobody, and a second ordinary uid with no name) with
// a bare socket server of its own: the owner's `Dumpwright.exe --service` names that
// account and ends 3, and the owner's crash-guarded program sends that server no byte
// and still leaves its dump. And the other way round: with the owner's service at the
// name, another account's crash-guarded program takes it for no service and dumps itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/utf16.h"
#include "platform/rpc/detail/rpc_internal.h"
#include "testing/child_process.h"
#include "tools/other_accounts/tests/accounts.h"
#include "testing/other_users.h"
#include "testing/program_run.h"

namespace kvn {
namespace {

using testing::child_process;
using namespace std::chrono_literals;

using namespace other_accounts;

// The dump service's name: the product's brand, lower-case, in the service's pattern.
constexpr const char* kServiceEndpoint = "[ostrelDumpwright64]";

// Becomes the program argv[1] with the words after it: what it prints is the parent's
// line channel.
KVN_TEST_CHILD(becomes_program) {
  ::execv(argv[1], argv + 1);
  testing::child_say(std::string("not started: ") + std::strerror(errno));
  return 127;
}

// Another account's bare server at the endpoint argv[1] of the machine folder argv[2]:
// takes the endpoint's lock file and binds its socket file as the runtime's servers do,
// opens it to every account and says "holding". At "report" it takes every connection
// made meanwhile and reads what each sent, says "bytes <count>" and ends.
KVN_TEST_CHILD(holds_the_endpoint_bare) {
  const std::string hash = platform::rpc::detail::endpoint_hash(platform::from_utf8(argv[1]));
  // Through the folder's descriptor: the folder's own path may be too long for a socket address.
  const int folder = ::open((std::string(argv[2]) + "/rpc").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int lock = ::openat(folder, (hash + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (folder < 0 || lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    testing::child_say(std::string("no lock: ") + std::strerror(errno));
    return 1;
  }
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + hash + ".sock";
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(server, 64) != 0) {
    testing::child_say(std::string("no socket: ") + std::strerror(errno));
    return 1;
  }
  testing::child_say("holding");
  if (testing::child_hear().value_or("") != "report") return 1;
  // The clients have ended: what they sent waits in the connections' buffers.
  std::size_t bytes = 0;
  for (int connection; (connection = ::accept4(server, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(connection, buffer, sizeof buffer)) > 0;) bytes += static_cast<std::size_t>(n);
    ::close(connection);
  }
  testing::child_say("bytes " + std::to_string(bytes));
  ::unlink(path.c_str());
  return 0;
}

class RpcAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why_not = testing::why_other_accounts_cannot_run(); !why_not.empty()) GTEST_SKIP() << why_not;
    home_ = testing::make_owners_home(kOwner);
    ASSERT_FALSE(home_.empty());
  }

  // `args` (a program of the build and its words) run as `uid` on the machine folder
  // `folder`; umask 077 for an account other than the owner.
  testing::program_outcome run_as(uid_t uid, const std::string& folder, const std::vector<std::string>& args) {
    std::vector<std::string> all = run_as_words(uid);
    all.insert(all.end(), args.begin(), args.end());
    return testing::run_program(all, platform::machine::current().root() + "/run" + std::to_string(++runs_),
                                {"KVN_MACHINE=" + folder});
  }

  // The owner's folder, opened to every account before its first use, and the owner's
  // first use (a value of HKLM).
  std::string owners_opened_machine(const std::string& name) {
    const std::string folder = home_ + "/" + name;
    EXPECT_EQ(::mkdir(folder.c_str(), 0755), 0);
    EXPECT_EQ(::chown(folder.c_str(), kOwner, kOwner), 0);
    testing::open_machine_to_other_users(folder);
    const auto used = run_as(kOwner, folder, {KVN_REGTOOL_PATH, "set", "HKLM\\SOFTWARE\\Owner", "Account", "REG_SZ",
                                              "owner"});
    EXPECT_EQ(used.code, 0) << used.out << used.err;
    return folder;
  }

  std::string home_;
  int runs_ = 0;
};

TEST_F(RpcAccounts, AnotherAccountsServerAtTheDumpServicesNameIsNamedAndSentNothing) {
  for (const uid_t other : {kOthers[0].uid, kOthers[1].uid}) {
    SCOPED_TRACE("uid " + std::to_string(other));
    const std::string folder = owners_opened_machine("machine-" + std::to_string(other));
    if (HasFailure()) return;
    const child_process::other_user user{other, other, {"KVN_MACHINE=" + folder}};
    auto holder = child_process::start_as(&user, "holds_the_endpoint_bare", {kServiceEndpoint, folder});
    ASSERT_EQ(holder.read_line_unless_hung(60s).value_or("nothing said"), "holding");

    // The owner's service says whose the name is.
    const auto service = run_as(kOwner, folder, {KVN_DUMPWRIGHT_PATH, "--service"});
    EXPECT_EQ(service.code, 3);
    EXPECT_EQ(service.err, std::string("Dumpwright service: the endpoint ") + kServiceEndpoint + " is held by " +
                               account_name(other) + " (uid " + std::to_string(other) + ")\n");

    // The owner's crash: its dump is written, and the other account's server got nothing.
    const std::string dumps = folder + "/drive_c/ProgramData/Dumps";
    std::filesystem::create_directories(dumps);
    ASSERT_EQ(::chown(dumps.c_str(), kOwner, kOwner), 0);
    const auto crash = run_as(kOwner, folder, {KVN_CRASH_DEMO_PATH, "C:\\ProgramData\\Dumps"});
    EXPECT_NE(crash.out.find("crash guard installed"), std::string::npos) << crash.out << crash.err;
    EXPECT_NE(crash.err.find("runs as " + account_name(other) + " (uid " + std::to_string(other) + ")"),
              std::string::npos)
        << crash.err;
    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::directory_iterator(dumps)) {
      struct stat st{};
      if (::lstat(entry.path().c_str(), &st) == 0 && st.st_uid == kOwner && st.st_size > 0)
        written.push_back(entry.path().filename());
    }
    EXPECT_EQ(written.size(), 1u) << crash.out << crash.err;
    holder.write_line("report");
    EXPECT_EQ(holder.read_line_unless_hung(60s).value_or("nothing said"), "bytes 0");
    EXPECT_EQ(holder.wait_for_unless_hung(60s).value_or(-1), 0);
  }
}

TEST_F(RpcAccounts, AnotherAccountsCrashGuardTakesTheOwnersDumpServiceForNoneAndDumpsItself) {
  const std::string folder = owners_opened_machine("machine");
  if (HasFailure()) return;
  const child_process::other_user owner{kOwner, kOwner, {"KVN_MACHINE=" + folder}};
  auto service = child_process::start_as(&owner, "becomes_program", {KVN_DUMPWRIGHT_PATH, "--service"});
  ASSERT_EQ(service.read_line_unless_hung(60s).value_or("nothing said"),
            std::string("Dumpwright service: serving ") + kServiceEndpoint);

  for (const other_account& other : kOthers) {
    SCOPED_TRACE("uid " + std::to_string(other.uid));
    const std::string name = "Dumps" + std::to_string(other.uid);
    const std::string dumps = folder + "/drive_c/ProgramData/" + name;
    std::filesystem::create_directories(dumps);
    ASSERT_EQ(::chown(dumps.c_str(), other.uid, other.uid), 0);
    ASSERT_EQ(::chmod(dumps.c_str(), 0700), 0);
    const auto crash = run_as(other.uid, folder, {KVN_CRASH_DEMO_PATH, "C:\\ProgramData\\" + name});
    EXPECT_NE(crash.out.find("crash guard installed"), std::string::npos) << crash.out << crash.err;
    EXPECT_NE(crash.err.find("runs as " + account_name(kOwner) + " (uid " + std::to_string(kOwner) + ")"),
              std::string::npos)
        << crash.err;
    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::directory_iterator(dumps)) {
      struct stat st{};
      if (::lstat(entry.path().c_str(), &st) == 0 && st.st_uid == other.uid && st.st_size > 0)
        written.push_back(entry.path().filename());
    }
    EXPECT_EQ(written.size(), 1u) << crash.out << crash.err;
  }
  service.kill(SIGTERM);
  EXPECT_EQ(service.wait_for_unless_hung(60s).value_or(-1), 0);
}

}  // namespace
}  // namespace kvn
