// A server's name on a machine opened to every account is its own from the moment it
// takes it until it ends: a lock file another account made first at the name of the
// owner's pipe or endpoint is never taken for the name's, so neither that account's
// removal of its file nor a narrowing or close gives the name to a second server of the
// owner's. A narrowing frees a name's lock only when every holder is a process of an
// account the machine no longer admits; a lock an ended taker's child keeps is named by
// the owner's fit and freed by root's. Shared locks on a lock file are looks, and keep no
// name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/base/machine_fit.h"
#include "platform/base/utf16.h"
#include "platform/pipes/named_pipe.h"
#include "platform/pipes/pipe_name.h"
#include "platform/rpc/detail/rpc_internal.h"
#include "platform/rpc/rpc.h"
#include "testing/child_process.h"
#include "testing/other_users.h"
#include "testing/program_run.h"
#include "tools/other_accounts/tests/accounts.h"
#include "tools/other_accounts/tests/opened_machine.h"

namespace kvn {
namespace {

using testing::child_process;
using namespace std::chrono_literals;
using namespace other_accounts;

constexpr const char* kDumpService = "[ostrelDumpwright64]";
constexpr const char* kTray = "\\\\.\\pipe\\NamesTray";

// Opens argv[1] read-only and takes a shared flock on it (as a second server's look, or
// any process that may open the file, could): says "locked" and holds it until told.
KVN_TEST_CHILD(holds_a_shared_flock) {
  const int fd = ::open(argv[1], O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const bool locked = fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  testing::child_say(locked ? "locked" : std::string("not locked: ") + std::strerror(errno));
  testing::child_hear();
  return 0;
}

// Takes argv[1]'s flock (read-only), forks a child that keeps the description, says
// "locked <child's pid>" and ends; the child holds the lock until a line comes on the
// standard input it shares, then lets go of it and says "let go" on the standard output it
// shares (raw reads and writes: the forked child makes no other call).
KVN_TEST_CHILD(locks_and_leaves_it_to_a_child) {
  const int fd = ::open(argv[1], O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    testing::child_say(std::string("not locked: ") + std::strerror(errno));
    return 1;
  }
  const pid_t keeper = ::fork();
  if (keeper == 0) {
    char c = 0;
    while (::read(0, &c, 1) == 1 && c != '\n') {
    }
    ::flock(fd, LOCK_UN);
    [[maybe_unused]] const ssize_t said = ::write(1, "let go\n", 7);
    ::_exit(0);
  }
  testing::child_say("locked " + std::to_string(keeper));
  return keeper > 0 ? 0 : 1;
}

// Puts an entry at argv[1] and takes it away again, over and over: a link (argv[2]
// "link") or an empty folder ("folder"). Says "putting" once its first entry was there,
// and at any line "put <count>" (how many were there) and ends, its last entry taken away.
KVN_TEST_CHILD(puts_and_takes_away) {
  const std::string path = argv[1];
  const bool folder = std::string(argv[2]) == "folder";
  std::atomic<bool> stop{false};
  std::thread told([&] {
    testing::child_hear();
    stop = true;
  });
  long put = 0;
  while (!stop) {
    if ((folder ? ::mkdir(path.c_str(), 0755) : ::symlink("/nonexistent", path.c_str())) != 0) continue;
    if (++put == 1) testing::child_say("putting");
    folder ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  }
  told.join();
  testing::child_say("put " + std::to_string(put));
  return 0;
}

// The layer's lines of this process go to a memory file from here on: its descriptor.
int lines_to_memory() {
  const int lines = ::memfd_create("lines", MFD_CLOEXEC);
  return lines >= 0 && ::dup2(lines, 2) >= 0 ? lines : -1;
}

// Says the lines written to the memory file `lines` so far, then "end".
void say_the_lines(int lines) {
  ::lseek(lines, 0, SEEK_SET);
  testing::child_say_lines_of(lines);
}

// Registers the endpoint argv[1] and ends: says "status <RPC status>", the layer's lines
// and "end".
KVN_TEST_CHILD(registers_an_endpoint) {
  const int lines = lines_to_memory();
  if (lines < 0) return 1;
  std::wstring endpoint = platform::from_utf8(argv[1]);
  const RPC_STATUS status = RpcServerUseProtseqEpW(const_cast<wchar_t*>(L"ncalrpc"), 10, endpoint.data(), nullptr);
  testing::child_say("status " + std::to_string(status));
  say_the_lines(lines);
  return 0;
}

// Makes and closes the first instance of the pipe argv[1] argv[2] times. Says its socket
// file's path first and starts at "go"; then "served <count>", each refusal's error
// ("refused <error>"), "not at its name <count>" (a served pipe whose name held no
// socket of this account), the layer's lines and "end".
KVN_TEST_CHILD(makes_pipe_servers) {
  const int lines = lines_to_memory();
  if (lines < 0) return 1;
  const std::wstring name = platform::from_utf8(argv[1]);
  const std::string socket = platform::machine::current().root() + "/pipes/" +
                             platform::pipe_name::parse(name)->socket_file();
  testing::child_say("at " + socket);
  if (testing::child_hear().value_or("") != "go") return 1;
  int served = 0;
  int elsewhere = 0;
  std::vector<DWORD> refused;
  for (int n = std::stoi(argv[2]); n > 0; --n) {
    HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
      refused.push_back(GetLastError());
      continue;
    }
    ++served;
    struct stat st{};
    if (::lstat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) ++elsewhere;
    CloseHandle(pipe);
  }
  testing::child_say("served " + std::to_string(served));
  for (const DWORD error : refused) testing::child_say("refused " + std::to_string(error));
  testing::child_say("not at its name " + std::to_string(elsewhere));
  say_the_lines(lines);
  return 0;
}

// The owner's process: fits its machine once (at its first use) with a hook between the
// fit's two looks at a lock file's holders that, the first time, says "looking <path>" and
// waits for a line; then says each line the layer wrote meanwhile, then "end". (A second
// fit would take out the lock file let go meanwhile, as any killed server's.)
KVN_TEST_CHILD(fits_with_a_look_hook) {
  int lines[2];
  if (::pipe2(lines, O_NONBLOCK | O_CLOEXEC) != 0 || ::dup2(lines[1], 2) < 0) return 1;
  platform::set_lock_holder_look_hook_for_testing([](const char* path) {
    static bool looked = false;
    if (std::exchange(looked, true)) return;
    testing::child_say(std::string("looking ") + path);
    testing::child_hear();
  });
  (void)platform::machine::current();
  testing::child_say_lines_of(lines[0]);
  return 0;
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The owner O's machine of the group G (4261), opened to every account and used by O. N
// (kOthers[1]) holds G through its process's groups; Y (kOthers[0]) does not: a
// narrowing to the group (2770) admits N and not Y.
class ServerNames : public ::testing::Test, public runs_in_group<4261> {
 protected:
  static constexpr uid_t kMember = kOthers[1].uid;    // N
  static constexpr uid_t kOutsider = kOthers[0].uid;  // Y

  void SetUp() override {
    if (const std::string why_not = testing::why_other_accounts_cannot_run(); !why_not.empty()) GTEST_SKIP() << why_not;
    ASSERT_NO_FATAL_FAILURE(owners_machine_folder(folder_));
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder_.c_str(), kOwner, kGroup), 0);
    open_again();
  }

  // Opens the machine to every account and has O use it (a machine opened after use
  // opens at the owner's next use).
  void open_again() {
    ASSERT_EQ(::chmod(folder_.c_str(), 01777), 0);
    owners_program();
  }

  // Sets the folder's mode and has O run a program, which fits the machine: its lines.
  std::string fit_as_owner(mode_t mode) {
    EXPECT_EQ(::chmod(folder_.c_str(), mode), 0);
    return owners_program();
  }

  std::string owners_program() {
    const auto ran = in_group(kOwner, {KVN_REGTOOL_PATH, "set", "HKLM\\SOFTWARE\\Owner", "Used", "REG_SZ", "yes"});
    EXPECT_EQ(ran.code, 0) << ran.out << ran.err;
    return ran.err;
  }

  // O's dump service, started: its first line in `said`, the service running on.
  child_process owners_service(std::string& said) {
    auto service = start(kOwner, "turns_into_program", {KVN_DUMPWRIGHT_PATH, "--service"});
    said = service.read_line_unless_hung(60s).value_or("nothing said");
    return service;
  }

  static bool serving(const std::string& said) {
    return said == std::string("Dumpwright service: serving ") + kDumpService;
  }

  // Whether O's dump service, started now, finds its name held by a live server (1740):
  // it ends at once with 3 and says so; "serving" where it took the name (then ended).
  std::string second_service() {
    std::string said;
    auto service = owners_service(said);
    if (serving(said)) {
      stop(service);
      return "serving";
    }
    const auto code = service.wait_for_unless_hung(60s);
    return code.value_or(-1) == 3 ? "held" : "ended with " + std::to_string(code.value_or(-1)) + ": " + said;
  }

  static void stop(child_process& child) {
    child.kill(SIGTERM);
    child.wait_for_unless_hung(60s);
  }

  static void let_go(child_process& child) {
    child.write_line("let go");
    EXPECT_EQ(child.wait_for_unless_hung(60s).value_or(-1), 0);
  }

  // The owner's line of the lock file `path` held by a process it can't see, whose taker
  // `taker` has ended.
  static std::string unnamed_holder_line(const std::string& path, pid_t taker) {
    return "machine: " + path + " is held by a process this process can't see, whose taker, process " +
           std::to_string(taker) +
           ", has ended (a process it started keeps the lock): the lock is freed when that process ends, or by "
           "root's fit if that process's account is one the machine no longer admits";
  }

  // N's process takes the lock of `file`, forks and ends, its child keeping the lock:
  // the process that took it.
  child_process members_child_keeps(const std::string& file) {
    auto taker = start_in_group(kMember, "locks_and_leaves_it_to_a_child", {file}, kOthers[1].session);
    const std::string locked = taker.read_line_unless_hung(60s).value_or("nothing said");
    EXPECT_EQ(locked.rfind("locked ", 0), 0u) << locked;
    EXPECT_EQ(taker.wait_for_unless_hung(60s).value_or(-1), 0);
    return taker;
  }

  std::map<std::string, std::string> recorded_;

  std::string endpoint_lock() const {
    return folder_ + "/rpc/" + platform::rpc::detail::endpoint_hash(platform::from_utf8(kDumpService)) + ".lock";
  }

  // The lock files of O's dump service and tray server, each left free (its server
  // killed once both serve: a start of O's after a kill takes the free file out), with
  // what each records.
  std::vector<std::string> owners_lock_files() {
    std::string said;
    auto service = owners_service(said);
    EXPECT_TRUE(serving(said)) << said;
    auto tray = start(kOwner, "serves_its_tray", {kTray});
    EXPECT_EQ(tray.read_line_unless_hung(60s).value_or("nothing said"), "serving");
    for (auto* server : {&service, &tray}) {
      server->kill(SIGKILL);
      server->wait_for_unless_hung(60s);
    }
    std::vector<std::string> files = {endpoint_lock()};
    for (const auto& entry : std::filesystem::directory_iterator(folder_ + "/pipes"))
      if (entry.path().extension() == ".lock") files.push_back(entry.path());
    EXPECT_EQ(files.size(), 2u);
    for (const std::string& file : files) recorded_[file] = read_whole(file);
    return files;
  }

  // Y's lock file at `path` recording what O's records, 0644, made first (as Y makes it
  // while the machine admits it, and as an earlier build's server of Y's left it).
  void others_file_at(const std::string& path, uid_t other) {
    const std::string recorded = recorded_[path];
    ASSERT_FALSE(recorded.empty()) << path;
    ASSERT_TRUE(::unlink(path.c_str()) == 0 || errno == ENOENT);
    std::ofstream(path) << recorded;
    ASSERT_EQ(::chown(path.c_str(), other, other), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  }
};

// Y's lock files at the names of O's endpoint and pipe: O's first servers take the names
// on files of their own (Y's removed); then Y removes its files, or O narrows the machine
// to its group, or closes it, and O's second servers at the names find them busy.
TEST_F(ServerNames, AnotherAccountsLockFileMadeFirstKeepsNoNameFromTheOwnersServers) {
  const std::vector<std::string> files = owners_lock_files();
  ASSERT_EQ(files.size(), 2u);
  for (const char* stage : {"removed by its maker", "narrowed", "closed"}) {
    SCOPED_TRACE(stage);
    for (const std::string& file : files) ASSERT_NO_FATAL_FAILURE(others_file_at(file, kOutsider));
    std::string said;
    auto first_service = owners_service(said);
    ASSERT_TRUE(serving(said)) << said;
    auto first_tray = start(kOwner, "serves_its_tray", {kTray});
    ASSERT_EQ(first_tray.read_line_unless_hung(60s).value_or("nothing said"), "serving");
    for (const std::string& file : files) EXPECT_EQ(status_of(file).st_uid, kOwner) << file;

    const std::string stage_name = stage;
    if (stage_name == "removed by its maker") {
      run_as(kOutsider, {"/bin/rm", "-f", files[0], files[1]});
    } else {
      const std::string lines = fit_as_owner(stage_name == "narrowed" ? 02770 : 0700);
      for (const std::string& file : files) EXPECT_EQ(lines_with(lines, file).size(), 0u) << lines;
    }
    for (const std::string& file : files) EXPECT_EQ(status_of(file).st_uid, kOwner) << file;
    EXPECT_EQ(second_service(), "held");
    auto second_tray = start(kOwner, "serves_its_tray", {kTray});
    EXPECT_EQ(second_tray.read_line_unless_hung(60s).value_or("nothing said"), "no server");
    for (auto* child : {&second_tray, &first_service}) stop(*child);
    first_tray.write_line("end");
    EXPECT_EQ(first_tray.wait_for_unless_hung(60s).value_or(-1), 0);
    if (stage_name == "narrowed") open_again();
  }
}

// Shared flocks on the free lock file of O's endpoint, as looks at it take (a fit's, a
// start's, any process's that may open the file): Y's, and N's (admitted at 2770) or O's
// own. Only a server holds its lock file, exclusive: the narrowing's fit takes the file,
// which no server holds, out of its name, silently, and O's service serves at once.
// Both orders of taking.
TEST_F(ServerNames, SharedLocksOnAFreeLockFileKeepNoNameFromTheOwnersService) {
  struct Case {
    const char* what;
    uid_t first;
    uid_t second;
  };
  const Case cases[] = {{"N, then Y", kMember, kOutsider}, {"Y, then N", kOutsider, kMember},
                        {"O, then Y", kOwner, kOutsider}};
  const std::string file = owners_lock_files().front();
  const auto holder = [&](uid_t uid) {
    auto held = uid == kMember ? start_in_group(uid, "holds_a_shared_flock", {file}, kOthers[1].session)
                               : start(uid, "holds_a_shared_flock", {file}, uid == kOutsider ? "3" : "1");
    EXPECT_EQ(held.read_line_unless_hung(60s).value_or("nothing said"), "locked");
    return held;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ino_t inode = status_of(file).st_ino;
    ASSERT_NE(inode, 0u);
    auto first = holder(c.first);
    auto second = holder(c.second);
    const std::string lines = fit_as_owner(02770);
    EXPECT_EQ(lines_with(lines, file).size(), 0u) << lines;
    EXPECT_EQ(status_of(file).st_ino, 0u) << "the file is still at its name";
    // The looks are held until after it: a service that waited for them would answer
    // "held" at its limit, whatever the time a start takes on a busy host.
    EXPECT_EQ(second_service(), "serving");
    let_go(first);
    let_go(second);
    open_again();
    // A free file of its own at the name again, for the next case.
    std::string said;
    auto service = owners_service(said);
    EXPECT_TRUE(serving(said)) << said;
    service.kill(SIGKILL);
    service.wait_for_unless_hung(60s);
  }
}

// Y's process takes the free lock of O's endpoint, forks and ends; its child keeps the
// lock. O's fit at the narrowing can't name the holder (it reads only its own processes'
// open files): it says so once, naming the ended taker, and the name stays. Root's fit at
// the close names the child and frees the name; O's service then serves.
TEST_F(ServerNames, ALockAnEndedTakersChildKeepsIsNamedByTheOwnersFitAndFreedByRoots) {
  const std::string file = owners_lock_files().front();
  auto taker = start(kOutsider, "locks_and_leaves_it_to_a_child", {file}, "3");
  const std::string locked = taker.read_line_unless_hung(60s).value_or("nothing said");
  ASSERT_EQ(locked.rfind("locked ", 0), 0u) << locked;
  const std::string keeper = locked.substr(7);
  ASSERT_EQ(taker.wait_for_unless_hung(60s).value_or(-1), 0);

  const std::string owners = fit_as_owner(02770);
  const auto named = lines_with(owners, unnamed_holder_line(file, taker.pid()));
  EXPECT_EQ(named.size(), 1u) << owners;
  EXPECT_EQ(second_service(), "held");

  ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
  const auto by_root = testing::run_program({KVN_REGTOOL_PATH, "query", "HKLM\\SOFTWARE\\Owner", "Used"},
                                            folder_ + ".root", {"KVN_MACHINE=" + folder_});
  EXPECT_EQ(by_root.code, 0) << by_root.err;
  EXPECT_EQ(lines_with(by_root.err, file + " is held by process " + keeper + " (kvn_other_accounts_tests) of " +
                                        account_name(kOutsider) + " (uid " + std::to_string(kOutsider) +
                                        "), an account the machine no longer admits: the name is removed")
                .size(),
            1u)
      << by_root.err;
  EXPECT_EQ(second_service(), "serving");
  taker.write_line("end");
}

// Y's process puts a link, or an empty folder, at the socket file's name of O's endpoint
// and of O's pipe and takes it away again, over and over, while O's servers start one
// after the other: each start serves (its socket at its name), or answers 5 with a line
// naming what is at the name and whose it is; no temporary name is left. (A server that
// cleared the name and then bound its socket there met Y's entry in between, and answered
// 5 with no line, in about one RPC start in five.)
TEST_F(ServerNames, AServerTakesItsNameWhileAnotherAccountPutsEntriesThereAndTakesThemAway) {
  constexpr int endpoint_starts = 40;
  constexpr int pipe_starts = 300;
  const std::string endpoint = "[RaceEndpoint]";
  const std::string endpoint_socket =
      folder_ + "/rpc/" + platform::rpc::detail::endpoint_hash(platform::from_utf8(endpoint)) + ".sock";
  const std::string what_is_there = " of " + account_name(kOutsider) + " (uid " + std::to_string(kOutsider) + ")";
  // The lines that name what is (or was last) at `socket`, among `lines`.
  const auto naming = [&](const std::vector<std::string>& lines, const std::string& socket) {
    int count = 0;
    for (const std::string& line : lines)
      if ((line.find("the socket file " + socket + " is a ") != std::string::npos ||
           line.find("the socket file " + socket + " was a ") != std::string::npos) &&
          line.find(what_is_there) != std::string::npos)
        ++count;
    return count;
  };
  // Reads `child`'s lines up to "end".
  const auto lines_of = [](child_process& child) {
    std::vector<std::string> lines;
    while (auto line = child.read_line_unless_hung(60s)) {
      if (*line == "end") break;
      lines.push_back(*line);
    }
    return lines;
  };
  const auto stop_putting = [](child_process& putter) {
    putter.write_line("stop");
    const std::string put = putter.read_line_unless_hung(60s).value_or("nothing said");
    EXPECT_EQ(putter.wait_for_unless_hung(60s).value_or(-1), 0);
    return put;
  };
  for (const char* kind : {"link", "folder"}) {
    SCOPED_TRACE(std::string("a ") + kind + " put and taken away");
    {
      SCOPED_TRACE("the endpoint");
      auto putter = start(kOutsider, "puts_and_takes_away", {endpoint_socket, kind}, "3");
      ASSERT_EQ(putter.read_line_unless_hung(60s).value_or("nothing said"), "putting");
      int served = 0;
      for (int n = 0; n < endpoint_starts; ++n) {
        auto server = start(kOwner, "registers_an_endpoint", {endpoint});
        const std::string status = server.read_line_unless_hung(60s).value_or("nothing said");
        const std::vector<std::string> lines = lines_of(server);
        EXPECT_EQ(server.wait_for_unless_hung(60s).value_or(-1), 0);
        if (status == "status 0") {
          ++served;
          EXPECT_EQ(lines, std::vector<std::string>{});
        } else {
          EXPECT_EQ(status, "status 5");
          EXPECT_EQ(naming(lines, endpoint_socket), 1) << status << ", with the lines:\n"
                                                       << ::testing::PrintToString(lines);
        }
      }
      const std::string put = stop_putting(putter);
      std::cout << kind << " at the endpoint's name: " << served << " of " << endpoint_starts << " starts served; "
                << put << "\n";
    }
    {
      SCOPED_TRACE("the pipe");
      auto pipes = start(kOwner, "makes_pipe_servers", {"\\\\.\\pipe\\RacePipe", std::to_string(pipe_starts)});
      const std::string at = pipes.read_line_unless_hung(60s).value_or("nothing said");
      ASSERT_EQ(at.rfind("at ", 0), 0u) << at;
      const std::string pipe_socket = at.substr(3);
      auto putter = start(kOutsider, "puts_and_takes_away", {pipe_socket, kind}, "3");
      ASSERT_EQ(putter.read_line_unless_hung(60s).value_or("nothing said"), "putting");
      pipes.write_line("go");
      const std::vector<std::string> said = lines_of(pipes);
      EXPECT_EQ(pipes.wait_for_unless_hung(60s).value_or(-1), 0);
      const std::string put = stop_putting(putter);
      ASSERT_FALSE(said.empty());
      int served = -1;
      int refused = 0;
      std::vector<std::string> lines;
      for (const std::string& line : said) {
        if (line.rfind("served ", 0) == 0) {
          served = std::stoi(line.substr(7));
        } else if (line.rfind("refused ", 0) == 0) {
          ++refused;
          EXPECT_EQ(line, "refused 5");
        } else if (line.rfind("not at its name ", 0) == 0) {
          EXPECT_EQ(line, "not at its name 0");
        } else {
          lines.push_back(line);
        }
      }
      EXPECT_EQ(served + refused, pipe_starts);
      EXPECT_EQ(naming(lines, pipe_socket), refused) << ::testing::PrintToString(lines);
      EXPECT_EQ(lines.size(), static_cast<std::size_t>(refused)) << ::testing::PrintToString(lines);
      std::cout << kind << " at the pipe's name: " << served << " of " << pipe_starts << " starts served; " << put
                << "\n";
    }
    int aside = 0;
    for (const char* place : {"/rpc", "/pipes"})
      for (const auto& entry : std::filesystem::directory_iterator(folder_ + place)) {
        const std::string file = entry.path().filename();
        EXPECT_NE(file.rfind(".bound-", 0), 0u) << entry.path();
        aside += file.rfind(".left-by-", 0) == 0 ? 1 : 0;
      }
    std::cout << kind << ": " << aside << " of Y's entries left aside under .left-by- names\n";
  }
}

// N, a member of the machine's group, takes the free lock of O's endpoint, forks and ends;
// its child keeps the lock. O's fit can't see that child: it keeps the name, and its line
// says only what O can know (the taker ended; the lock goes with the process that keeps
// it, or by root's fit where that process's account is no longer admitted), once per
// program. Root's fit names the child, of an admitted account: it keeps the name and says
// nothing.
TEST_F(ServerNames, ALockAMembersEndedTakersChildKeepsStaysAndTheOwnersLineSaysOnlyWhatItKnows) {
  const std::string file = owners_lock_files().front();
  const ino_t inode = status_of(file).st_ino;
  ASSERT_EQ(::chmod(folder_.c_str(), 02770), 0);
  auto taker = members_child_keeps(file);
  const std::string owners = owners_program();
  EXPECT_EQ(lines_with(owners, file), std::vector<std::string>{unnamed_holder_line(file, taker.pid())}) << owners;
  EXPECT_EQ(second_service(), "held");

  const auto by_root = testing::run_program({KVN_REGTOOL_PATH, "query", "HKLM\\SOFTWARE\\Owner", "Used"},
                                            folder_ + ".root", {"KVN_MACHINE=" + folder_});
  EXPECT_EQ(by_root.code, 0) << by_root.err;
  EXPECT_EQ(lines_with(by_root.err, file), std::vector<std::string>{}) << by_root.err;
  EXPECT_EQ(status_of(file).st_ino, inode);
  EXPECT_EQ(second_service(), "held");
  taker.write_line("end");
  EXPECT_EQ(taker.read_line_unless_hung(60s).value_or("nothing said"), "let go");
}

// The same lock, let go by N's child between the first look of O's fit and its second:
// the fit says nothing of the file and removes nothing, and O's service takes the name.
TEST_F(ServerNames, ALockLetGoBeforeTheFitLooksAgainGetsNoLineAndNoRemoval) {
  const std::string file = owners_lock_files().front();
  const ino_t inode = status_of(file).st_ino;
  ASSERT_EQ(::chmod(folder_.c_str(), 02770), 0);
  auto taker = members_child_keeps(file);
  auto fitter = start_in_group(kOwner, "fits_with_a_look_hook", {});
  ASSERT_EQ(fitter.read_line_unless_hung(60s).value_or("nothing said"), "looking " + file);
  taker.write_line("let go");
  ASSERT_EQ(taker.read_line_unless_hung(60s).value_or("nothing said"), "let go");
  fitter.write_line("look again");
  std::string lines;
  while (auto line = fitter.read_line_unless_hung(60s)) {
    if (*line == "end") break;
    lines += *line + "\n";
  }
  EXPECT_EQ(fitter.wait_for_unless_hung(60s).value_or(-1), 0);
  EXPECT_EQ(lines_with(lines, file), std::vector<std::string>{}) << lines;
  EXPECT_EQ(status_of(file).st_ino, inode);
  EXPECT_EQ(second_service(), "serving");
}

// Y's lock file at the name of O's endpoint, 0600, which O can't open even to read: while
// Y's process holds its flock, O's service finds the name held and the file stays; once
// that process has ended, O's service removes it and serves.
TEST_F(ServerNames, AnotherAccountsLockFileTheOwnerCantOpenKeepsTheNameOnlyWhileHeld) {
  const std::string file = owners_lock_files().front();
  ASSERT_NO_FATAL_FAILURE(others_file_at(file, kOutsider));
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  const ino_t inode = status_of(file).st_ino;
  auto holder = start(kOutsider, "holds_a_shared_flock", {file}, kOthers[0].session);
  ASSERT_EQ(holder.read_line_unless_hung(60s).value_or("nothing said"), "locked");
  EXPECT_EQ(second_service(), "held");
  EXPECT_EQ(status_of(file).st_ino, inode);
  let_go(holder);
  EXPECT_EQ(second_service(), "serving");
}

}  // namespace
}  // namespace kvn
