// A process re-pointed at another machine (machine::switch_to, what the test main
// does between tests) sees only that machine's state in every area, and the first
// machine's state again when it returns.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/base/path_mapper.h"
#include "platform/base/utf16.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/files/paths.h"
#include "platform/processes/waitable_process.h"
#include "platform/pipes/session.h"
#include "platform/registry/registry.h"
#include "platform/sync/event.h"
#include "platform/system/environment.h"
#include "platform/tests/registry_test_support.h"
#include "testing/temp_machine.h"

namespace kvn::platform {
namespace {

using testing::scoped_key;

std::wstring variable(const wchar_t* name) {
  wchar_t buffer[1024];
  const DWORD length = GetEnvironmentVariableW(name, buffer, 1024);
  return length ? std::wstring(buffer, length) : std::wstring();
}

bool exists(const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

std::wstring current_directory() {
  wchar_t buffer[1024];
  const DWORD length = GetCurrentDirectoryW(1024, buffer);
  return std::wstring(buffer, length);
}

// Each area's view of the machine, written in the first machine.
struct first_machine_state {
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  scoped_key key;
  first_machine_state() {
    file = CreateFileW(L"C:\\ProgramData\\switch.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    event = CreateEventW(nullptr, TRUE, FALSE, L"Global\\machine_switch_test");
    EXPECT_NE(event, nullptr);
    EXPECT_EQ(testing::create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\MachineSwitch", key), ERROR_SUCCESS);
    EXPECT_EQ(testing::set_text(key.get(), L"which", L"first"), ERROR_SUCCESS);
    EXPECT_TRUE(SetEnvironmentVariableW(L"MACHINE_SWITCH_TEST", L"first"));
    EXPECT_TRUE(SetCurrentDirectoryW(L"C:\\ProgramData"));
  }
  ~first_machine_state() {
    CloseHandle(file);
    CloseHandle(event);
  }
};

TEST(MachineSwitch, EveryAreaFollowsTheProcessToAnotherMachineAndBack) {
  const std::string first = machine::current().root();
  first_machine_state state;
  std::string second;
  {
    kvn::testing::temp_machine other;
    second = other.host_path();
    machine::switch_to(second);

    EXPECT_EQ(machine::current().root(), second);
    EXPECT_EQ(path_mapper::current().to_windows(second + "/drive_c/ProgramData"), L"C:\\ProgramData");
    EXPECT_TRUE(std::filesystem::is_directory(second + "/drive_c/Windows/System32"));
    EXPECT_FALSE(exists(L"C:\\ProgramData\\switch.txt"));
    // A file of the same name in the other machine shares nothing with the first one.
    HANDLE file = CreateFileW(L"C:\\ProgramData\\switch.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, L"Global\\machine_switch_test"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    scoped_key key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\MachineSwitch", 0, KEY_READ, key.out()),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(testing::create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\MachineSwitch", key), ERROR_SUCCESS);
    EXPECT_EQ(testing::set_text(key.get(), L"which", L"second"), ERROR_SUCCESS);
    // The machine's own keys are made in the new registry.
    scoped_key facts;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ,
                            facts.out()),
              ERROR_SUCCESS);
    EXPECT_EQ(variable(L"KVN_MACHINE"), from_utf8(second));
    EXPECT_EQ(variable(L"MACHINE_SWITCH_TEST"), L"");
    EXPECT_NE(current_directory(), L"C:\\ProgramData");
    // The process is recorded as a user of the new machine.
    DWORD session = 0xFFFFFFFF;
    EXPECT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    EXPECT_FALSE(std::filesystem::is_empty(second + "/sessions"));

    machine::switch_to(first);
  }
  EXPECT_EQ(machine::current().root(), first);
  EXPECT_TRUE(exists(L"C:\\ProgramData\\switch.txt"));
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\machine_switch_test");
  EXPECT_NE(event, nullptr);
  CloseHandle(event);
  scoped_key key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\MachineSwitch", 0, KEY_READ, key.out()), ERROR_SUCCESS);
  EXPECT_EQ(testing::get_text(key.get(), L"which"), L"first");
  EXPECT_EQ(variable(L"KVN_MACHINE"), from_utf8(first));
  // The first machine's file is still held without sharing: a second open is refused.
  EXPECT_EQ(CreateFileW(L"C:\\ProgramData\\switch.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                        nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    while (::readdir(folder) != nullptr) ++count;
    ::closedir(folder);
  }
  return count;
}

// Threads that open and write files of the layer while the main thread re-points
// the process at other machines (3,000 switches in all, back and forth between two,
// with one and with four writing threads): every switch leaves what a thread may still use
// (the lock-count table, the gate files) usable until it is done with it, and
// frees it afterwards.
TEST(MachineSwitch, SwitchesWhileOtherThreadsWriteFilesLeaveTheirCachesUsableAndFreeThemAfter) {
  const std::string first = machine::current().root();
  kvn::testing::temp_machine one;
  kvn::testing::temp_machine two;
  for (const int writers : {1, 4}) {
    SCOPED_TRACE(std::to_string(writers) + " writing threads");
    const std::size_t descriptors_before = open_descriptors();
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<long> writes{0};
    std::latch started(writers + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t) {
      threads.emplace_back([&, t] {
        const std::wstring path = L"C:\\ProgramData\\switch_writer_" + std::to_wstring(t) + L".txt";
        started.arrive_and_wait();
        while (!stop.load()) {
          HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
          if (file == INVALID_HANDLE_VALUE) {
            ++failures;
            continue;
          }
          for (int i = 0; i < 8; ++i) {
            DWORD written = 0;
            if (!WriteFile(file, "switching", 9, &written, nullptr) || written != 9) ++failures;
            ++writes;
          }
          CloseHandle(file);
        }
      });
    }
    started.arrive_and_wait();
    for (int i = 0; i < 1500; ++i) machine::switch_to(i % 2 == 0 ? one.host_path() : two.host_path());
    stop = true;
    for (auto& thread : threads) thread.join();
    machine::switch_to(first);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(writes.load(), 0);
    // The gate files and tables of the machines switched away from are closed once
    // no thread holds them: the process holds no more descriptors than a few.
    EXPECT_LT(open_descriptors(), descriptors_before + 16);
  }
}

}  // namespace
}  // namespace kvn::platform
