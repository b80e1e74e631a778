// The dump service's debugger side against child processes: requests and crashes
// of a registered process are dumped from outside, 0x60AA0003 and the watcher's
// end let the process go.
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/path_mapper.h"
#include "platform/exceptions/exception.h"
#include "platform/exceptions/guarded.h"
#include "platform/files/files.h"
#include "platform/files/find.h"
#include "platform/security/thread_file_identity.h"
#include "testing/child_process.h"
#include "testing/minidump_reader.h"
#include "tools/dumpwright/dump_watcher.h"
#include "testing/proc_status.h"

using kvn::testing::tracer_of;

namespace {

using kvn::dumpwright::dump_watcher;
using kvn::testing::child_hear;
using kvn::testing::child_process;
using kvn::testing::child_say;

constexpr const wchar_t* folder = L"C:\\ProgramData\\Dumps";

// The pointer target is volatile so that the store isn't dropped as undefined behaviour, and the
// sanitizer is off here so that the fault itself reaches the process instead of a sanitizer
// report.
__attribute__((no_sanitize("undefined"), noinline)) void write_through_null() {
  volatile char* target = nullptr;
  *target = 1;
}

// The guard's filter takes the exception in this same process, so the raise returns and the child
// goes on. A tracer sees the exception all the same, which is what lets a request be dumped
// without ending its process.
void raise_guarded(DWORD code) {
  kvn::platform::guarded([&] { RaiseException(code, 0, 0, nullptr); }, kvn::platform::execute_handler_filter);
}

// One command a line, answered only after its raise has returned: a parent that has read the
// answer knows the exception is over. "null" and a successful "exec" give no answer, so the parent
// must not read one. When nothing more can be heard the loop ends and the child returns 0.
KVN_TEST_CHILD(watched_child) {
  child_say("ready");
  while (const auto command = child_hear()) {
    if (*command == "request") {
      raise_guarded(0xCEDE0001);
      child_say("requested");
    } else if (*command == "detach") {
      raise_guarded(kvn::dumpwright::detach_exception_code);
      child_say("detached");
    } else if (*command == "null") {
      write_through_null();
    } else if (*command == "exec") {
      // A successful execl doesn't return, so the line after it is said on failure only.
      execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      child_say("exec failed");
    } else if (*command == "exit") {
      return 0;
    }
  }
  return 0;
}

// Raises requests as told and runs itself again: the same process, a new image.
KVN_TEST_CHILD(reexecuting_child) {
  child_say("ready");
  while (const auto command = child_hear()) {
    if (*command == "request") {
      raise_guarded(0xCEDE0001);
      child_say("requested");
    } else if (*command == "exec") {
      // The variable names the child function that the new image has to enter. The process id
      // stays the same and the parent reads a second "ready" from the new image.
      setenv("KVN_TEST_CHILD", "reexecuting_child", 1);
      execv("/proc/self/exe", argv);
      child_say("exec failed");
    }
  }
  return 0;
}

// The identity of this process, as the service takes its callers'.
kvn::platform::file_identity self() {
  kvn::platform::file_identity me{static_cast<std::uint32_t>(geteuid()), static_cast<std::uint32_t>(getegid()), {}};
  // The first call, with size 0, only asks for the number of groups; the second fills the vector,
  // which is then cut to what was really returned. A result of -1 counts as 0, so a failure gives
  // an empty list and not a huge size.
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)));
  groups.resize(static_cast<std::size_t>(std::max(getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
  me.groups.assign(groups.begin(), groups.end());
  return me;
}

// The minidump reader opens files by host path while the tests name them by Windows path. A failed
// mapping fails the test but still returns, with whatever the mapping left in the host path.
std::string host_path(const std::wstring& path) {
  kvn::platform::mapped_path mapped;
  EXPECT_EQ(kvn::platform::path_mapper::current().map(path, mapped), 0u);
  return mapped.host;
}

// Gives bare file names, so callers put the folder in front before they open or delete one.
std::vector<std::wstring> dumps() {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW((std::wstring(folder) + L"\\*.mdmp").c_str(), &found);
  // With no matching file the search gives no handle, and the empty list is the right answer.
  // Otherwise the first name is already in the find data, hence the loop that stores before it
  // asks for the next.
  if (find == INVALID_HANDLE_VALUE) return names;
  do names.emplace_back(found.cFileName);
  while (FindNextFileW(find, &found));
  FindClose(find);
  return names;
}

class dump_watcher_test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto probe = child_process::start("watched_child");
    ASSERT_EQ(probe.read_line(), "ready");
    // Tried on a throwaway child first: where the system forbids seizing, the tests are skipped,
    // since the watcher couldn't work there either.
    if (ptrace(PTRACE_SEIZE, probe.pid(), nullptr, nullptr) != 0)
      GTEST_SKIP() << "PTRACE_SEIZE is refused here: " << std::strerror(errno);
    // Seizing doesn't stop the process, and a detach works only on a stopped one. So the probe is
    // interrupted and its stop waited for before it is let go.
    ptrace(PTRACE_INTERRUPT, probe.pid(), nullptr, nullptr);
    int status = 0;
    waitpid(probe.pid(), &status, __WALL);
    ptrace(PTRACE_DETACH, probe.pid(), nullptr, nullptr);
    CreateDirectoryW(L"C:\\ProgramData", nullptr);
    CreateDirectoryW(folder, nullptr);
    // The tests count files in this folder, so each one has to start with none.
    for (const std::wstring& name : dumps()) DeleteFileW((std::wstring(folder) + L"\\" + name).c_str());
  }
};

TEST_F(dump_watcher_test, RequestsAndCrashesOfARegisteredProcessAreDumpedAndItIsLetGoWhenItAsks) {
  dump_watcher watcher;
  auto child = child_process::start("watched_child");
  ASSERT_EQ(child.read_line(), "ready");
  const auto pid = static_cast<DWORD>(child.pid());
  // The order is the point: an update needs a registration, a registration must not exist yet, and
  // after it the same update succeeds.
  EXPECT_EQ(watcher.update_process(pid, self(), folder, false), ERROR_NOT_FOUND);
  ASSERT_EQ(watcher.register_process(pid, self(), folder, false), 0u);
  EXPECT_EQ(watcher.register_process(pid, self(), folder, false), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(watcher.update_process(pid, self(), folder, false), 0u);
  // The tracer is the watcher's thread.
  EXPECT_EQ(access(("/proc/self/task/" + std::to_string(tracer_of(child.pid()))).c_str(), F_OK), 0);

  child.write_line("request");
  EXPECT_EQ(child.read_line(), "requested");
  // Read without waiting: the child's answer follows its raise, so the dump has to be in the
  // folder before the watcher lets the child go on.
  auto names = dumps();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with(L"unp") && names[0].ends_with(L"e-request.mdmp"));
  auto facts = kvn::testing::read_minidump(host_path(std::wstring(folder) + L"\\" + names[0]));
  ASSERT_EQ(facts.exit_code, 0) << facts.error;
  auto exceptions = facts.with("exception");
  ASSERT_EQ(exceptions.size(), 1u);
  // Searching backwards from position 0 tests for a prefix. The first field is the thread id,
  // which for the first thread of a Linux process equals the process id: for 4321 the line starts
  // with "exception 4321 CEDE0001 ".
  EXPECT_EQ(exceptions[0].rfind("exception " + std::to_string(pid) + " CEDE0001 ", 0), 0u) << exceptions[0];
  // Removed so that the later checks for no dump, and then for exactly one, count only what comes
  // after.
  DeleteFileW((std::wstring(folder) + L"\\" + names[0]).c_str());

  child.write_line("detach");
  EXPECT_EQ(child.read_line(), "detached");
  // Checked with no polling: by the time the raise has returned in the child, the watcher must
  // have both detached and dropped the registration.
  EXPECT_EQ(tracer_of(child.pid()), 0);
  EXPECT_FALSE(watcher.is_registered(pid));
  child.write_line("request");
  EXPECT_EQ(child.read_line(), "requested");
  EXPECT_TRUE(dumps().empty());

  // Registered again, the crash is dumped with its address and the process ends.
  ASSERT_EQ(watcher.register_process(pid, self(), folder, false), 0u);
  child.write_line("null");
  // The parent's own wait would take the stops meant for the watcher (a thread of
  // this process): wait for the watcher to see the end first.
  for (int i = 0; i < 6000 && watcher.is_registered(pid); ++i) usleep(10000);
  // The loop also ends after 6000 sleeps of 10 ms, about a minute. This check tells that case from
  // a real end before the parent waits for the child itself.
  EXPECT_FALSE(watcher.is_registered(pid));
  EXPECT_EQ(child.wait_for(std::chrono::seconds(60)), 5);
  names = dumps();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].ends_with(L"e-unhandled.mdmp"));
  facts = kvn::testing::read_minidump(host_path(std::wstring(folder) + L"\\" + names[0]));
  ASSERT_EQ(facts.exit_code, 0) << facts.error;
  exceptions = facts.with("exception");
  ASSERT_EQ(exceptions.size(), 1u);
  EXPECT_EQ(exceptions[0].rfind("exception " + std::to_string(pid) + " C0000005 ", 0), 0u) << exceptions[0];
  // The last two fields are the exception's parameters: 1 for a write, then the address written
  // to, here null.
  EXPECT_TRUE(exceptions[0].ends_with(" 1 0")) << exceptions[0];
  EXPECT_FALSE(facts.with("module").empty());
}

TEST_F(dump_watcher_test, TheWatchersEndLetsEveryProcessGo) {
  auto child = child_process::start("watched_child");
  ASSERT_EQ(child.read_line(), "ready");
  {
    // The inner block ends the watcher while the child still runs. Its destructor must have
    // detached before it returns, since the tracer is read straight afterwards.
    dump_watcher watcher;
    ASSERT_EQ(watcher.register_process(static_cast<DWORD>(child.pid()), self(), folder, true), 0u);
  }
  EXPECT_EQ(tracer_of(child.pid()), 0);
  // An answer shows that the child was left running and not stopped, and that its own handler
  // still takes the exception with no tracer there.
  child.write_line("request");
  EXPECT_EQ(child.read_line(), "requested");
  EXPECT_TRUE(dumps().empty());
  child.write_line("exit");
  EXPECT_EQ(child.wait_for(std::chrono::seconds(30)), 0);
}

}  // namespace

namespace {

TEST_F(dump_watcher_test, FoldersThatAreMissingOrNotFoldersAreRefusedAndARefusedUpdateKeepsTheFolder) {
  dump_watcher watcher;
  auto child = child_process::start("watched_child");
  ASSERT_EQ(child.read_line(), "ready");
  const auto pid = static_cast<DWORD>(child.pid());
  // An ordinary file, to have a path that exists but isn't a folder. It gets the same error as a
  // missing path.
  HANDLE file = CreateFileW(L"C:\\ProgramData\\NotAFolder", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  EXPECT_EQ(watcher.register_process(pid, self(), L"C:\\ProgramData\\Absent", false), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(watcher.register_process(pid, self(), L"C:\\ProgramData\\NotAFolder", false), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(watcher.register_process(pid, self(), L"Z:\\proc", false), ERROR_ACCESS_DENIED);
  // A refused registration must leave nothing behind, neither an entry in the watcher nor an
  // attached tracer.
  EXPECT_FALSE(watcher.is_registered(pid));
  EXPECT_EQ(tracer_of(child.pid()), 0);

  ASSERT_EQ(watcher.register_process(pid, self(), folder, false), 0u);
  EXPECT_EQ(watcher.update_process(pid, self(), L"C:\\ProgramData\\Absent", false), ERROR_PATH_NOT_FOUND);
  child.write_line("request");
  EXPECT_EQ(child.read_line(), "requested");
  // The folder was empty before the request, so one file in it shows that the refused update left
  // the earlier folder in force.
  EXPECT_EQ(dumps().size(), 1u);
  DeleteFileW(L"C:\\ProgramData\\NotAFolder");
}

TEST_F(dump_watcher_test, OneProcessCausesAtMostTheBoundOfDumpsOverItsRegistrations) {
  dump_watcher watcher;
  auto child = child_process::start("watched_child");
  ASSERT_EQ(child.read_line(), "ready");
  const auto pid = static_cast<DWORD>(child.pid());
  ASSERT_EQ(watcher.register_process(pid, self(), folder, false), 0u);
  // One request more than the bound. The last must still be answered: reaching the bound stops the
  // writing of dumps, not the process.
  for (unsigned i = 0; i < kvn::dumpwright::max_dumps_per_process + 1; ++i) {
    child.write_line("request");
    ASSERT_EQ(child.read_line(), "requested");
  }
  EXPECT_EQ(dumps().size(), kvn::dumpwright::max_dumps_per_process);
  // Registering again does not give the process a new allowance.
  child.write_line("detach");
  ASSERT_EQ(child.read_line(), "detached");
  ASSERT_EQ(watcher.register_process(pid, self(), folder, false), 0u);
  child.write_line("request");
  ASSERT_EQ(child.read_line(), "requested");
  EXPECT_EQ(dumps().size(), kvn::dumpwright::max_dumps_per_process);
  EXPECT_EQ(watcher.dumps_written(), kvn::dumpwright::max_dumps_per_process);
  for (const std::wstring& name : dumps()) DeleteFileW((std::wstring(folder) + L"\\" + name).c_str());
}

// Running itself again ends the registration but not the process: the bound of its
// dumps goes on over its images.
TEST_F(dump_watcher_test, AProcessThatRunsItselfAgainKeepsItsBoundOfDumps) {
  dump_watcher watcher;
  auto child = child_process::start("reexecuting_child");
  ASSERT_EQ(child.read_line(), "ready");
  const auto pid = static_cast<DWORD>(child.pid());
  // Five images with ten requests each make 50. The count expected below can be reached only while
  // the bound is at most 50; a larger bound needs more rounds here.
  for (int image = 0; image < 5; ++image) {
    // The watcher may not have seen the exec of the previous image yet: 183 for a while.
    DWORD registered = ERROR_ALREADY_EXISTS;
    // Only "already exists" is tried again, for about a minute at most. Any other error ends the
    // loop at once and fails the assertion below.
    for (int i = 0; i < 6000 && registered == ERROR_ALREADY_EXISTS; ++i) {
      registered = watcher.register_process(pid, self(), folder, false);
      if (registered == ERROR_ALREADY_EXISTS) usleep(10000);
    }
    ASSERT_EQ(registered, 0u) << "image " << image;
    for (int i = 0; i < 10; ++i) {
      child.write_line("request");
      ASSERT_EQ(child.read_line(), "requested");
    }
    child.write_line("exec");
    // This "ready" comes from the new image, so the exec has happened, but the watcher may still
    // hold the old registration.
    ASSERT_EQ(child.read_line(), "ready") << "image " << image;
  }
  EXPECT_EQ(dumps().size(), kvn::dumpwright::max_dumps_per_process);
  EXPECT_EQ(watcher.dumps_written(), kvn::dumpwright::max_dumps_per_process);
  for (const std::wstring& name : dumps()) DeleteFileW((std::wstring(folder) + L"\\" + name).c_str());
}

TEST_F(dump_watcher_test, AProcessThatRunsAnotherProgramIsLetGoAndForgotten) {
  dump_watcher watcher;
  auto child = child_process::start("watched_child");
  ASSERT_EQ(child.read_line(), "ready");
  const auto pid = static_cast<DWORD>(child.pid());
  ASSERT_EQ(watcher.register_process(pid, self(), folder, false), 0u);
  child.write_line("exec");
  // Bounded: the watcher sees the exec within milliseconds.
  for (int i = 0; i < 1000 && watcher.is_registered(pid); ++i) usleep(10000);
  EXPECT_FALSE(watcher.is_registered(pid));
  EXPECT_EQ(tracer_of(child.pid()), 0);
  // The kernel keeps the name of the running program here. Reading "sleep" shows that the same
  // process got through its exec and lives on, now untraced.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "sleep");
  // The program would sleep for 30 seconds, so it is ended by hand. Waiting for it here takes no
  // stop from the watcher, which has already let it go.
  child.kill(SIGKILL);
  child.wait();
  EXPECT_TRUE(dumps().empty());
}

}  // namespace
