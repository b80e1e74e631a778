// What a file mapping holds of its file once the file's handle is closed: only the
// refusal of an open that doesn't share write beside a writable mapping, until the
// mapping and its views are gone; the share access and ranges of the closed handle go
// at its close. Nothing of a file whose handle, mappings and views are gone is held by
// a child that the program is starting meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf16.h"
#include "platform/files/file_locks.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/processes/process_creation.h"
#include "platform/processes/waitable_process.h"
#include "platform/sync/wait.h"
#include "platform/system/file_mapping.h"
#include "platform/tests/machine_programs.h"
#include "testing/child_process.h"

namespace {

using kvn::testing::child_process;

constexpr wchar_t shell_image[] = L"C:\\Tools\\sh.exe";

// Starts `sh -c "exit 7"` over and over from a few threads until stopped, every other
// start suspended and resumed at once when `suspended`; counts the starts and the ones
// that failed or ended otherwise than with 7.
class child_starters {
 public:
  child_starters(int threads, bool suspended) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this, suspended] { run(suspended); });
  }
  ~child_starters() { stop(); }
  void stop() {
    stopping_ = true;
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
  }
  int starts() const { return starts_; }
  int failures() const { return failures_; }

 private:
  void run(bool suspended) {
    std::wstring line = L"\"" + std::wstring(shell_image) + L"\" -c \"exit 7\"";
    for (int round = 0; !stopping_; ++round) {
      const bool this_suspended = suspended && round % 2 == 1;
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION info{};
      std::wstring copy = line;
      if (!CreateProcessW(nullptr, copy.data(), nullptr, nullptr, FALSE,
                          CREATE_NO_WINDOW | (this_suspended ? CREATE_SUSPENDED : 0), nullptr, nullptr, &startup,
                          &info)) {
        ++failures_;
        continue;
      }
      if (this_suspended) ResumeThread(info.hThread);
      DWORD code = 0;
      if (WaitForSingleObject(info.hProcess, 60000) != WAIT_OBJECT_0 || !GetExitCodeProcess(info.hProcess, &code) ||
          code != 7)
        ++failures_;
      ++starts_;
      CloseHandle(info.hThread);
      CloseHandle(info.hProcess);
    }
  }

  std::atomic<bool> stopping_{false};
  std::atomic<int> starts_{0};
  std::atomic<int> failures_{0};
  std::vector<std::thread> threads_;
};

// One turn with the file: opened sharing nothing, mapped writable, a view written,
// unmapped, mapping and file closed (in the order `mapping_first` says). 0, or the code
// of the step that failed.
DWORD take_turn(const std::wstring& path, bool mapping_first) {
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD answer = 0;
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
  if (mapping == nullptr) {
    answer = 1000000 + GetLastError();
  } else if (void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0); view == nullptr) {
    answer = 2000000 + GetLastError();
  } else {
    auto* byte = static_cast<volatile char*>(view);
    *byte = static_cast<char>(*byte + 1);
    UnmapViewOfFile(view);
  }
  if (mapping_first && mapping != nullptr) CloseHandle(mapping);
  CloseHandle(file);
  if (!mapping_first && mapping != nullptr) CloseHandle(mapping);
  return answer;
}

// The other process of the handover: takes its turn at each "go PATH" (answering 0 or the
// code), while its own threads start children; "end" stops them and answers the starts
// and the failed ones. argv[1]: 1 to suspend every other child.
KVN_TEST_CHILD(mapped_file_taker) {
  const bool suspended = argc > 1 && std::string(argv[1]) == "1";
  child_starters starters(3, suspended);
  int turn = 0;
  while (auto line = kvn::testing::child_hear()) {
    if (*line == "end") break;
    const std::wstring path = kvn::platform::from_utf8(line->substr(3));
    kvn::testing::child_say(std::to_string(take_turn(path, ++turn % 2 == 0)));
  }
  starters.stop();
  kvn::testing::child_say(std::to_string(starters.starts()) + " " + std::to_string(starters.failures()));
  return 0;
}

void place_shell() {
  const std::string host = kvn::platform::tests::prepare_host_path(shell_image);
  ::unlink(host.c_str());
  ASSERT_EQ(::symlink("/bin/sh", host.c_str()), 0);
}

class MappedFileHandover : public ::testing::TestWithParam<bool> {};

// Two processes hand a file to each other (each opens it sharing nothing, maps it, and
// lets all of it go) while threads of both start children, running or suspended: no open
// finds the file held.
TEST_P(MappedFileHandover, NoOpenFindsTheFileHeldWhileThreadsStartChildren) {
  const bool suspended = GetParam();
  ASSERT_NO_FATAL_FAILURE(place_shell());
  const std::wstring path = L"C:\\handover\\mapped.dat";
  kvn::platform::tests::prepare_host_path(path);
  auto taker = child_process::start("mapped_file_taker", {suspended ? "1" : "0"});
  child_starters starters(3, suspended);

  // Up to 150 turns each, for a few seconds (a suspended start copies the program, which
  // stalls the turns' mappings meanwhile), at least 20.
  constexpr int most_turns = 150, fewest_turns = 20;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int refused = 0, turns = 0;
  std::string first_refusal;
  for (int turn = 0; turn < most_turns && (turn < fewest_turns || std::chrono::steady_clock::now() < until);
       ++turn, ++turns) {
    const DWORD own = take_turn(path, turn % 2 == 0);
    taker.write_line("go " + kvn::platform::to_utf8(path));
    const std::string other = taker.read_line(std::chrono::seconds(60)).value_or("no answer");
    for (const std::string& answer : {std::to_string(own), other}) {
      if (answer == "0") continue;
      if (++refused == 1) first_refusal = answer;
    }
  }
  starters.stop();
  taker.write_line("end");
  const std::string taker_starts = taker.read_line(std::chrono::seconds(60)).value_or("no answer");
  EXPECT_EQ(taker.wait_for(std::chrono::seconds(60)), 0);

  EXPECT_EQ(refused, 0) << "of " << 2 * turns << " opens; the first answered " << first_refusal;
  EXPECT_GT(starters.starts(), 0);
  EXPECT_EQ(starters.failures(), 0);
  const std::size_t blank = taker_starts.find(' ');
  ASSERT_NE(blank, std::string::npos) << taker_starts;
  EXPECT_GT(std::atoi(taker_starts.c_str()), 0) << taker_starts;
  EXPECT_EQ(taker_starts.substr(blank + 1), "0") << "the taker's failed starts";
}

INSTANTIATE_TEST_SUITE_P(Starts, MappedFileHandover, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Suspended" : "Running"; });

// Another process of the machine: answers each line with 0 or the Win32 code.
//   "open SHARE PATH": CreateFileW for reading and writing with that share mode
//   "range PATH":      an open sharing both, then an exclusive LockFileEx of bytes 0-99
//                      that doesn't wait
KVN_TEST_CHILD(mapping_share_checker) {
  while (auto line = kvn::testing::child_hear()) {
    const std::size_t blank = line->find(' ');
    const std::string what = line->substr(0, blank);
    std::string rest = line->substr(blank + 1);
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    if (what == "open") {
      const std::size_t next = rest.find(' ');
      share = static_cast<DWORD>(std::stoul(rest.substr(0, next)));
      rest = rest.substr(next + 1);
    }
    const std::wstring path = kvn::platform::from_utf8(rest);
    DWORD answer = 0;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      answer = GetLastError();
    } else {
      OVERLAPPED at{};
      if (what == "range" && !LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 100, 0, &at))
        answer = GetLastError();
      CloseHandle(file);
    }
    kvn::testing::child_say(std::to_string(answer));
  }
  return 0;
}

// A mapping whose file's handle (opened sharing nothing, with a locked range) was closed
// keeps of the file only what a writable section refuses: an open that doesn't share
// write, for as long as the mapping's handle or a view of it lives. The handle's share
// access and range went at its close; a read-only or copy-on-write mapping keeps nothing.
TEST(FileMappingHold, KeepsOnlyTheRefusalOfOpensThatDoNotShareWrite) {
  auto checker = child_process::start("mapping_share_checker");
  const std::wstring path = L"C:\\held\\mapped.dat";
  kvn::platform::tests::prepare_host_path(path);
  const std::string name = kvn::platform::to_utf8(path);
  const std::string violation = std::to_string(ERROR_SHARING_VIOLATION);
  const auto ask = [&](const std::string& question) {
    checker.write_line(question + " " + name);
    return checker.read_line(std::chrono::seconds(60)).value_or("no answer");
  };
  const std::string share_none = "open 0", share_read = "open 1", share_write = "open 2", share_both = "open 3";

  struct Case {
    const char* mapping;
    DWORD protect;
    DWORD view_access;
    bool writable;
  } cases[] = {
      {"read-write", PAGE_READWRITE, FILE_MAP_WRITE, true},
      {"read-only", PAGE_READONLY, FILE_MAP_READ, false},
      {"copy-on-write", PAGE_WRITECOPY, FILE_MAP_COPY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mapping);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, "data", 4, &written, nullptr));
    OVERLAPPED at{};
    ASSERT_TRUE(LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 100, 0, &at));
    HANDLE mapping = CreateFileMappingW(file, nullptr, c.protect, 0, 0, nullptr);
    ASSERT_NE(mapping, nullptr) << GetLastError();
    void* view = MapViewOfFile(mapping, c.view_access, 0, 0, 0);
    ASSERT_NE(view, nullptr) << GetLastError();
    EXPECT_EQ(ask(share_none), violation) << "the file's handle is open";
    EXPECT_TRUE(CloseHandle(file));

    const std::string held_if_writable = c.writable ? violation : "0";
    EXPECT_EQ(ask(share_both), "0");
    EXPECT_EQ(ask(share_write), "0");
    EXPECT_EQ(ask(share_read), held_if_writable);
    EXPECT_EQ(ask(share_none), held_if_writable);
    EXPECT_EQ(ask("range"), "0");
    EXPECT_TRUE(CloseHandle(mapping));
    EXPECT_EQ(ask(share_none), held_if_writable) << "a view is left";
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_EQ(ask(share_none), "0") << "mapping and views are gone";
  }

  // Two writable mappings of one handle: each holds on its own.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE first = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  HANDLE second = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_TRUE(CloseHandle(first));
  EXPECT_EQ(ask(share_none), violation) << "the second mapping is open";
  EXPECT_TRUE(CloseHandle(second));
  EXPECT_EQ(ask(share_none), "0");
}

}  // namespace
