// The status file: its line forms, load errors, the daily count and saving.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "framework/log/log_module.h"
#include "framework/log/tests/sink_capture.h"
#include "kestrox/globals.h"
#include "kestrox/status_file.h"

namespace kvn::kestrox {
namespace {

class StatusFile : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::string(std::getenv("KVN_MACHINE")) + "/drive_c/ProgramData/st";
    std::filesystem::create_directories(host_);
    Globals::Instance().logPath = L"C:\\ProgramData\\st";
    manager_.oldStateMap = {{0, 3}, {1, 0}, {2, 2}, {3, 0}, {4, 4}, {5, 0}, {6, 6}};
  }
  // The file goes with the test, so the cases hold in any order in one process.
  void TearDown() override {
    manager_.modified = false;
    std::filesystem::remove_all(host_);
  }
  void write(const std::string& content) { std::ofstream(host_ + "/Kestrox.status", std::ios::binary) << content; }
  std::string read() {
    std::ifstream in(host_ + "/Kestrox.status", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string host_;
  PayloadSubmitStateManager manager_;
};

TEST_F(StatusFile, MissingFileIsAFirstRun) {
  EXPECT_FALSE(manager_.Load());
  EXPECT_FALSE(manager_.statusFileDamaged);
  EXPECT_EQ(manager_.dailyCount, 0);
  manager_.Record(1, L"C:\\dumps\\a.mdmp", 4);
  EXPECT_TRUE(manager_.Save());
  EXPECT_FALSE(manager_.modified);
  EXPECT_TRUE(read().starts_with("1|C:\\dumps\\a.mdmp|"));
}

TEST_F(StatusFile, EmptyFileIsDamaged) {
  write("");
  EXPECT_FALSE(manager_.Load());
  EXPECT_TRUE(manager_.statusFileDamaged);
}

TEST_F(StatusFile, OldFormatLineIsTranslated) {
  write("1|1000|1|C:\\dumps\\a.dmp.status\r\n");
  EXPECT_TRUE(manager_.Load());
  const auto entries = manager_.GetHistory(1, L"C:\\dumps\\a.dmp");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (SubmitHistoryEntry{1000, 0}));
  EXPECT_EQ(manager_.dailyCount, 0);
  EXPECT_TRUE(manager_.Save());
  EXPECT_EQ(read(), "1|C:\\dumps\\a.dmp|1000|0\r\n");
}

TEST_F(StatusFile, BadLinesAreReportedAndTheRestLoads) {
  write("2|b|1000|4|2000|0\r\n\r\n2|LogFiles-5-1.0.0.0|1000|0|2000\r\n1|a|5|6\r\n2|b|7|2\n");
  EXPECT_FALSE(manager_.Load());
  EXPECT_TRUE(manager_.statusFileDamaged);
  EXPECT_EQ(manager_.GetHistory(2, L"LogFiles-5-1.0.0.0"), (std::vector<SubmitHistoryEntry>{{1000, 0}}));
  // The later line of a key replaces the earlier one.
  EXPECT_EQ(manager_.GetHistory(2, L"b"), (std::vector<SubmitHistoryEntry>{{7, 2}}));
  EXPECT_TRUE(manager_.Save());
  // Sorted by type then name, one CRLF line per key.
  EXPECT_EQ(read(), "1|a|5|6\r\n2|LogFiles-5-1.0.0.0|1000|0\r\n2|b|7|2\r\n");
}

// A damaged line reaches the log whole when short, as an excerpt of its first 200
// characters when longer; control characters are escaped either way, so one record
// stays one line; the line number follows.
TEST_F(StatusFile, DamagedLinesAreLoggedAsBoundedExcerpts) {
  const std::string long_line = std::string(1024 * 1024, 'x');
  const std::string binary = std::string("\x01\x02|\x1b[2J\x7f\x00tail", 13);
  write("1|a|5|6\r\nx|short bad line\r\n" + long_line + "\r\n" + binary + "\r\n");
  kvn::log::testing::captured_stream log;
  kvn::log::SetConsoleOutput(log.get(), 0);
  EXPECT_FALSE(manager_.Load());
  kvn::log::SetConsoleOutput(nullptr, 0);
  EXPECT_TRUE(manager_.statusFileDamaged);
  EXPECT_EQ(manager_.GetHistory(1, L"a"), (std::vector<SubmitHistoryEntry>{{5, 6}}));
  const std::string text = log.text();
  EXPECT_LT(text.size(), 4000u) << "the 1 MiB line is not copied";
  std::vector<std::string> parse_lines;
  for (const auto& line : log.lines())
    if (line.find("Failed to parse line") != std::string::npos) parse_lines.push_back(line);
  ASSERT_EQ(parse_lines.size(), 3u) << text;
  EXPECT_NE(parse_lines[0].find("Failed to parse line 'x|short bad line' from status file, line 2"), std::string::npos)
      << parse_lines[0];
  EXPECT_NE(parse_lines[1].find("Failed to parse line '" + std::string(200, 'x') + "... (1048576 characters)' "
                                "from status file, line 3"),
            std::string::npos)
      << parse_lines[1].substr(0, 400);
  EXPECT_NE(parse_lines[2].find("Failed to parse line '\\x01\\x02|\\x1b[2J\\x7f\\x00tail' from status file, line 4"),
            std::string::npos)
      << parse_lines[2];
}

TEST_F(StatusFile, DailyCountCountsRecentEntriesAndNewKeys) {
  const auto now = std::to_string(NowTicks() - 10);
  write("2|x|" + now + "|4|" + now + "|4|" + now + "|4|1000|0\r\n");
  EXPECT_TRUE(manager_.Load());
  EXPECT_EQ(manager_.dailyCount, 3);
  manager_.Record(2, L"x", 4);
  EXPECT_EQ(manager_.dailyCount, 3);
  manager_.Record(2, L"y", 4);
  EXPECT_EQ(manager_.dailyCount, 4);
}

TEST_F(StatusFile, NamesRoundTripWhateverTheirUnits) {
  const std::wstring latin = L"C:\\dumps\\caf\u00e9.dmp";
  const std::wstring wide = L"C:\\dumps\\\u0416\u65e5.dmp";
  const std::wstring other = L"C:\\dumps\\\u0116.dmp";  // same low byte as 'E' + 0x100
  // Beyond the 16-bit range; the same low 16 bits as U+F600.
  const std::wstring astral = L"C:\\dumps\\\U0001F600.dmp";
  const std::wstring low_half = L"C:\\dumps\\\uF600.dmp";
  // A version text given on the command line may hold the separator or a line end.
  const std::wstring separator = L"LogFiles-12-1|2\r\n3";
  manager_.history[{1, latin}] = {{1000, 0}};
  manager_.history[{1, wide}] = {{2000, 4}};
  manager_.history[{1, other}] = {{3000, 2}};
  manager_.history[{1, astral}] = {{4000, 0}};
  manager_.history[{1, low_half}] = {{5000, 1}};
  manager_.history[{2, separator}] = {{6000, 0}};
  manager_.history[{2, L"empty"}] = {};
  ASSERT_TRUE(manager_.Save());
  const std::string text = read();
  // Names of units up to 255 keep the one-byte form; an empty history writes no line.
  EXPECT_NE(text.find("1|C:\\dumps\\caf\xE9.dmp|1000|0\r\n"), std::string::npos);
  EXPECT_EQ(text.find("empty"), std::string::npos);
  PayloadSubmitStateManager again;
  EXPECT_TRUE(again.Load());
  EXPECT_EQ(again.history.size(), 6u);
  EXPECT_EQ(again.GetHistory(1, latin), (std::vector<SubmitHistoryEntry>{{1000, 0}}));
  EXPECT_EQ(again.GetHistory(1, wide), (std::vector<SubmitHistoryEntry>{{2000, 4}}));
  EXPECT_EQ(again.GetHistory(1, other), (std::vector<SubmitHistoryEntry>{{3000, 2}}));
  EXPECT_EQ(again.GetHistory(1, astral), (std::vector<SubmitHistoryEntry>{{4000, 0}}));
  EXPECT_EQ(again.GetHistory(1, low_half), (std::vector<SubmitHistoryEntry>{{5000, 1}}));
  EXPECT_EQ(again.GetHistory(2, separator), (std::vector<SubmitHistoryEntry>{{6000, 0}}));
}

TEST_F(StatusFile, AFailedSaveLeavesTheFileWhole) {
  write("1|a|5|6\r\n");
  ASSERT_TRUE(manager_.Load());
  manager_.Record(1, L"b", 0);
  // The temporary file's place is taken by a folder, so the new content can't be written.
  std::filesystem::create_directories(host_ + "/Kestrox.status.tmp/x");
  EXPECT_FALSE(manager_.Save());
  EXPECT_TRUE(manager_.modified);
  EXPECT_EQ(read(), "1|a|5|6\r\n");
}

}  // namespace
}  // namespace kvn::kestrox
