// The logger's file sink as the logger sees it: what waits for a file, the
// recent-record list (fed only while a file is open) and refused files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/log/detail/log_line_format.h"
#include "framework/log/logger.h"
#include "framework/log/tests/line_shape.h"
#include "framework/log/tests/sink_capture.h"
#include "platform/files/files.h"
#include "platform/base/handle_table.h"
#include "platform/files/io_object.h"
#include "platform/threads/thread.h"
#include "platform/processes/waitable_process.h"

namespace kvn::log {
namespace {

// Records made here carry one fixed location, so expected lines differ only in level and text.
constexpr Location where = make_location("kestrox", "85DA1B17", 31);
// Several tests add this same path and then count its lines exactly, so records left over from an
// earlier test would make those counts fail.
const wchar_t* const log_path = L"C:\\ProgramData\\LogTest\\Kestrox.log";

// The file's bytes ("" when it cannot be opened).
std::string read_file(const wchar_t* path) {
  // A logger may still have the file open for writing while it is read here. Sharing write and
  // delete access lets this open succeed beside it.
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string bytes;
  char buffer[65536];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) bytes.append(buffer, read);
  CloseHandle(file);
  return bytes;
}

// The file's lines after the byte-order mark, split at CR LF.
std::vector<std::string> file_lines(const wchar_t* path) {
  const std::string bytes = read_file(path);
  // A file that could not be opened gives "", which fails this check without stopping the test;
  // the loop below then does not run and no lines come back.
  EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
  std::vector<std::string> lines;
  std::size_t start = 3;
  while (start < bytes.size()) {
    std::size_t end = bytes.find("\r\n", start);
    // A last line without CR LF still counts. Then end + 2 lies past the size and the loop stops;
    // a closing CR LF likewise adds no empty line.
    if (end == std::string::npos) end = bytes.size();
    lines.push_back(bytes.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

TEST(logger_file, RecordsLoggedBeforeTheFileReachItFirst) {
  auto logger = Logger::Create();
  // Only 1024 records wait for a file, so the oldest 1100 - 1024 = 76 are dropped.
  for (int i = 0; i < 1100; ++i) logger->Log(2, where, "record " + std::to_string(i));
  logger->AddLogFile(log_path, 4000000, 2);
  EXPECT_EQ(logger->GetLogFilePath(), log_path);
  EXPECT_EQ(file_lines(log_path).size(), 0u);  // nothing is written until the next record
  logger->Log(2, where, "first after the file");
  const auto lines = file_lines(log_path);
  // 1024 waiting records plus the one that triggered the write. It must be an ASSERT, as the loop
  // indexes up to 1024.
  ASSERT_EQ(lines.size(), 1025u);
  for (int i = 0; i < 1024; ++i) {
    EXPECT_TRUE(testing::has_line_shape(lines[i])) << lines[i];
    EXPECT_EQ(lines[i].substr(detail::line_prefix_width), "record " + std::to_string(i + 76)) << i;
  }
  EXPECT_EQ(lines[1024].substr(detail::line_prefix_width), "first after the file");
}

TEST(logger_file, MultiLineMessageInTheFile) {
  auto logger = Logger::Create();
  logger->AddLogFile(log_path, 4000000, 0);
  // CR LF and a lone LF both end a line, and the empty line between b and c is dropped, so three
  // lines remain. The later two start with 78 blanks instead of a prefix of their own.
  logger->Log(2, where, "a\r\nb\n\nc");
  const auto lines = file_lines(log_path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(detail::line_prefix_width), "a");
  EXPECT_EQ(lines[1], std::string(78, ' ') + "b");
  EXPECT_EQ(lines[2], std::string(78, ' ') + "c");
}

TEST(logger_file, RecentRecordsAreKeptOnlyWithAFile) {
  auto logger = Logger::Create();
  // The list takes level 0 and up and holds two rows, so it stays empty below only because no file
  // was added.
  logger->SetRecordListOutput(0, 2);
  for (const char* text : {"one", "two", "three"}) logger->Log(2, where, text);
  EXPECT_TRUE(logger->GetRecentRecords().empty());

  auto with_file = Logger::Create();
  with_file->SetRecordListOutput(0, 2);
  with_file->AddLogFile(log_path, 4000000, 2);
  with_file->Log(0, where, "below the file threshold");  // filtered out before any sink
  for (const char* text : {"one", "two", "three"}) with_file->Log(2, where, text);
  const auto rows = with_file->GetRecentRecords();
  ASSERT_EQ(rows.size(), 2u);
  // With a limit of two, "three" pushed out "one"; the oldest row comes first.
  EXPECT_EQ(rows[0][5], L"two");
  EXPECT_EQ(rows[1][5], L"three");
  const auto& row = rows[1];
  ASSERT_EQ(row.size(), 6u);
  // A time such as "2000-01-02 03:04:05.678" has 23 characters, with a dash at index 4 and the
  // point before the milliseconds at index 19.
  EXPECT_EQ(row[0].size(), 23u);
  EXPECT_EQ(row[0][4], L'-');
  EXPECT_EQ(row[0][19], L'.');
  EXPECT_EQ(row[1], L"info");
  EXPECT_EQ(row[2], L"kestrox");
  EXPECT_EQ(row[3], std::to_wstring(GetCurrentProcessId()));
  EXPECT_EQ(row[4], std::to_wstring(GetCurrentThreadId()));

  // Without a limit the list keeps everything.
  with_file->SetRecordListOutput(0, ~std::uint64_t{0});
  // The two rows already held survive the change of limit, and five more make seven.
  for (int i = 0; i < 5; ++i) with_file->Log(2, where, "more");
  EXPECT_EQ(with_file->GetRecentRecords().size(), 7u);
}

TEST(logger_file, RefusedFileArgumentsGoToTheDebuggerOutput) {
  auto logger = Logger::Create();
  logger->AddLogFile(log_path, 4000000, 2);
  // Capturing starts after the accepted call, so the three texts counted below come from the
  // refusals alone.
  testing::captured_debug_output debug;
  logger->AddLogFile(L"C:\\ProgramData\\LogTest\\Other.log", 4000000, 9);  // 9 is no file level
  logger->AddLogFile(nullptr, 4000000, 2);
  logger->AddLogFile(L"C:\\ProgramData\\LogTest\\Other.log", -1, 2);
  EXPECT_EQ(debug.texts().size(), 3u);
  // A refused call leaves the earlier file, its path and its level in force, and records still go
  // there.
  EXPECT_EQ(logger->GetLogFilePath(), log_path);
  EXPECT_EQ(logger->GetFileLevel(), 2);
  logger->Log(2, where, "still here");
  const auto lines = file_lines(log_path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(detail::line_prefix_width), "still here");
}

TEST(logger_file, AsyncWriterWritesTheFile) {
  {
    auto logger = Logger::Create();
    logger->AddLogFile(log_path, 4000000, 2);
    logger->SetFlushLevel(7);
    logger->StartAsyncWriter();
    // Even numbers go out at level 2 and odd ones at the flush level 7. A flush must not let a
    // record overtake those queued before it, so the file has to show 0 to 299 in order.
    for (int i = 0; i < 300; ++i) logger->Log(i % 2 == 0 ? 2 : 7, where, "async " + std::to_string(i));
  }
  const auto lines = file_lines(log_path);
  ASSERT_EQ(lines.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(lines[i].substr(detail::line_prefix_width), "async " + std::to_string(i));
}

}  // namespace
}  // namespace kvn::log
