// What a child holds of its parent's locks while it starts: a child CreateProcessW is
// starting holds none of the program's objects, however long it takes to reach its
// exec, and a suspended one none of its views or memory; a child forked bare keeps
// what was open at the fork until it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/base/errors.h"
#include "platform/base/utf16.h"
#include "platform/files/file_locks.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/processes/anonymous_pipe.h"
#include "platform/processes/detail/child_start.h"
#include "platform/processes/detail/sharing_child.h"
#include "platform/processes/process_creation.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"
#include "platform/system/environment.h"
#include "platform/system/file_mapping.h"
#include "platform/tests/machine_programs.h"
#include "testing/child_process.h"

namespace {

using kvn::testing::child_process;

KVN_TEST_CHILD(started_child_exits) { return argc > 1 ? std::atoi(argv[1]) : 0; }

KVN_TEST_CHILD(reads_to_its_end) {
  char buffer[64];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  return 0;
}

// Another process of the machine: answers each line of its input with what it finds,
// 0 for success or the Win32 code.
//   "open PATH":    CreateFileW for reading and writing, sharing both
//   "exclusive PATH": CreateFileW for reading and writing, sharing nothing
//   "range PATH":   that open, then an exclusive LockFileEx of bytes 0-99 that doesn't wait
//   "event NAME":   OpenEventW
//   "mapping NAME": OpenFileMappingW
KVN_TEST_CHILD(lock_checker) {
  while (auto line = kvn::testing::child_hear()) {
    const std::size_t blank = line->find(' ');
    const std::string what = line->substr(0, blank);
    const std::wstring name = kvn::platform::from_utf8(line->substr(blank + 1));
    DWORD answer = 0;
    if (what == "open" || what == "range" || what == "exclusive") {
      HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                what == "exclusive" ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                0, nullptr);
      if (file == INVALID_HANDLE_VALUE) {
        answer = GetLastError();
      } else {
        OVERLAPPED at{};
        if (what == "range" && !LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 100, 0, &at))
          answer = GetLastError();
        CloseHandle(file);
      }
    } else {
      HANDLE object = what == "event" ? OpenEventW(SYNCHRONIZE, FALSE, name.c_str())
                                      : OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
      if (object == nullptr) answer = GetLastError();
      else CloseHandle(object);
    }
    kvn::testing::child_say(std::to_string(answer));
  }
  return 0;
}

std::string ask(child_process& checker, const std::string& question) {
  checker.write_line(question);
  return checker.read_line(std::chrono::seconds(60)).value_or("no answer");
}

constexpr wchar_t own_file[] = L"C:\\held\\own.dat";
constexpr wchar_t ranged_file[] = L"C:\\held\\ranged.dat";
constexpr wchar_t event_name[] = L"HeldStartEvent";
constexpr wchar_t mapping_name[] = L"HeldStartMapping";

// The program's own file, read/write, sharing only reading, as the program opens it again.
HANDLE open_own_file(DWORD disposition) {
  return CreateFileW(own_file, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition, 0, nullptr);
}

// A file with an exclusive range of bytes 0-99 held through the handle returned.
HANDLE open_ranged_file() {
  HANDLE file = CreateFileW(ranged_file, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_ALWAYS, 0, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  OVERLAPPED at{};
  EXPECT_TRUE(LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 100, 0, &at));
  return file;
}

// What the program holds while a child starts or is forked: its own file, a file with
// a locked range, a named event and a named mapping.
struct held_objects {
  HANDLE own = INVALID_HANDLE_VALUE;
  HANDLE ranged = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  HANDLE mapping = nullptr;
};

void open_held_objects(held_objects& held) {
  kvn::platform::tests::prepare_host_path(own_file);
  held.own = open_own_file(CREATE_ALWAYS);
  ASSERT_NE(held.own, INVALID_HANDLE_VALUE);
  held.ranged = open_ranged_file();
  held.event = CreateEventW(nullptr, TRUE, FALSE, event_name);
  ASSERT_NE(held.event, nullptr);
  held.mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, mapping_name);
  ASSERT_NE(held.mapping, nullptr);
}

// Where a starting child waits before its exec: it says it is there, then waits to be
// let go (bounded). System calls only, uninstrumented: the child shares the test's
// memory.
struct start_hold {
  int there[2] = {-1, -1};
  int go[2] = {-1, -1};
  start_hold() {
    EXPECT_EQ(::pipe2(there, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(go, O_CLOEXEC), 0);
  }
  ~start_hold() {
    for (int fd : {there[0], there[1], go[0], go[1]}) ::close(fd);
  }
  KVN_CHILD_CODE static void in_child(void* argument) {
    auto* hold = static_cast<start_hold*>(argument);
    char byte = 1;
    syscall(SYS_write, hold->there[1], &byte, 1);
    pollfd ready{hold->go[0], POLLIN, 0};
    timespec bound{60, 0};
    syscall(SYS_ppoll, &ready, 1, &bound, nullptr, 0);
  }
  bool child_is_there() {
    pollfd ready{there[0], POLLIN, 0};
    char byte = 0;
    return ::poll(&ready, 1, 60000) == 1 && ::read(there[0], &byte, 1) == 1;
  }
  void let_go() {
    char byte = 1;
    EXPECT_EQ(::write(go[1], &byte, 1), 1);
  }
};

DWORD exit_code_of(HANDLE process) {
  EXPECT_EQ(WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  return code;
}

class ChildStartingLocks : public ::testing::TestWithParam<bool> {};

// While a child CreateProcessW started waits before its exec (held there, or suspended
// at its gate), the program's closes let go of all they held: its own file opens
// again, a closed event and mapping are gone for another process, which gets a closed
// file's range.
TEST_P(ChildStartingLocks, AClosedObjectIsHeldByNoChildThatIsStarting) {
  const bool suspended = GetParam();
  auto checker = child_process::start("lock_checker");
  held_objects held;
  ASSERT_NO_FATAL_FAILURE(open_held_objects(held));
  auto& [own, ranged, event, mapping] = held;

  const std::wstring image = L"C:\\Tools\\started.exe";
  kvn::platform::tests::place_test_binary(image);
  SetEnvironmentVariableW(L"KVN_TEST_CHILD", L"started_child_exits");
  start_hold hold;
  std::wstring line = L"\"" + image + L"\" 5";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  BOOL started = FALSE;
  const auto start = [&] {
    started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                             CREATE_NO_WINDOW | (suspended ? CREATE_SUSPENDED : 0), nullptr, nullptr, &startup, &info);
  };
  std::thread starter;
  if (suspended) {
    // Returns at once, the child waiting at its gate.
    const auto before = std::chrono::steady_clock::now();
    start();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    ASSERT_TRUE(started);
  } else {
    kvn::platform::detail::hold_next_child_before_exec_for_testing(&start_hold::in_child, &hold);
    starter = std::thread(start);  // waits there until the child's exec
    ASSERT_TRUE(hold.child_is_there());
  }
  SetEnvironmentVariableW(L"KVN_TEST_CHILD", nullptr);

  EXPECT_TRUE(CloseHandle(own));
  own = open_own_file(OPEN_EXISTING);
  EXPECT_NE(own, INVALID_HANDLE_VALUE) << GetLastError();
  if (own != INVALID_HANDLE_VALUE) CloseHandle(own);
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_EQ(ask(checker, "event " + kvn::platform::to_utf8(event_name)), "2");
  EXPECT_TRUE(CloseHandle(mapping));
  EXPECT_EQ(ask(checker, "mapping " + kvn::platform::to_utf8(mapping_name)), "2");
  EXPECT_TRUE(CloseHandle(ranged));
  EXPECT_EQ(ask(checker, "range " + kvn::platform::to_utf8(ranged_file)), "0");

  if (!suspended) hold.let_go();
  if (starter.joinable()) starter.join();
  ASSERT_TRUE(started);
  if (suspended) {
    EXPECT_EQ(ResumeThread(info.hThread), 1u);
  }
  EXPECT_EQ(exit_code_of(info.hProcess), 5u);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

INSTANTIATE_TEST_SUITE_P(Starts, ChildStartingLocks, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Suspended" : "Running"; });

// The mappings of a process as /proc lists them.
std::string mappings_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A child started suspended after the program mapped a view of its file holds nothing
// of it once the program unmapped and closed it: another process opens the file
// sharing nothing while the child still waits. Nor does it hold a copy of the
// program's memory: none of its mappings is the program's (a private one written to
// before the start included).
TEST(SuspendedChild, HoldsNoViewOrMemoryOfTheProgram) {
  auto checker = child_process::start("lock_checker");
  kvn::platform::tests::prepare_host_path(own_file);
  HANDLE file = CreateFileW(own_file, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
  ASSERT_NE(mapping, nullptr);
  auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 4096));
  ASSERT_NE(view, nullptr);
  view[0] = 'v';
  const int marker = ::memfd_create("kvn-program-memory", MFD_CLOEXEC);
  ASSERT_GE(marker, 0);
  ASSERT_EQ(::ftruncate(marker, 1 << 20), 0);
  void* own_memory = ::mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE, marker, 0);
  ASSERT_NE(own_memory, MAP_FAILED);
  std::memset(own_memory, 1, 1 << 20);
  ::close(marker);

  const std::wstring image = L"C:\\Tools\\started.exe";
  kvn::platform::tests::place_test_binary(image);
  SetEnvironmentVariableW(L"KVN_TEST_CHILD", L"started_child_exits");
  std::wstring line = L"\"" + image + L"\" 6";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                                      CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &startup, &info);
  SetEnvironmentVariableW(L"KVN_TEST_CHILD", nullptr);
  ASSERT_TRUE(started) << GetLastError();

  const std::string mapped = mappings_of(static_cast<pid_t>(info.dwProcessId));
  EXPECT_FALSE(mapped.empty());
  EXPECT_EQ(mapped.find("kvn-program-memory"), std::string::npos) << mapped;
  EXPECT_EQ(mapped.find("/held/own.dat"), std::string::npos) << mapped;
  ::munmap(own_memory, 1 << 20);
  EXPECT_TRUE(UnmapViewOfFile(view));
  EXPECT_TRUE(CloseHandle(mapping));
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(ask(checker, "exclusive " + kvn::platform::to_utf8(own_file)), "0");
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // still at its gate

  EXPECT_EQ(ResumeThread(info.hThread), 1u);
  EXPECT_EQ(exit_code_of(info.hProcess), 6u);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

// A file given to a child as its standard stream keeps its share mode until the child
// ends: the child holds the handle after its exec. (What a mapping made from a file keeps
// is in mapped_file_handover_test.cpp.)
TEST(FileHeldBeyondItsHandle, KeepsItsShareModeUntilTheHolderLetsGo) {
  auto checker = child_process::start("lock_checker");
  kvn::platform::tests::prepare_host_path(own_file);
  const std::string open_own = "open " + kvn::platform::to_utf8(own_file);
  const std::string sharing_violation = std::to_string(ERROR_SHARING_VIOLATION);

  HANDLE file = open_own_file(CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetHandleInformation(file, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE input_read = nullptr, input_write = nullptr;
  ASSERT_TRUE(CreatePipe(&input_read, &input_write, &inherited, 0));
  ASSERT_TRUE(SetHandleInformation(input_write, HANDLE_FLAG_INHERIT, 0));
  const std::wstring image = L"C:\\Tools\\reader.exe";
  kvn::platform::tests::place_test_binary(image);
  SetEnvironmentVariableW(L"KVN_TEST_CHILD", L"reads_to_its_end");
  std::wstring line = L"\"" + image + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input_read;
  startup.hStdOutput = file;
  PROCESS_INFORMATION info{};
  const BOOL started =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
  SetEnvironmentVariableW(L"KVN_TEST_CHILD", nullptr);
  ASSERT_TRUE(started);
  EXPECT_TRUE(CloseHandle(input_read));
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(ask(checker, open_own), sharing_violation);
  EXPECT_TRUE(CloseHandle(input_write));
  EXPECT_EQ(exit_code_of(info.hProcess), 0u);
  EXPECT_EQ(ask(checker, open_own), "0");
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

// A child forked bare keeps what was open at the fork, as its own handles, until it
// ends: the parent's closes don't take it from the child.
TEST(BareForkedChild, KeepsTheLocksOfWhatWasOpenAtTheForkUntilItEnds) {
  auto checker = child_process::start("lock_checker");
  held_objects held;
  ASSERT_NO_FATAL_FAILURE(open_held_objects(held));
  auto& [own, ranged, event, mapping] = held;

  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    pollfd ready{go[0], POLLIN, 0};
    ::poll(&ready, 1, 60000);
    ::_exit(0);
  }
  ::close(go[0]);
  EXPECT_TRUE(CloseHandle(own));
  EXPECT_TRUE(CloseHandle(ranged));
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_TRUE(CloseHandle(mapping));
  EXPECT_EQ(ask(checker, "open " + kvn::platform::to_utf8(own_file)), std::to_string(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(ask(checker, "range " + kvn::platform::to_utf8(ranged_file)), std::to_string(ERROR_LOCK_VIOLATION));
  EXPECT_EQ(ask(checker, "event " + kvn::platform::to_utf8(event_name)), "0");
  EXPECT_EQ(ask(checker, "mapping " + kvn::platform::to_utf8(mapping_name)), "0");

  ::close(go[1]);
  int status = -1;
  for (int round = 0; round < 6000 && ::waitpid(child, &status, WNOHANG) == 0; ++round)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(ask(checker, "open " + kvn::platform::to_utf8(own_file)), "0");
  EXPECT_EQ(ask(checker, "range " + kvn::platform::to_utf8(ranged_file)), "0");
  EXPECT_EQ(ask(checker, "event " + kvn::platform::to_utf8(event_name)), "2");
  EXPECT_EQ(ask(checker, "mapping " + kvn::platform::to_utf8(mapping_name)), "2");
}

}  // namespace
