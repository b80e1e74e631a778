/*
 * Writes lines with WriteIpcLog and reads the log file back to check its format, its rotation and
 * what happens when the folder is gone or the log's mutex is taken. Lines cuts the text read into
 * lines and ParseLine takes one apart by fixed columns. The rotation tests share
 * ExpectRotationAbove, which brings the file to an exact size instead of writing megabytes of
 * lines. Tests that depend on process-wide log state ask for a process of their own before they
 * write anything.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cctype>
#include <optional>
#include <string>
#include <thread>

#include "pipelane/impl/ipc_log.h"
#include "pipelane/tests/log_reader.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/files/io_object.h"
#include "platform/sync/mutex.h"
#include "platform/registry/registry.h"
#include "platform/security/user_name.h"
#include "platform/base/utf16.h"
#include "platform/sync/wait.h"
#include "testing/child_process.h"

namespace pipelane {
namespace {

namespace fs = std::filesystem;

// A newline ends a line rather than starting another: "a\nb\n" gives "a" and "b", and empty text
// gives none. An unfinished last line is still returned, and blank lines in between are kept, so
// the counts checked by the tests include them.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

struct LogLine {
  std::string user;
  std::string module;
  std::string message;
};

// Splits "[YYYY-MM-DD HH:MM:SS.000] [info   ] [user    ] [module  ] IPC > message".
std::optional<LogLine> ParseLine(const std::string& line) {
  // Each 'd' stands for a digit and every other character for itself, which works because the
  // fixed text has no 'd' of its own. The milliseconds must therefore be the literal 000.
  const std::string time_shape = "[dddd-dd-dd dd:dd:dd.000] [info   ] [";
  // The shape is 37 characters. User (8), "] [" (3), module (8), "] " (2) and "IPC > " (6) add 27,
  // so a line needs at least 64 and the fixed offsets below stay in range. Exactly 64 means an
  // empty message.
  if (line.size() < time_shape.size() + 8 + 3 + 8 + 2 + 6) return std::nullopt;
  for (std::size_t i = 0; i < time_shape.size(); ++i) {
    const bool ok = time_shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                         : line[i] == time_shape[i];
    if (!ok) return std::nullopt;
  }
  std::size_t at = time_shape.size();
  LogLine parsed;
  parsed.user = line.substr(at, 8);
  at += 8;
  if (line.compare(at, 3, "] [") != 0) return std::nullopt;
  parsed.module = line.substr(at + 3, 8);
  // Steps over "] [" and the module, from 45 to 56, where "] IPC > " must start; the message then
  // begins at 64.
  at += 11;
  if (line.compare(at, 8, "] IPC > ") != 0) return std::nullopt;
  parsed.message = line.substr(at + 8);
  return parsed;
}

// Turns on the debug setting in the 32-bit registry view, the view CRegistryCalvex opens keys in.
// The key is created when missing.
void SetDebugRotation() {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KORVANE Software\\Wardrun", 0, nullptr, 0,
                            KEY_WRITE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD one = 1;
  ASSERT_EQ(RegSetValueExW(key, L"EnableLogLevelDebug", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST(SharedLog, EveryLineHasTheSharedFormat) {
  KVN_TEST_IN_OWN_PROCESS();  // the process-wide log, brand block or library state it checks
  ASSERT_TRUE(WriteIpcLog("value %d and %s", 42, "text"));
  ASSERT_TRUE(WriteIpcLog("second"));
  const auto lines = Lines(testing::ReadLog());
  ASSERT_EQ(lines.size(), 2u);
  const auto first = ParseLine(lines[0]);
  ASSERT_TRUE(first) << lines[0];
  WCHAR user[MAX_PATH];
  DWORD size = MAX_PATH;
  ASSERT_TRUE(GetUserNameW(user, &size));
  std::string expectedUser = kvn::platform::to_utf8(user);
  // The user column is exactly eight bytes wide: resize pads a short name with spaces and cuts a
  // long one.
  expectedUser.resize(8, ' ');
  EXPECT_EQ(first->user, expectedUser);
  EXPECT_EQ(first->module, "pipelane") << "the executable's name cut to eight characters";
  EXPECT_EQ(first->message, "value 42 and text");
  const auto second = ParseLine(lines[1]);
  ASSERT_TRUE(second) << lines[1];
  EXPECT_EQ(second->message, "second");
}

// The writer keeps the log's path; a folder removed since (here, or by a new machine folder
// under the same process) is made again rather than losing every later line.
TEST(SharedLog, ALineAfterTheFolderWasRemovedIsWritten) {
  ASSERT_TRUE(WriteIpcLog("before"));
  const fs::path folder = fs::path(testing::LogHostPath()).parent_path();
  fs::remove_all(folder);
  ASSERT_FALSE(fs::exists(folder));
  EXPECT_TRUE(WriteIpcLog("after"));
  const auto lines = Lines(testing::ReadLog());
  // One line, not two: "before" went with the removed folder, so the file was made anew.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("IPC > after"), std::string::npos) << lines[0];
}

// Fills the log to `size` bytes and leaves a stale old file beside it.
void PrepareLog(std::uintmax_t size) {
  ASSERT_TRUE(WriteIpcLog("creates the file"));
  // resize_file needs an existing file, hence the write first. It extends the file with zero bytes
  // to exactly `size`.
  fs::resize_file(testing::LogHostPath(), size);
  std::ofstream(testing::LogHostPath() + ".old.log") << "stale";
}

// Shows that the size is compared before a line is added, and that only a size above the limit
// rotates. At exactly the limit, the line is appended and the 5-byte "stale" file survives. The
// next write finds the file too large, so the whole file replaces the stale one and the new log
// holds just that line.
void ExpectRotationAbove(std::uintmax_t limit) {
  const std::string path = testing::LogHostPath();
  PrepareLog(limit);
  ASSERT_TRUE(WriteIpcLog("at the limit"));
  EXPECT_EQ(fs::file_size(path + ".old.log"), 5u) << "a file of exactly the limit stays";
  const std::uintmax_t over = fs::file_size(path);
  ASSERT_GT(over, limit);
  ASSERT_TRUE(WriteIpcLog("over the limit"));
  EXPECT_EQ(fs::file_size(path + ".old.log"), over);
  const auto lines = Lines(testing::ReadLog());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("IPC > over the limit"), std::string::npos);
}

TEST(SharedLog, RotatesAFileOverFiveMiB) {
  KVN_TEST_IN_OWN_PROCESS();  // the process-wide log state it checks
  ExpectRotationAbove(5242880);
}

TEST(SharedLog, RotatesAFileOverTenMiBWithDebugLogging) {
  KVN_TEST_IN_OWN_PROCESS();  // the process-wide log state it checks
  SetDebugRotation();
  // 10485760 is 10 * 1048576. Were the setting ignored, the file would already be over the 5242880
  // limit and "at the limit" would rotate it, failing the check on the stale file.
  ExpectRotationAbove(10485760);
}

TEST(SharedLog, ALineIsDroppedWhileAnotherWriterHoldsTheMutex) {
  // TRUE makes this thread the owner. A mutex can be taken again by its owning thread, so the line
  // that should be dropped is written from another thread.
  HANDLE held = CreateMutexW(nullptr, TRUE, L"Global\\Calvex_Log");
  ASSERT_NE(held, nullptr);
  // Starts as true so that the false expected below can only come from WriteIpcLog.
  bool written = true;
  std::thread writer([&] { written = WriteIpcLog("dropped"); });
  writer.join();
  EXPECT_FALSE(written);
  EXPECT_EQ(testing::ReadLog().find("dropped"), std::string::npos);
  ReleaseMutex(held);
  CloseHandle(held);
  EXPECT_TRUE(WriteIpcLog("written"));
}

}  // namespace
}  // namespace pipelane
