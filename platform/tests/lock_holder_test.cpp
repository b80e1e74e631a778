// Who holds a lock: a child process of this account takes a flock, a POSIX lock or an
// open-file-description lock on a file, and the holder found for a request that
// conflicts with it is that child (its pid, account and program); a request that does
// not conflict finds none. A flock whose taker has ended, kept by a descriptor in flight
// on a socket that no process lists, is said as such (where the list is read: not by
// root). A holder is named while other processes take and let go of many locks. Neither a
// program's start nor root's calls read the host's list of locks where anything else
// tells, and a look at a lock holds it for no one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <future>

#include "platform/base/detail/server_name_lock.h"
#include "platform/base/handle_table.h"
#include "platform/base/lock_holder.h"
#include "platform/base/machine.h"
#include "platform/base/machine_fit.h"
#include "platform/base/utf16.h"
#include "platform/files/detail/gate_file.h"
#include "platform/pipes/named_pipe.h"
#include "platform/rpc/rpc.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "testing/child_process.h"
#include "testing/file_lock.h"
#include "testing/owners_machine.h"

namespace kvn::platform {
namespace {

using testing::child_process;
using namespace std::chrono_literals;

// Takes on the file argv[1] the lock argv[2] names ("flock-ex", "flock-sh", "posix-write",
// "posix-read", "ofd-write", "ofd-read") over argv[3] bytes from argv[4] (0: to the end),
// says "locked" and holds it until told.
KVN_TEST_CHILD(takes_a_lock) {
  const int fd = ::open(argv[1], O_RDWR | O_CLOEXEC);
  if (fd < 0) return 2;
  const bool locked = testing::take_lock(fd, argv[2], std::stoll(argv[4]), std::stoll(argv[3]));
  testing::child_say(locked ? "locked" : std::string("not locked: ") + std::strerror(errno));
  testing::child_hear();
  return 0;
}

// Takes a flock on argv[1], sends the descriptor to the datagram socket at the abstract
// name argv[2] (nobody receives it there) and ends: the lock stays, its taker gone.
KVN_TEST_CHILD(flocks_and_leaves) {
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  const int out = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || out < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 2;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = argv[2];
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_name = &addr;
  message.msg_namelen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
  return ::sendmsg(out, &message, 0) == 1 ? 0 : 3;
}

// Takes and lets go of flocks on 40 files of its own in each of 4 threads (the folder
// argv[1]), so that the kernel's list of locks is longer than a page and keeps moving;
// says "churning" once every thread has, and goes on until told.
KVN_TEST_CHILD(churns_locks) {
  std::atomic<int> started{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::vector<int> fds;
      for (int i = 0; i < 40; ++i)
        fds.push_back(::open((std::string(argv[1]) + "/churn-" + std::to_string(::getpid()) + "-" +
                              std::to_string(t) + "-" + std::to_string(i))
                                 .c_str(),
                             O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      for (bool first = true; !stop.load(); first = false) {
        for (const int fd : fds) ::flock(fd, LOCK_EX);
        if (first) started.fetch_add(1);
        for (const int fd : fds) ::flock(fd, LOCK_UN);
      }
      for (const int fd : fds) ::close(fd);
    });
  while (started.load() < 4) std::this_thread::yield();
  testing::child_say("churning");
  testing::child_hear();
  stop.store(true);
  for (auto& thread : threads) thread.join();
  return 0;
}

// Makes the named event argv[1], says "made" and waits to be killed: its record stays,
// held by nobody.
KVN_TEST_CHILD(makes_an_event_and_waits) {
  if (CreateEventW(nullptr, TRUE, FALSE, from_utf8(argv[1]).c_str()) == nullptr) return 2;
  testing::child_say("made");
  testing::child_hear();
  return 0;
}

std::atomic<int> g_lists_read{0};

// Opens the machine (its first use in this process: the machine is fitted) and says how
// many times the kernel's list of every lock was read meanwhile.
KVN_TEST_CHILD(opens_the_machine_and_counts) {
  set_lock_list_hook_for_tests([] { g_lists_read.fetch_add(1); });
  (void)machine::current();
  testing::child_say(std::to_string(g_lists_read.load()));
  return 0;
}

std::string locked_file() {
  const std::string path = machine::current().root() + "/locked.bin";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  return path;
}

std::string this_program() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  const std::string whole(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  return whole.substr(whole.rfind('/') + 1);
}

TEST(LockHolder, TheChildHoldingAConflictingLockIsNamedAndOneThatDoesNotConflictIsNot) {
  const std::string file = locked_file();
  struct Case {
    const char* held;  // the child's lock, its length and start
    const char* length;
    const char* start;
    lock_request request;  // what this process asks
    short type;
    off_t start_asked;
    off_t length_asked;
    bool conflicts;
  };
  const Case cases[] = {
      {"flock-ex", "0", "0", lock_request::flock, F_RDLCK, 0, 0, true},
      {"flock-sh", "0", "0", lock_request::flock, F_WRLCK, 0, 0, true},
      {"flock-sh", "0", "0", lock_request::flock, F_RDLCK, 0, 0, false},
      {"posix-write", "5", "10", lock_request::ofd, F_RDLCK, 14, 1, true},
      {"posix-write", "5", "10", lock_request::ofd, F_WRLCK, 15, 0, false},  // past its last byte
      {"posix-read", "0", "0", lock_request::posix, F_WRLCK, 1 << 20, 1, true},
      {"posix-read", "0", "0", lock_request::ofd, F_RDLCK, 3, 1, false},
      {"ofd-write", "1", "7", lock_request::ofd, F_RDLCK, 0, 8, true},  // found among the open files
      {"ofd-read", "0", "0", lock_request::posix, F_WRLCK, 100, 1, true},
      {"ofd-write", "1", "7", lock_request::posix, F_WRLCK, 8, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.held) + " " + c.length + "@" + c.start + ", asked " +
                 std::to_string(c.length_asked) + "@" + std::to_string(c.start_asked));
    auto child = child_process::start("takes_a_lock", {file, c.held, c.length, c.start});
    ASSERT_EQ(child.read_line(60s).value_or("nothing said"), "locked");
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const lock_holder holder = find_lock_holder(fd, c.request, c.type, c.start_asked, c.length_asked);
    ::close(fd);
    if (c.conflicts) {
      EXPECT_EQ(holder.found, lock_holder::state::live);
      EXPECT_EQ(holder.pid, child.pid());
      EXPECT_EQ(holder.uid, ::geteuid());
      EXPECT_EQ(holder.image, this_program());
      EXPECT_EQ(describe(holder), "process " + std::to_string(child.pid()) + " (" + this_program() + ") of " +
                                      account_of(::geteuid()));
    } else {
      EXPECT_EQ(holder.found, lock_holder::state::none) << describe(holder);
    }
    child.write_line("let go");
    EXPECT_EQ(child.wait_for(60s).value_or(-1), 0);
  }
}

TEST(LockHolder, AFlockWhoseTakerHasEndedIsSaidAsSuch) {
  const std::string file = locked_file();
  const std::string name = "kvn-lock-holder-" + std::to_string(::getpid());
  const int in = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(::bind(in, reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  auto child = child_process::start("flocks_and_leaves", {file, name});
  const pid_t taker = child.pid();
  ASSERT_EQ(child.wait_for(60s).value_or(-1), 0);

  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the descriptor in flight keeps the lock";
  const lock_holder holder = find_lock_holder(fd, lock_request::flock, F_WRLCK);
  if (::geteuid() == 0) {
    // Root reads no list: a lock that no process's open files list is one it can't see.
    EXPECT_EQ(holder.found, lock_holder::state::none) << describe(holder);
  } else {
    EXPECT_EQ(holder.found, lock_holder::state::ended);
    EXPECT_EQ(holder.pid, taker);
    EXPECT_EQ(describe(holder), "process " + std::to_string(taker) + ", which has ended");
  }

  ::close(in);  // the descriptor in flight goes with the socket, and its lock with it
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::flock(fd, LOCK_UN);
  EXPECT_EQ(find_lock_holder(fd, lock_request::flock, F_WRLCK).found, lock_holder::state::none);
  ::close(fd);
}

// The kernel's list of locks is read a page at a time, and a line can move past the read
// while other locks come and go: the holder is named all the same, at every look.
TEST(LockHolder, AHolderIsNamedWhileOtherProcessesTakeAndLetGoOfLocks) {
  const std::string file = locked_file();
  auto holder_child = child_process::start("takes_a_lock", {file, "flock-ex", "0", "0"});
  ASSERT_EQ(holder_child.read_line(60s).value_or("nothing said"), "locked");
  std::vector<child_process> churners;
  for (int i = 0; i < 2; ++i) churners.push_back(child_process::start("churns_locks", {machine::current().root()}));
  for (auto& churner : churners) ASSERT_EQ(churner.read_line(60s).value_or("nothing said"), "churning");

  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int unnamed = 0;
  std::string said;
  for (int look = 0; look < 500; ++look) {
    const lock_holder holder = find_lock_holder(fd, lock_request::flock, F_WRLCK);
    if (holder.found != lock_holder::state::live || holder.pid != holder_child.pid()) {
      ++unnamed;
      said = describe(holder);
    }
  }
  ::close(fd);
  EXPECT_EQ(unnamed, 0) << "the last look not naming it said " << said;

  for (auto& churner : churners) {
    churner.write_line("stop");
    EXPECT_EQ(churner.wait_for(60s).value_or(-1), 0);
  }
  holder_child.write_line("let go");
  EXPECT_EQ(holder_child.wait_for(60s).value_or(-1), 0);
}

// A machine's fit judges a server's held lock file and an object's record that a killed
// process left without reading the kernel's list of every lock (while a process reads
// it, every lock call on the host waits): the lock file is kept, the record removed.
TEST(LockHolder, AMachinesFitJudgesAHeldServerLockFileAndALeftRecordWithoutTheHostsListOfLocks) {
  const std::string objects = machine::current().root() + "/objects";
  HANDLE server = CreateNamedPipeW(L"\\\\.\\pipe\\fit-held", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  const auto lock_files = [] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(machine::current().root() + "/pipes"))
      if (entry.path().extension() == ".lock") found.push_back(entry.path().filename().string());
    return found;
  };
  const std::vector<std::string> held_lock_files = lock_files();
  ASSERT_FALSE(held_lock_files.empty());
  auto maker = child_process::start("makes_an_event_and_waits", {"fit-left"});
  ASSERT_EQ(maker.read_line(std::chrono::seconds(60)).value_or("none"), "made");
  maker.kill(SIGKILL);
  ASSERT_EQ(maker.wait_for(std::chrono::seconds(60)), 128 + SIGKILL);
  const auto left = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(objects))
      if (entry.path().filename().string().find("fit-left") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(left());

  auto opener = child_process::start("opens_the_machine_and_counts", {});
  EXPECT_EQ(opener.read_line(std::chrono::seconds(60)).value_or("none"), "0");
  EXPECT_EQ(opener.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  EXPECT_FALSE(left());
  EXPECT_EQ(lock_files(), held_lock_files);
  CloseHandle(server);
}


constexpr const wchar_t* kKilledPipe = L"\\\\.\\pipe\\killed-server";
constexpr const wchar_t* kKilledEndpoint = L"[KilledEndpoint]";

// Serves the pipe kKilledPipe and the endpoint kKilledEndpoint: says "serving <pipe's
// error> <endpoint's status>" (0 0 when both serve) and waits to be killed.
KVN_TEST_CHILD(serves_a_pipe_and_an_endpoint) {
  if (argc > 1) machine::switch_to(argv[1]);
  HANDLE pipe = CreateNamedPipeW(kKilledPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, PIPE_TYPE_BYTE, 1, 0,
                                 0, 0, nullptr);
  const DWORD piped = pipe == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  const RPC_STATUS served =
      RpcServerUseProtseqEpW(reinterpret_cast<RPC_WSTR>(const_cast<wchar_t*>(L"ncalrpc")), 0,
                             reinterpret_cast<RPC_WSTR>(const_cast<wchar_t*>(kKilledEndpoint)), nullptr);
  testing::child_say("serving " + std::to_string(piped) + " " + std::to_string(served));
  testing::child_hear();
  return 0;
}

// The machine an ordinary account's programs use in a test: root's test makes one of the
// owner's (uid 65534) and runs them as that account; another account's test uses its own.
struct ordinary_machine {
  std::string folder;
  std::string why_not;
  child_process::other_user owner{testing::owner_account, testing::owner_account, {}};

  ordinary_machine() {
    if (::geteuid() != 0) {
      folder = machine::current().root();
      return;
    }
    folder = testing::owners_machine("ordinary", why_not);
    owner.environment = {"KVN_MACHINE=" + folder};
  }
  child_process start(const std::string& name, const std::vector<std::string>& args = {}) const {
    return ::geteuid() == 0 ? child_process::start_as(&owner, name, args) : child_process::start(name, args);
  }
  // The lock files of the pipes' and endpoints' places.
  std::vector<std::string> lock_files() const {
    std::vector<std::string> found;
    for (const char* place : {"/pipes", "/rpc"}) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(folder + place, ec))
        if (entry.path().extension() == ".lock") found.push_back(entry.path());
    }
    return found;
  }
};

// A killed pipe server's and a killed RPC server's lock files in an ordinary account's
// machine: its next program's start takes both out without reading the kernel's list of
// every lock (which held every lock call on the host at 8 reads a file, at every start),
// the starts after it find nothing to judge, and a new server of each name starts.
TEST(LockHolder, AKilledServersLockFilesCostAnOrdinaryAccountsStartsNoReadOfTheHostsListOfLocks) {
  const ordinary_machine used;
  if (!used.why_not.empty()) GTEST_SKIP() << used.why_not;
  auto server = used.start("serves_a_pipe_and_an_endpoint");
  ASSERT_EQ(server.read_line(60s).value_or("nothing said"), "serving 0 0");
  server.kill(SIGKILL);
  ASSERT_EQ(server.wait_for(60s), 128 + SIGKILL);
  ASSERT_EQ(used.lock_files().size(), 2u);

  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    auto opener = used.start("opens_the_machine_and_counts");
    EXPECT_EQ(opener.read_line(60s).value_or("nothing said"), "0");
    EXPECT_EQ(opener.wait_for(60s).value_or(-1), 0);
    EXPECT_EQ(used.lock_files(), std::vector<std::string>{});
  }
  auto again = used.start("serves_a_pipe_and_an_endpoint");
  EXPECT_EQ(again.read_line(60s).value_or("nothing said"), "serving 0 0");
  again.kill(SIGKILL);
  again.wait_for(60s);
}

// Fits this process's machine over and over (each takes out the free lock file of the
// pipes' place that the test's takes leave), until told; says "fitting" after the first
// and "fitted <count>" at the end.
KVN_TEST_CHILD(fits_over_and_over) {
  std::atomic<bool> stop{false};
  std::thread told([&] {
    testing::child_hear();
    stop = true;
  });
  long fits = 0;
  while (!stop) {
    fit_machine(machine::current());
    if (++fits == 1) testing::child_say("fitting");
  }
  told.join();
  testing::child_say("fitted " + std::to_string(fits));
  return 0;
}

// A server takes the name of a killed server over and over (its lock file left free each
// time, as a killed server leaves it) while another process of the owner's fits the
// machine over and over, each fit trying the free file shared and taking it out: no take
// is refused, and none names a holder.
TEST(LockHolder, AServersTakeMeetsTheFitsLooksAtItsLockFileAndNeverFailsForThem) {
  const machine& used = machine::current();
  const std::string root = used.root();
  const int pipes = ::open((root + "/pipes").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(pipes, 0);
  const detail::server_name_place place{pipes, "pipes", root + "/pipes", "the pipe is not served"};
  auto fitter = child_process::start("fits_over_and_over");
  ASSERT_EQ(fitter.read_line(60s).value_or("nothing said"), "fitting");
  int takes = 0;
  int made = 0;
  std::vector<std::string> refused;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    const detail::taken_name_lock taken = detail::take_server_name_lock(place, "killed.lock", "killed");
    ++takes;
    if (taken.fd < 0) {
      refused.push_back(taken.busy ? "busy, held by " + taken.holder : "not taken");
      continue;
    }
    made += taken.made ? 1 : 0;
    // Killed: the lock goes with the process, the file stays.
    ::flock(taken.fd, LOCK_UN);
    ::close(taken.fd);
  }
  fitter.write_line("stop");
  const std::string fitted = fitter.read_line(60s).value_or("nothing said");
  EXPECT_EQ(fitter.wait_for(60s).value_or(-1), 0);
  EXPECT_EQ(refused, std::vector<std::string>{}) << "of " << takes << " takes";
  EXPECT_GT(made, 1) << "the fits took no file out (" << fitted << ", " << takes << " takes)";
  std::printf("%d takes, %d on a file made anew after a fit took the last out; %s\n", takes, made, fitted.c_str());
  ::close(pipes);
}

// Opens the machine folder argv[1] (as root), makes the event argv[2] 20 times (another
// account's, held by its program: each answers 5) and says "answered <errors>" with each
// call's error, "read <count>" (how many times the kernel's list of every lock was read
// meanwhile), then the layer's lines and "end".
KVN_TEST_CHILD(root_makes_anothers_event) {
  machine::switch_to(argv[1]);
  int lines[2];
  if (::pipe2(lines, O_NONBLOCK | O_CLOEXEC) != 0 || ::dup2(lines[1], 2) < 0) return 1;
  set_lock_list_hook_for_tests([] { g_lists_read.fetch_add(1); });
  std::string answered = "answered";
  for (int call = 0; call < 20; ++call) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, from_utf8(argv[2]).c_str());
    answered += " " + std::to_string(event == nullptr ? GetLastError() : 0);
    if (event != nullptr) CloseHandle(event);
  }
  testing::child_say(answered);
  testing::child_say("read " + std::to_string(g_lists_read.load()));
  testing::child_say_lines_of(lines[0]);
  return 0;
}

// Opens the machine folder argv[1], makes the event argv[2], says "made" and holds it
// until told.
KVN_TEST_CHILD(holds_an_event_in) {
  machine::switch_to(argv[1]);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, from_utf8(argv[2]).c_str());
  testing::child_say(event != nullptr ? "made" : "not made " + std::to_string(GetLastError()));
  testing::child_hear();
  return 0;
}

// Root's calls on an event the machine owner's running program holds: each answers 5,
// none reads the kernel's list of every lock (root asks the file's own locks, and names
// the holder from the processes' open files), and one line names the holder.
TEST(LockHolder, RootsRefusedCallsOnAnotherAccountsHeldObjectReadNoListAndNameTheHolderOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's calls on another account's object need root";
  const ordinary_machine used;
  if (!used.why_not.empty()) GTEST_SKIP() << used.why_not;
  auto holder = used.start("holds_an_event_in", {used.folder, "owners-event"});
  ASSERT_EQ(holder.read_line(60s).value_or("nothing said"), "made");
  auto root = child_process::start("root_makes_anothers_event", {used.folder, "owners-event"});
  std::string answered = "answered";
  for (int call = 0; call < 20; ++call) answered += " 5";
  EXPECT_EQ(root.read_line(60s).value_or("nothing said"), answered);
  EXPECT_EQ(root.read_line(60s).value_or("nothing said"), "read 0");
  std::vector<std::string> lines;
  while (auto line = root.read_line(60s)) {
    if (*line == "end") break;
    lines.push_back(*line);
  }
  EXPECT_EQ(root.wait_for(60s).value_or(-1), 0);
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("held by process " + std::to_string(holder.pid()) + " (" + this_program() + ") of "),
            std::string::npos)
      << lines[0];
  holder.write_line("let go");
  EXPECT_EQ(holder.wait_for(60s).value_or(-1), 0);
}

// Says "waiting" and waits to be told: a process of this account that holds no lock.
KVN_TEST_CHILD(waits_holding_nothing) {
  testing::child_say("waiting");
  testing::child_hear();
  return 0;
}

// Looks at the holder of the free namespace lock over and over, as a call whose wait ran
// out does (its hint: a process of this account that holds nothing), while another
// thread takes and lets go of the lock through a description of its own and this thread
// forks children that keep their copies of every descriptor: no take fails, and no
// child holds the lock.
TEST(LockHolder, LooksAtTheNamespaceLocksHolderHoldItForNoOne) {
  ASSERT_EQ(CloseHandle(CreateMutexW(nullptr, FALSE, L"made-the-namespace-lock")), TRUE);
  const std::string lock = machine::current().root() + "/objects/.namespace.lock";
  auto hint = child_process::start("waits_holding_nothing");
  ASSERT_EQ(hint.read_line(60s).value_or("nothing said"), "waiting");
  const int looked = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  const int taken = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(looked, 0);
  ASSERT_GE(taken, 0);
  std::atomic<bool> stop{false};
  std::atomic<long> looks{0};
  std::thread looker([&] {
    while (!stop) {
      find_lock_holder(looked, lock_request::flock, F_WRLCK, 0, 0, hint.pid(), [] { return false; });
      looks.fetch_add(1);
    }
  });
  long tries = 0;
  long failed = 0;
  std::thread taker([&] {
    while (!stop) {
      ++tries;
      if (::flock(taken, LOCK_EX | LOCK_NB) != 0) {
        ++failed;
        continue;
      }
      ::flock(taken, LOCK_UN);
    }
  });
  // Each child waits on a pipe it never gets a byte from, then ends at its close.
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  std::vector<pid_t> children;
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until && children.size() < 200) {
    const pid_t child = ::fork();
    if (child == 0) {
      char byte;
      ::close(gate[1]);
      while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    if (child > 0) children.push_back(child);
    std::this_thread::sleep_for(5ms);
  }
  stop = true;
  looker.join();
  taker.join();
  // The lock is free now unless a child keeps it.
  const int checked = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  const bool kept = ::flock(checked, LOCK_EX | LOCK_NB) != 0;
  ::flock(checked, LOCK_UN);
  ::close(checked);
  ::close(gate[0]);
  ::close(gate[1]);
  for (const pid_t child : children) ::waitpid(child, nullptr, 0);
  EXPECT_EQ(failed, 0) << "of " << tries << " tries beside " << looks.load() << " looks";
  EXPECT_FALSE(kept) << "a child forked during the looks holds the lock";
  EXPECT_GT(looks.load(), 0);
  ::close(looked);
  ::close(taken);
  hint.write_line("end");
  EXPECT_EQ(hint.wait_for(60s).value_or(-1), 0);
}

// Holds the namespace lock argv[1] ms at each take, making and closing mutexes (each a
// take) until told: says "moving" once it held the lock.
KVN_TEST_CHILD(keeps_the_namespace_lock_moving) {
  static long hold_ms = std::stol(argv[1]);
  detail::set_gate_taken_hook_for_testing([](const char* gate) {
    if (std::string(gate) != ".namespace.lock") return;
    static std::atomic<bool> said{false};
    std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
    if (!said.exchange(true)) testing::child_say("moving");
  });
  std::atomic<bool> stop{false};
  std::thread told([&] {
    testing::child_hear();
    stop = true;
  });
  for (int n = 0; !stop; ++n) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, (L"moving-" + std::to_wstring(::getpid()) + L"-" + std::to_wstring(n)).c_str());
    if (mutex != nullptr) CloseHandle(mutex);
  }
  told.join();
  return 0;
}

// A fit with an object's record left to judge, beside 8 processes that each hold the
// namespace lock 150 ms at a take, one after the other: the fit's wait for the lock ends
// by its 200 ms (a deadline that stays while the lock changes hands), within 250 ms
// timed around the whole fit, at each of three fits.
TEST(LockHolder, AFitsWaitForTheNamespaceLockEndsAtItsDeadlineWhileTheLockKeepsMoving) {
  std::vector<child_process> keepers;
  for (int i = 0; i < 8; ++i) keepers.push_back(child_process::start("keeps_the_namespace_lock_moving", {"150"}));
  for (auto& keeper : keepers) ASSERT_EQ(keeper.read_line(60s).value_or("nothing said"), "moving");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("fit " + std::to_string(round + 1));
    auto maker = child_process::start("makes_an_event_and_waits", {"fit-moving-" + std::to_string(round)});
    ASSERT_EQ(maker.read_line(60s).value_or("none"), "made");
    maker.kill(SIGKILL);
    ASSERT_EQ(maker.wait_for(60s), 128 + SIGKILL);
    const auto from = std::chrono::steady_clock::now();
    fit_machine(machine::current());
    const auto took = std::chrono::steady_clock::now() - from;
    EXPECT_LT(took, 250ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  for (auto& keeper : keepers) keeper.write_line("stop");
  for (auto& keeper : keepers) EXPECT_EQ(keeper.wait_for(60s).value_or(-1), 0);
}

}  // namespace
}  // namespace kvn::platform
