// The log file as the program uses it: through a logger, across rotations and
// with two processes writing one file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/log/logger.h"
#include "framework/log/tests/sink_capture.h"
#include "framework/log/tests/host_files.h"
#include "platform/base/machine.h"
#include "testing/child_process.h"

namespace kvn::log {
namespace {

namespace fs = std::filesystem;

// Its printed form is fixed in whole_line: the tag padded to 11 characters, the first six digits
// of the id, and the line number padded to four places.
constexpr Location where = make_location("kestrox", "85DA1B17", 31);
const std::string kBom = "\xEF\xBB\xBF";

std::string host_folder() { return platform::machine::current().drive_folder('C') + "/ProgramData/Rotation"; }

std::string host_text(const std::string& name) { return testing::read_host_file(host_folder() + "/" + name); }

std::vector<std::string> host_names() { return testing::sorted_names(host_folder()); }

// The lines of a log file's text after its byte-order mark, split at CR LF.
std::vector<std::string> lines_of(const std::string& text) {
  // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value. The
  // split therefore goes on after a failure and has to cope with a bad text.
  EXPECT_EQ(text.substr(0, 3), kBom);
  std::vector<std::string> lines;
  std::size_t start = 3;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "a line without its ending";
    // An unfinished last line is taken up to the end of the text; the step by two then passes the
    // end and stops the loop.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// A whole record line ("[time] [info   ] [kestrox    ] [pid:tid] [85DA1B:  31] "
// and the message; ids of any length); its message is returned in `message`.
bool whole_line(const std::string& line, std::string& message) {
  // The three helpers below share one scheme: each matches at `at` and moves it on, so a chain of
  // them reads the line from left to right.
  auto digits = [&](std::size_t& at, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, ++at)
      if (at >= line.size() || line[at] < '0' || line[at] > '9') return false;
    return true;
  };
  auto text = [&](std::size_t& at, std::string_view expected) {
    // `at` moves only over characters that were matched, so it never passes the end of the line,
    // where compare would throw.
    if (line.compare(at, expected.size(), expected) != 0) return false;
    at += expected.size();
    return true;
  };
  // Takes any number of spaces and then at least one digit, so an id wider than its column is
  // accepted as well.
  auto padded_number = [&](std::size_t& at) {
    while (at < line.size() && line[at] == ' ') ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    return at > start;
  };
  std::size_t at = 0;
  // && runs in order and stops at the first mismatch. When all parts match, `at` stands at the
  // first character of the message.
  const bool ok = text(at, "[") && digits(at, 4) && text(at, "-") && digits(at, 2) && text(at, "-") && digits(at, 2) &&
                  text(at, " ") && digits(at, 2) && text(at, ":") && digits(at, 2) && text(at, ":") && digits(at, 2) &&
                  text(at, ".") && digits(at, 3) && text(at, "] [info   ] [kestrox    ] [") && padded_number(at) &&
                  text(at, ":") && padded_number(at) && text(at, "] [85DA1B:  31] ");
  if (!ok) return false;
  message = line.substr(at);
  return true;
}

class LogFileThroughLogger : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(host_folder(), ec);
  }
};

TEST_F(LogFileThroughLogger, ANewLogStartsWithTheMarkAndLeavesNoTemporaryFile) {
  auto logger = Logger::Create();
  logger->AddLogFile(L"C:\\ProgramData\\Rotation\\Kestrox.log", 4000000, 2);
  // Level 2 is the one printed as "info", which whole_line expects, and the file was added with
  // that level too.
  logger->Log(2, where, "Kestrox started.");
  const std::string text = host_text("Kestrox.log");
  ASSERT_EQ(text.substr(0, 3), kBom);
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 1u);
  std::string message;
  EXPECT_TRUE(whole_line(lines[0], message)) << lines[0];
  EXPECT_EQ(message, "Kestrox started.");
  EXPECT_EQ(host_names(), std::vector<std::string>{"Kestrox.log"});
}

TEST_F(LogFileThroughLogger, AHardLinkedLogIsRefusedAndLeftUntouched) {
  fs::create_directories(host_folder());
  std::ofstream(host_folder() + "/Kestrox.log", std::ios::binary) << kBom << "theirs\r\n";
  fs::create_hard_link(host_folder() + "/Kestrox.log", host_folder() + "/link.txt");
  auto logger = Logger::Create();
  // Has to exist before AddLogFile: the logger doesn't pass the refusal on as an exception but
  // reports it as one debug text, which is all the caller could see.
  testing::captured_debug_output debug;
  logger->AddLogFile(L"C:\\ProgramData\\Rotation\\Kestrox.log", 4000000, 2);
  EXPECT_EQ(debug.texts().size(), 1u);
  // An empty path shows that the refused file was not taken on, so the record below has no file to
  // go to.
  EXPECT_TRUE(logger->GetLogFilePath().empty());
  logger->Log(2, where, "not for that file");
  EXPECT_EQ(host_text("Kestrox.log"), kBom + "theirs\r\n");
  EXPECT_EQ(fs::hard_link_count(host_folder() + "/Kestrox.log"), 2u);
  EXPECT_EQ(host_names(), (std::vector<std::string>{"Kestrox.log", "link.txt"}));
}

TEST_F(LogFileThroughLogger, ALogWithoutTheMarkIsRotatedToOldAndAFreshOneStarted) {
  fs::create_directories(host_folder());
  std::ofstream(host_folder() + "/Kestrox.log", std::ios::binary) << "written by something else\r\n";
  auto logger = Logger::Create();
  logger->AddLogFile(L"C:\\ProgramData\\Rotation\\Kestrox.log", 4000000, 2);
  logger->Log(2, where, "fresh");
  EXPECT_EQ(host_text("Kestrox.log.old"), "written by something else\r\n");
  const auto lines = lines_of(host_text("Kestrox.log"));
  ASSERT_EQ(lines.size(), 1u);
  std::string message;
  EXPECT_TRUE(whole_line(lines[0], message));
  EXPECT_EQ(message, "fresh");
  EXPECT_EQ(host_names(), (std::vector<std::string>{"Kestrox.log", "Kestrox.log.old"}));
}

// Lines written across many rotations: the two files left hold the newest lines,
// whole and without a gap, and each file ends at most one line above the limit.
TEST_F(LogFileThroughLogger, AtTheLimitTheLogRotatesToOldAndNothingIsLostBetweenTheFiles) {
  constexpr int kLines = 1000;
  constexpr std::int64_t kLimit = 20000;
  auto logger = Logger::Create();
  logger->AddLogFile(L"C:\\ProgramData\\Rotation\\Kestrox.log", kLimit, 2);
  std::size_t longest = 0;
  for (int i = 0; i < kLines; ++i) {
    // Between 0 and 49 dots vary the length, so that the limit is met at different places within a
    // line.
    const std::string message = "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 50), '.');
    // 80 covers what is added to a message: a prefix of 78 characters when the ids have up to five
    // digits, and CR LF.
    longest = std::max(longest, message.size() + 80);
    logger->Log(2, where, message);
  }

  const std::string old_text = host_text("Kestrox.log.old");
  const std::string current_text = host_text("Kestrox.log");
  // A file is moved away only once it has reached the limit, so ".old" can't be shorter.
  EXPECT_GE(old_text.size(), static_cast<std::size_t>(kLimit));
  EXPECT_LT(old_text.size(), kLimit + longest);
  EXPECT_LT(current_text.size(), kLimit + longest);
  std::vector<std::string> lines = lines_of(old_text);
  // The ".old" lines come first, as they are the older ones; the numbering below depends on it.
  for (const std::string& line : lines_of(current_text)) lines.push_back(line);
  ASSERT_GT(lines.size(), 2u);
  // The newest line is number kLines - 1, so the count of lines left gives the first number: with
  // 300 lines left it has to be 700.
  int expected = kLines - static_cast<int>(lines.size());
  for (const std::string& line : lines) {
    std::string message;
    ASSERT_TRUE(whole_line(line, message)) << line;
    int i = -1;
    ASSERT_EQ(std::sscanf(message.c_str(), "line %d", &i), 1) << message;
    EXPECT_EQ(i, expected++) << "a line is missing before " << message;
  }
  EXPECT_EQ(host_names(), (std::vector<std::string>{"Kestrox.log", "Kestrox.log.old"}));
}

// Records that waited for the file are written in one call, across rotations:
// every line after a rotation goes to the new file, none to the one moved away.
TEST_F(LogFileThroughLogger, WaitingRecordsWrittenAtOnceFollowTheRotations) {
  constexpr int kWaiting = 300;
  constexpr std::int64_t kLimit = 4000;
  auto logger = Logger::Create();
  // No file has been added yet, so the logger has to keep these records until there is one.
  for (int i = 0; i < kWaiting; ++i) logger->Log(2, where, "line " + std::to_string(i));
  logger->AddLogFile(L"C:\\ProgramData\\Rotation\\Kestrox.log", kLimit, 2);
  logger->Log(2, where, "line " + std::to_string(kWaiting));

  const std::string old_text = host_text("Kestrox.log.old");
  const std::string current_text = host_text("Kestrox.log");
  EXPECT_GE(old_text.size(), static_cast<std::size_t>(kLimit));
  // The waiting lines take more than 25,000 bytes together. One size check for the whole batch
  // would leave a file far above 4,000, so this bound shows that the check is made for each line.
  EXPECT_LT(old_text.size(), static_cast<std::size_t>(kLimit + 100));
  EXPECT_LT(current_text.size(), static_cast<std::size_t>(kLimit + 100));
  std::vector<std::string> lines = lines_of(old_text);
  for (const std::string& line : lines_of(current_text)) lines.push_back(line);
  ASSERT_GT(lines.size(), 2u);
  // kWaiting + 1 lines were logged, numbered 0 to 300, and the last one has to be among those
  // left.
  int expected = kWaiting + 1 - static_cast<int>(lines.size());
  for (const std::string& line : lines) {
    std::string message;
    ASSERT_TRUE(whole_line(line, message)) << line;
    EXPECT_EQ(message, "line " + std::to_string(expected++));
  }
  EXPECT_EQ(host_names(), (std::vector<std::string>{"Kestrox.log", "Kestrox.log.old"}));
}

// Threads of one process logging through one logger while it rotates again and
// again: every line is whole, and the lines each thread left in the two files
// follow one another without a gap, the ".old" file's before the log's.
TEST_F(LogFileThroughLogger, ThreadsLoggingAcrossRotationsLeaveWholeLinesInTheirOrder) {
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  constexpr std::int64_t kLimit = 6000;
  constexpr std::size_t kLongestLine = 100;  // a prefix with long ids, "t3 line 399", CR LF
  auto logger = Logger::Create();
  logger->AddLogFile(L"C:\\ProgramData\\Rotation\\Kestrox.log", kLimit, 2);
  std::vector<std::thread> threads;
  // `t` is captured by value, because the loop changes it while the threads are running.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLines; ++i) logger->Log(2, where, "t" + std::to_string(t) + " line " + std::to_string(i));
    });
  for (std::thread& thread : threads) thread.join();

  // Each file ends at most one line per thread above the limit: the lines whose
  // size check came before the line that reached it.
  const std::string old_text = host_text("Kestrox.log.old");
  const std::string current_text = host_text("Kestrox.log");
  // With four threads and 100 bytes a line this allows 6,400 bytes.
  EXPECT_LT(old_text.size(), kLimit + kThreads * kLongestLine);
  EXPECT_LT(current_text.size(), kLimit + kThreads * kLongestLine);
  std::vector<std::string> lines = lines_of(old_text);
  for (const std::string& line : lines_of(current_text)) lines.push_back(line);
  // For each thread, the number its next line must have. Lines of different threads may mix
  // freely.
  std::map<int, int> next;
  for (const std::string& line : lines) {
    std::string message;
    ASSERT_TRUE(whole_line(line, message)) << line;
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(message.c_str(), "t%d line %d", &t, &i), 2) << message;
    // A thread's first line found here sets its start, as its earlier lines may have gone with a
    // replaced ".old".
    if (next.count(t) != 0) {
      EXPECT_EQ(i, next[t]) << "thread " << t;
    }
    next[t] = i + 1;
  }
  EXPECT_GT(lines.size(), 2u);
  EXPECT_EQ(host_names(), (std::vector<std::string>{"Kestrox.log", "Kestrox.log.old"}));
}

// Two processes write 3,000 lines of about 100 bytes, some 300,000 in all. That is far below the
// 4,000,000 limit, so nothing rotates and every line can be counted in one file.
constexpr int kProcessLines = 1500;

void log_numbered_lines(ILogger& logger, const std::string& who) {
  for (int i = 0; i < kProcessLines; ++i) logger.Log(2, where, who + " line " + std::to_string(i));
}

KVN_TEST_CHILD(log_into_the_shared_file) {
  auto logger = Logger::Create();
  logger->AddLogFile(L"C:\\ProgramData\\Rotation\\Shared.log", 4000000, 2);
  // Said only after the file was added, so the time to start the process and open the log doesn't
  // eat into the overlap of the two writers.
  kvn::testing::child_say("ready");
  if (kvn::testing::child_hear() != "go") return 2;
  log_numbered_lines(*logger, "child");
  return 0;
}

TEST_F(LogFileThroughLogger, TwoProcessesLogIntoOneFileWithEveryLineWholeAndNoneLost) {
  auto logger = Logger::Create();
  // Added before the child starts, so the child finds a finished log with its mark and has to
  // append to it.
  logger->AddLogFile(L"C:\\ProgramData\\Rotation\\Shared.log", 4000000, 2);
  auto child = kvn::testing::child_process::start("log_into_the_shared_file");
  ASSERT_EQ(child.read_line(), "ready");
  // The parent begins right after this without waiting, so that both processes write at the same
  // time.
  child.write_line("go");
  log_numbered_lines(*logger, "parent");
  // The file is read only after the child has ended, when all its lines are written; a child that
  // didn't hear "go" returns 2 and fails here.
  ASSERT_EQ(child.wait(), 0);

  std::map<std::string, int> next;
  int count = 0;
  for (const std::string& line : lines_of(host_text("Shared.log"))) {
    std::string message;
    ASSERT_TRUE(whole_line(line, message)) << line;
    // Room for the 15 characters that %15s may store and the terminating zero.
    char who[16] = {};
    int i = -1;
    ASSERT_EQ(std::sscanf(message.c_str(), "%15s line %d", who, &i), 2) << message;
    // A new map entry starts at 0, so each process's lines must run 0, 1, 2 and so on in the file,
    // however the two are mixed. A lost, doubled or swapped line breaks the run.
    EXPECT_EQ(i, next[who]++) << who;
    ++count;
  }
  EXPECT_EQ(count, 2 * kProcessLines);
  // The run alone wouldn't show lines missing at the end; the totals do.
  EXPECT_EQ(next["parent"], kProcessLines);
  EXPECT_EQ(next["child"], kProcessLines);
}

}  // namespace
}  // namespace kvn::log
