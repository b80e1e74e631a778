#include "platform/pipes/session.h"
#include "platform/pipes/detail/session_records.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/pipes/wts.h"
#include "testing/child_process.h"
#include "testing/owners_machine.h"
#include "testing/program_run.h"

namespace kvn::platform {
namespace {

// A process of the machine: uses it, says "up" and stays until told.
KVN_TEST_CHILD(session_sleeper) {
  machine::current();
  ::kvn::testing::child_say("up");
  ::kvn::testing::child_hear();
  return 0;
}

// Says the machine's sessions ("3 7 ...") and the console session.
KVN_TEST_CHILD(session_lister) {
  PWTS_SESSION_INFOW info = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count)) return 1;
  std::string ids;
  for (DWORD i = 0; i < count; ++i) ids += std::to_string(info[i].SessionId) + " ";
  WTSFreeMemory(info);
  ::kvn::testing::child_say(ids);
  ::kvn::testing::child_say(std::to_string(WTSGetActiveConsoleSessionId()));
  return 0;
}

::kvn::testing::child_process start_in_session(const char* session) {
  setenv("KVN_SESSION_ID", session, 1);
  auto child = ::kvn::testing::child_process::start("session_sleeper");
  unsetenv("KVN_SESSION_ID");
  child.read_line();
  return child;
}

TEST(Session, ProcessSessionComesFromItsStartEnvironment) {
  auto child = start_in_session("3");
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(child.pid()), &session));
  EXPECT_EQ(session, 3u);
  // The own process keeps the session it started with, whatever the environment says now.
  DWORD own_before = 0;
  ASSERT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(getpid()), &own_before));
  setenv("KVN_SESSION_ID", "77", 1);
  DWORD own_after = 0;
  ProcessIdToSessionId(static_cast<DWORD>(getpid()), &own_after);
  unsetenv("KVN_SESSION_ID");
  EXPECT_EQ(own_before, own_after);
  child.write_line("bye");
  child.wait();
  EXPECT_FALSE(ProcessIdToSessionId(static_cast<DWORD>(child.pid()), &session));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Session, EnumerationListsTheMachineSessions) {
  auto in3 = start_in_session("3");
  auto in123 = start_in_session("123");
  PWTS_SESSION_INFOW info = nullptr;
  DWORD count = 0;
  ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count));
  std::vector<DWORD> ids;
  for (DWORD i = 0; i < count; ++i) ids.push_back(info[i].SessionId);
  WTSFreeMemory(info);
  for (DWORD wanted : {0u, 3u, 123u})
    EXPECT_NE(std::find(ids.begin(), ids.end(), wanted), ids.end()) << "session " << wanted;
  EXPECT_FALSE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 2, &info, &count));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  setenv("KVN_CONSOLE_SESSION_ID", "123", 1);
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 123u);
  unsetenv("KVN_CONSOLE_SESSION_ID");
  DWORD own = 0;
  ProcessIdToSessionId(static_cast<DWORD>(getpid()), &own);
  // Without the override: the lowest user session of the machine.
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), own != 0 ? std::min(own, 3u) : 3u);
  for (auto* child : {&in3, &in123}) {
    child->write_line("bye");
    child->wait();
  }
}

TEST(Session, AFifoAmongTheRecordsHoldsNoQuery) {
  // Something that is not a record file, under a record's name, put there after this
  // process registered: a query passes it by instead of waiting for a writer.
  machine::current();
  const std::string planted = machine::current().folder("sessions") + "/1.1.planted";
  ASSERT_EQ(::mkfifo(planted.c_str(), 0644), 0);
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::thread query([returned] {
    PWTS_SESSION_INFOW info = nullptr;
    DWORD count = 0;
    if (WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count)) WTSFreeMemory(info);
    *returned = true;
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!*returned && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(*returned);
  // A query still blocked is released by a writer coming and going.
  for (int i = 0; !*returned && i < 400; ++i) {
    int fd = ::open(planted.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (*returned)
    query.join();
  else
    query.detach();
  ::unlink(planted.c_str());
}

// Runs children on the default machine of a data folder: no KVN_MACHINE in their
// environment, XDG_DATA_HOME pointing at the folder.
class default_machine_environment {
 public:
  explicit default_machine_environment(const std::string& data_home) {
    if (const char* machine = std::getenv("KVN_MACHINE")) saved_machine_ = machine;
    if (const char* data = std::getenv("XDG_DATA_HOME")) saved_data_ = data;
    unsetenv("KVN_MACHINE");
    unsetenv("KVN_CONSOLE_SESSION_ID");
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  }
  ~default_machine_environment() {
    if (saved_machine_) setenv("KVN_MACHINE", saved_machine_->c_str(), 1);
    if (saved_data_) setenv("XDG_DATA_HOME", saved_data_->c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
  }
  ::kvn::testing::child_process start(const char* name, const char* session) {
    setenv("KVN_SESSION_ID", session, 1);
    auto child = ::kvn::testing::child_process::start(name);
    unsetenv("KVN_SESSION_ID");
    return child;
  }

 private:
  std::optional<std::string> saved_machine_;
  std::optional<std::string> saved_data_;
};

TEST(Session, ProcessesOfTheDefaultMachineCountWhileTheyLive) {
  const std::string data_home = machine::current().root() + "/data_home";
  std::filesystem::create_directories(data_home);
  default_machine_environment environment(data_home);
  auto in7 = environment.start("session_sleeper", "7");
  ASSERT_EQ(in7.read_line(), "up");
  auto in9 = environment.start("session_sleeper", "9");
  ASSERT_EQ(in9.read_line(), "up");
  {
    auto lister = environment.start("session_lister", "0");
    EXPECT_EQ(lister.read_line(), "0 7 9 ");
    EXPECT_EQ(lister.read_line(), "7") << "the console is the lowest user session";
    EXPECT_EQ(lister.wait(), 0);
  }
  // The record of a killed process counts no more; the record of one that ended is gone.
  in7.kill(SIGKILL);
  in7.wait();
  in9.write_line("bye");
  EXPECT_EQ(in9.wait(), 0);
  auto lister = environment.start("session_lister", "0");
  EXPECT_EQ(lister.read_line(), "0 ");
  EXPECT_EQ(lister.read_line(), "4294967295");
  EXPECT_EQ(lister.wait(), 0);
  // Each live process keeps one record; the records of the ended ones were cleared.
  std::size_t records = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(data_home + "/kvn-machine/sessions"))
    ++records;
  EXPECT_LE(records, 1u);
}

// What a new program of the machine sees: its sessions line and its console line.
std::pair<std::string, std::string> sessions_seen() {
  auto lister = ::kvn::testing::child_process::start("session_lister");
  const std::string ids = lister.read_line(std::chrono::seconds(60)).value_or("nothing said");
  const std::string console = lister.read_line(std::chrono::seconds(60)).value_or("nothing said");
  EXPECT_EQ(lister.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  return {ids, console};
}

// A hard-link copy of the machine folder (each record then has a second link) taken while
// a process of session 7 runs: the next programs see the same sessions and console, with
// the copy and after it is removed; the live record keeps its name.
TEST(Session, ABackupWithHardLinksLeavesTheLiveSessionsAsTheyAre) {
  auto in7 = start_in_session("7");
  const auto before = sessions_seen();
  ASSERT_NE(before.first.find(" 7 "), std::string::npos) << before.first;
  const std::string root = machine::current().root();
  const std::string backup = root + "-backup";
  const auto copied = ::kvn::testing::run_program({"/bin/cp", "-al", root, backup}, root + "-cp");
  ASSERT_EQ(copied.code, 0) << copied.err;
  EXPECT_EQ(sessions_seen(), before) << "with the backup";
  std::filesystem::remove_all(backup);
  EXPECT_EQ(sessions_seen(), before) << "after the backup is removed";
  bool kept = false;
  const std::string prefix = std::to_string(in7.pid()) + ".";
  for (const auto& entry : std::filesystem::directory_iterator(root + "/sessions"))
    kept = kept || entry.path().filename().string().rfind(prefix, 0) == 0;
  EXPECT_TRUE(kept);
  in7.write_line("bye");
  EXPECT_EQ(in7.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  for (const char* left : {"-cp.out", "-cp.err"}) ::unlink((root + left).c_str());
}

// A file at this process's record name, holding session 9 and read-locked as a live
// record is: a new program lists session 9 only where neither group nor others may write
// the file (a record the layer makes is 0644); such a file is left where it is.
TEST(Session, AFileGroupOrOthersMayWriteIsNoRecord) {
  machine::current();
  const auto start = detail::process_start_time(::getpid());
  ASSERT_TRUE(start);
  struct Case {
    mode_t mode;
    bool listed;
  };
  for (const Case c : {Case{0644, true}, Case{0664, false}, Case{0666, false}}) {
    const std::string path = machine::current().folder("sessions") + "/" + std::to_string(::getpid()) + "." +
                              std::to_string(*start) + ".planted";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::fchmod(fd, c.mode), 0);
    ASSERT_EQ(::write(fd, "9\n", 2), 2);
    flock lock{};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    const auto seen = sessions_seen();
    EXPECT_EQ(seen.first.find(" 9 ") != std::string::npos, c.listed) << std::oct << c.mode << ": " << seen.first;
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << std::oct << c.mode;
    ::unlink(path.c_str());
    ::close(fd);
  }
}

// The names of the records in `sessions` whose process is `pid`.
std::vector<std::string> records_of(const std::string& sessions, pid_t pid) {
  std::vector<std::string> found;
  const std::string prefix = std::to_string(pid) + ".";
  for (const auto& entry : std::filesystem::directory_iterator(sessions))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path().filename().string());
  return found;
}

// On a machine of an ordinary account's, root's process that ended leaves its record
// (root's, 0644): the owner's next program removes it, and leaves the record of root's
// process that still runs.
TEST(Session, AnEndedRecordOfRootsIsRemovedByTheOwnersNextProgram) {
  std::string why;
  const std::string folder = ::kvn::testing::owners_machine("roots-records", why);
  if (folder.empty()) GTEST_SKIP() << why;
  const std::string sessions = folder + "/sessions";
  const ::kvn::testing::child_process::other_user root_user{0, 0, {"KVN_MACHINE=" + folder, "KVN_SESSION_ID=5"}};
  auto running = ::kvn::testing::child_process::start_as(&root_user, "session_sleeper");
  ASSERT_EQ(running.read_line(std::chrono::seconds(60)), "up");
  auto ended = ::kvn::testing::child_process::start_as(&root_user, "session_sleeper");
  ASSERT_EQ(ended.read_line(std::chrono::seconds(60)), "up");
  ended.write_line("bye");
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  const auto left = records_of(sessions, ended.pid());
  ASSERT_EQ(left.size(), 1u);
  struct stat st{};
  ASSERT_EQ(::stat((sessions + "/" + left[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  const ::kvn::testing::child_process::other_user owner{
      ::kvn::testing::owner_account, ::kvn::testing::owner_account, {"KVN_MACHINE=" + folder, "KVN_SESSION_ID=0"}};
  auto lister = ::kvn::testing::child_process::start_as(&owner, "session_lister");
  EXPECT_EQ(lister.read_line(std::chrono::seconds(60)).value_or("nothing said"), "0 5 ");
  EXPECT_EQ(lister.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
  EXPECT_EQ(records_of(sessions, ended.pid()), std::vector<std::string>{});
  EXPECT_EQ(records_of(sessions, running.pid()).size(), 1u);
  running.write_line("bye");
  EXPECT_EQ(running.wait_for(std::chrono::seconds(60)).value_or(-1), 0);
}

}  // namespace
}  // namespace kvn::platform
