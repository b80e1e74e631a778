#include "platform/system/file_mapping.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/sync/semaphore.h"
#include "platform/sync/wait.h"
#include "testing/child_process.h"

namespace kvn::platform {
namespace {

TEST(FileMapping, PagefileBackedViewsShareMemory) {
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 200000, nullptr);
  ASSERT_NE(mapping, nullptr);
  auto* first = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first[199999], 0);
  std::strcpy(first + 65536, "shared");
  auto* second = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 65536, 100));
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second, "shared");
  EXPECT_TRUE(FlushViewOfFile(first + 10, 0));

  struct Case {
    DWORD access, offset;
    SIZE_T bytes;
    DWORD error;
  };
  const Case failures[] = {
      {FILE_MAP_READ, 4096, 0, ERROR_MAPPED_ALIGNMENT},
      {FILE_MAP_READ, 0, 200001, ERROR_ACCESS_DENIED},
      {FILE_MAP_READ, 262144, 0, ERROR_ACCESS_DENIED},
      {FILE_MAP_EXECUTE, 0, 0, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : failures) {
    EXPECT_EQ(MapViewOfFile(mapping, c.access, 0, c.offset, c.bytes), nullptr) << c.offset << "/" << c.bytes;
    EXPECT_EQ(GetLastError(), c.error) << c.offset << "/" << c.bytes;
  }
  ASSERT_TRUE(CloseHandle(mapping));
  // Views keep the memory after the handle is closed.
  EXPECT_STREQ(first + 65536, "shared");
  EXPECT_TRUE(UnmapViewOfFile(second));
  EXPECT_TRUE(UnmapViewOfFile(first));
  EXPECT_FALSE(UnmapViewOfFile(first));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);

  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, 0x33, 0, 10, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY | SEC_IMAGE, 0, 10, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(FileMapping, FileBacked) {
  HANDLE file = CreateFileW(L"C:\\ProgramData\\mapped.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(file, "file contents", 13, &done, nullptr));

  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(view, 13), "file contents");
  std::memcpy(view, "FILE", 4);
  ASSERT_TRUE(FlushViewOfFile(view, 4));
  char buffer[13];
  OVERLAPPED start{};
  ASSERT_TRUE(ReadFile(file, buffer, 13, &done, &start));
  EXPECT_EQ(std::string(buffer, done), "FILE contents");

  // A copy-on-write view changes nothing in the file.
  auto* copy = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_COPY, 0, 0, 4));
  ASSERT_NE(copy, nullptr);
  copy[0] = 'x';
  EXPECT_EQ(view[0], 'F');
  UnmapViewOfFile(copy);
  UnmapViewOfFile(view);
  CloseHandle(mapping);

  // A writable mapping larger than the file grows it.
  mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 100, nullptr);
  ASSERT_NE(mapping, nullptr);
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(file, &size));
  EXPECT_EQ(size.QuadPart, 100);
  CloseHandle(mapping);
  EXPECT_EQ(CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 200, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(file);

  file = CreateFileW(L"C:\\ProgramData\\mapped.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(mapping);
  CloseHandle(file);
}

constexpr const wchar_t* block_name = L"Global\\KvnTestBlock";

KVN_TEST_CHILD(read_named_block) {
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, block_name);
  if (!mapping) {
    testing::child_say("open failed " + std::to_string(GetLastError()));
    return 1;
  }
  auto* block = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 168));
  if (!block) return 2;
  testing::child_say(std::string(block) + " " + std::to_string(static_cast<int>(block[167])));
  testing::child_hear();
  UnmapViewOfFile(block);
  CloseHandle(mapping);
  return 0;
}

TEST(FileMapping, NamedBlockIsSharedBetweenProcesses) {
  SetLastError(77);
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 168, block_name);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  auto* block = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 168));
  ASSERT_NE(block, nullptr);
  std::strcpy(block, "server-state");
  block[167] = 42;

  // A second create of the name opens the same object; its own size is ignored.
  HANDLE again = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, block_name);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  auto* same = static_cast<char*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(same, nullptr);
  EXPECT_STREQ(same, "server-state");
  EXPECT_EQ(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 169), nullptr);
  UnmapViewOfFile(same);
  CloseHandle(again);

  auto child = testing::child_process::start("read_named_block");
  EXPECT_EQ(child.read_line(), "server-state 42");
  child.write_line("done");
  EXPECT_EQ(child.wait(), 0);

  UnmapViewOfFile(block);
  CloseHandle(mapping);
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, block_name), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // Created anew, the block starts zeroed.
  mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 168, block_name);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  block = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[0], 0);
  UnmapViewOfFile(block);
  CloseHandle(mapping);
}

// --- a named mapping's make, open and last close ----------------------------------------------

constexpr const wchar_t* kRoundMapping = L"KvnRoundMapping";
constexpr const wchar_t* kRoundGo = L"KvnRoundGo";
constexpr const wchar_t* kRoundDone = L"KvnRoundDone";
constexpr std::size_t kRoundSize = 65536;

// What the maker of round `round` writes: its number at both ends of the data.
bool has_round_pattern(const void* view, std::uint64_t* round) {
  std::uint64_t first = 0, last = 0;
  std::memcpy(&first, view, sizeof first);
  std::memcpy(&last, static_cast<const char*>(view) + kRoundSize - sizeof last, sizeof last);
  *round = first;
  return first != 0 && first == last;
}

// Opens the round mapping each time the maker lets it (kRoundGo), while the maker closes
// it, argv[2] times in each of argv[1] threads: says "ready" once it has the semaphores,
// then "opened O absent A bad B: <first bad>", where an open that succeeded reads the
// maker's pattern or is bad.
KVN_TEST_CHILD(open_rounds_of_a_mapping) {
  if (argc < 3) return 1;
  const int threads = std::stoi(argv[1]);
  const int rounds = std::stoi(argv[2]);
  HANDLE go = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, kRoundGo);
  HANDLE done = go ? OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, kRoundDone) : nullptr;
  if (!go || !done) {
    testing::child_say("the semaphores' open answered " + std::to_string(GetLastError()));
    return 2;
  }
  testing::child_say("ready");
  std::atomic<int> opened{0}, absent{0}, bad{0};
  std::mutex said_lock;
  std::string first_bad;
  const auto note_bad = [&](const std::string& what) {
    ++bad;
    std::lock_guard guard(said_lock);
    if (first_bad.empty()) first_bad = what;
  };
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      for (int r = 0; r < rounds; ++r) {
        if (WaitForSingleObject(go, 60000) != WAIT_OBJECT_0) return note_bad("no go within 60 s");
        HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, kRoundMapping);
        if (!mapping) {
          if (GetLastError() == ERROR_FILE_NOT_FOUND)
            ++absent;
          else
            note_bad("open answered " + std::to_string(GetLastError()));
        } else {
          const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
          std::uint64_t round = 0;
          if (!view)
            note_bad("view answered " + std::to_string(GetLastError()));
          else if (!has_round_pattern(view, &round))
            note_bad("the data read " + std::to_string(round) + " at its start, not the maker's pattern");
          else
            ++opened;
          if (view) UnmapViewOfFile(view);
          CloseHandle(mapping);
        }
        ReleaseSemaphore(done, 1, nullptr);
      }
    });
  }
  for (auto& thread : running) thread.join();
  testing::child_say("opened " + std::to_string(opened) + " absent " + std::to_string(absent) + " bad " +
                     std::to_string(bad) + ": " + first_bad);
  return 0;
}

// An open made while the last holder closes has the maker's data or answers 2, never
// data nobody wrote: the last holder removes record and data in one step under the
// namespace lock, and an open takes its hold on both under it. Each round this process
// makes the mapping and writes its pattern, lets the openers of two other processes go,
// and closes at once (its close meeting their opens); the next round starts when every
// open of this one is done, so each make is of a free name.
TEST(NamedMappingLifetime, AnOpenMeetingTheLastCloseHasTheMakersDataOrNone) {
  constexpr int kThreads = 2, kRounds = 150, kChildren = 2;
  HANDLE go = CreateSemaphoreW(nullptr, 0, kChildren * kThreads, kRoundGo);
  HANDLE done = CreateSemaphoreW(nullptr, 0, kChildren * kThreads, kRoundDone);
  ASSERT_TRUE(go && done);
  std::vector<testing::child_process> openers;
  for (int c = 0; c < kChildren; ++c)
    openers.push_back(testing::child_process::start(
        "open_rounds_of_a_mapping", {std::to_string(kThreads), std::to_string(kRounds)}));
  for (auto& opener : openers) ASSERT_EQ(opener.read_line(std::chrono::seconds(60)).value_or("nothing said"), "ready");
  // What the openers said, when a round's opens never all end.
  const auto openers_said = [&] {
    std::string said;
    for (auto& opener : openers) said += " [" + opener.read_line(std::chrono::seconds(1)).value_or("nothing said") + "]";
    return said;
  };
  int made_anew = 0;
  for (std::uint64_t round = 1; round <= kRounds; ++round) {
    HANDLE mapping =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kRoundSize, kRoundMapping);
    ASSERT_NE(mapping, nullptr) << "round " << round << ": " << GetLastError();
    if (GetLastError() == ERROR_SUCCESS) ++made_anew;
    void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    std::memcpy(view, &round, sizeof round);
    std::memcpy(static_cast<char*>(view) + kRoundSize - sizeof round, &round, sizeof round);
    UnmapViewOfFile(view);
    ASSERT_TRUE(ReleaseSemaphore(go, kChildren * kThreads, nullptr));
    ASSERT_TRUE(CloseHandle(mapping));
    for (int i = 0; i < kChildren * kThreads; ++i)
      ASSERT_EQ(WaitForSingleObject(done, 60000), WAIT_OBJECT_0) << "round " << round << ":" << openers_said();
  }
  // The last close of each round freed the name.
  EXPECT_EQ(made_anew, kRounds);
  int opened = 0;
  for (auto& opener : openers) {
    const std::string said = opener.read_line(std::chrono::seconds(60)).value_or("nothing said");
    EXPECT_NE(said.find(" bad 0:"), std::string::npos) << said;
    opened += std::atoi(said.c_str() + std::string("opened ").size());
    EXPECT_EQ(opener.wait_for(std::chrono::seconds(60)), 0);
  }
  RecordProperty("opens_with_the_data", opened);
  CloseHandle(go);
  CloseHandle(done);
}

// Makes (or opens) and closes the mapping argv[1] argv[2] times: says "failed F: <first
// code>", F counting every create that answered NULL.
KVN_TEST_CHILD(make_and_close_a_mapping) {
  if (argc < 3) return 1;
  const std::wstring name(argv[1], argv[1] + std::strlen(argv[1]));
  const int times = std::stoi(argv[2]);
  int failed = 0;
  DWORD first = 0;
  for (int i = 0; i < times; ++i) {
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, name.c_str());
    if (!mapping) {
      if (failed++ == 0) first = GetLastError();
      continue;
    }
    CloseHandle(mapping);
  }
  testing::child_say("failed " + std::to_string(failed) + ": " + std::to_string(first));
  return 0;
}

// A create of an existing name of the same account opens it, whatever its holders are
// doing (a closer removing it waits for its turn): never 5, nor any other failure.
TEST(NamedMappingLifetime, ACreateMeetingAnotherProcesssCloseNeverFails) {
  std::vector<testing::child_process> makers;
  for (int c = 0; c < 2; ++c)
    makers.push_back(testing::child_process::start("make_and_close_a_mapping", {"KvnMadeAndClosed", "1500"}));
  for (auto& maker : makers) {
    EXPECT_EQ(maker.read_line(std::chrono::seconds(120)).value_or("nothing said"), "failed 0: 0");
    EXPECT_EQ(maker.wait_for(std::chrono::seconds(60)), 0);
  }
}

// Makes the mapping argv[1], fills it with 0xAB, says "filled" and waits (to be killed).
KVN_TEST_CHILD(fill_a_mapping_and_wait) {
  const std::wstring name(argv[1], argv[1] + std::strlen(argv[1]));
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, name.c_str());
  void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0) : nullptr;
  if (!view) return 2;
  std::memset(view, 0xAB, 65536);
  testing::child_say("filled");
  testing::child_hear();
  return 0;
}

// A mapping whose last holder was killed is no object: an open answers 2, and a create
// makes it anew with zeroed data, never the dead one's (left in its data file).
TEST(NamedMappingLifetime, AKilledLastHoldersMappingIsMadeAnewWithZeroedData) {
  auto holder = testing::child_process::start("fill_a_mapping_and_wait", {"KvnKilledHolders"});
  ASSERT_EQ(holder.read_line().value_or("nothing said"), "filled");
  holder.kill(SIGKILL);
  EXPECT_EQ(holder.wait(), 128 + SIGKILL);
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, L"KvnKilledHolders"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Twice: after the open found a leftover, and after a create made it anew and closed.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      holder = testing::child_process::start("fill_a_mapping_and_wait", {"KvnKilledHolders"});
      ASSERT_EQ(holder.read_line().value_or("nothing said"), "filled");
      holder.kill(SIGKILL);
      holder.wait();
    }
    HANDLE mapping =
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, L"KvnKilledHolders");
    ASSERT_NE(mapping, nullptr) << GetLastError();
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    const auto* view = static_cast<const unsigned char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    std::size_t nonzero = 0;
    for (std::size_t i = 0; i < 65536; ++i) nonzero += view[i] != 0;
    EXPECT_EQ(nonzero, 0u) << "pass " << pass;
    UnmapViewOfFile(view);
    CloseHandle(mapping);
  }
}

}  // namespace
}  // namespace kvn::platform
