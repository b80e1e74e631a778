// A machine folder removed while the process still holds something of it (what a test
// main does after each test, and at the end of the run) stays removed: neither what
// the process still does with what it kept nor its exit makes a part of it again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/rpc/rpc.h"
#include "platform/sync/mutex.h"
#include "testing/child_process.h"
#include "testing/rpc_endpoint.h"
#include "testing/temp_machine.h"

namespace kvn::platform {
namespace {

constexpr RPC_SYNTAX_IDENTIFIER kInterfaceId = {
    {0x5d1e7a20, 0x3c4b, 0x4e8f, {0x8a, 0x11, 0x6b, 0x2c, 0x90, 0x4d, 0x7e, 0x31}}, {1, 0}};
RPC_SERVER_INTERFACE interface_spec = {sizeof(RPC_SERVER_INTERFACE), kInterfaceId, {}, nullptr, 0, nullptr, nullptr,
                                       nullptr, 0};

// Uses the machine folder argv[2] in the way argv[1] names, moves to the machine
// folder argv[3] (as a test main does after a test), removes both folders, then does
// with what it kept what that way leaves to do (the rest is done by the exit).
KVN_TEST_CHILD(use_then_remove_machine) {
  const std::string way = argv[1];
  const std::string first = argv[2], second = argv[3];
  machine::switch_to(first);
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE mutex = nullptr;
  bool used = false;
  if (way == "endpoint map record") {
    used = testing::register_local_endpoint(&interface_spec, L"removed-machine") == RPC_S_OK;
  } else if (way == "file written") {
    file = CreateFileW(L"C:\\ProgramData\\kept-open.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    used = file != INVALID_HANDLE_VALUE;
  } else if (way == "named object closed") {
    mutex = CreateMutexW(nullptr, FALSE, L"Global\\kept-open");
    used = mutex != nullptr;
  }
  if (!used) {
    kvn::testing::child_say("not used: " + std::to_string(GetLastError()));
    return 1;
  }
  machine::switch_to(second);
  kvn::testing::remove_tree(first);
  kvn::testing::remove_tree(second);
  if (file != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(file, "x", 1, &written, nullptr);
    CloseHandle(file);
  }
  if (mutex != nullptr) CloseHandle(mutex);
  kvn::testing::child_say("removed");
  return 0;
}

// What is at `path`: nothing (empty), or the folder and what it holds.
std::string found_at(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  std::string found = path;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    found += " " + it->path().lexically_relative(path).string();
  return found;
}

TEST(RemovedMachine, NothingOfItIsMadeAgainByWhatTheProcessKeptOrByItsExit) {
  for (const char* way : {"endpoint map record", "file written", "named object closed"}) {
    SCOPED_TRACE(way);
    const std::string first = machine::current().root() + "/first";
    const std::string second = machine::current().root() + "/second";
    auto child = kvn::testing::child_process::start("use_then_remove_machine", {way, first, second});
    EXPECT_EQ(child.read_line().value_or("none"), "removed");
    ASSERT_EQ(child.wait_for(std::chrono::seconds(60)), 0);
    EXPECT_EQ(found_at(first), "");
    EXPECT_EQ(found_at(second), "");
    kvn::testing::remove_tree(first);
    kvn::testing::remove_tree(second);
  }
}

}  // namespace
}  // namespace kvn::platform
