/*
 * Runs the file side of the log against real files: opening or creating a log, the byte-order mark
 * it must start with, the refusal of links, and rotation to ".old". The code under test gets
 * Windows paths on drive C, while the results are read from the host folder behind that drive,
 * independently of the handles being tested. Nothing rotates by itself here: the tests call
 * rotation_check before a write, in the order a writer would, and each test starts with the log
 * folder removed.
 */
#include "framework/log/detail/log_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/core/exceptions.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/base/handle_table.h"
#include "platform/files/io_object.h"
#include "framework/log/tests/host_files.h"
#include "platform/base/machine.h"
#include "platform/files/paths.h"
#include "platform/base/utf16.h"

namespace kvn::log::detail {
namespace {

namespace fs = std::filesystem;

// The three bytes of the UTF-8 byte-order mark; this length is why sizes below start at 3 and
// texts are cut with substr(3).
const std::string kBom = "\xEF\xBB\xBF";
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::string host_folder() { return platform::machine::current().drive_folder('C') + "/ProgramData/Logs"; }

std::string host_text(const std::string& name) { return testing::read_host_file(host_folder() + "/" + name); }

void put_host_file(const std::string& name, const std::string& text) {
  testing::write_host_file(host_folder() + "/" + name, text);
}

std::vector<std::string> host_names() { return testing::sorted_names(host_folder()); }

// Fetches the current file anew on each call, so a line written after a rotation goes to the new
// file. It does no size check of its own. A failed ASSERT leaves only this helper, not the test
// that called it.
void write_line(log_file_members& members, const std::string& line) {
  log_file_ref file = current_file(members);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file->get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr));
}

// The error code and message of what `call` throws (code 0 when nothing is thrown).
template <typename Call>
std::pair<int, std::string> failure_of(Call call) {
  // Only exceptions::error becomes a pair; an exception of another type passes through and fails
  // the test.
  try {
    call();
  } catch (const exceptions::error& e) {
    return {e.code(), e.what()};
  }
  return {0, ""};
}

class LogFile : public ::testing::Test {
 protected:
  // Also called directly by tests that loop over cases, to give each case an empty start. The
  // error_code overload keeps a failed removal from throwing.
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(host_folder(), ec);
  }
  // Made anew for each test along with the fixture object, so no path, limit or open file carries
  // over.
  log_file_members members;
};

TEST_F(LogFile, ANewLogIsCreatedWithItsFolderAndHoldsOnlyTheMark) {
  add_log_file(members, L"C:\\ProgramData\\Logs\\deep\\er\\Kestrox.log", 4000000);
  EXPECT_EQ(members.path, L"C:\\ProgramData\\Logs\\deep\\er\\Kestrox.log");
  EXPECT_EQ(members.max_size.load(), 4000000);
  ASSERT_TRUE(current_file(members)->valid());
  EXPECT_EQ(host_text("deep/er/Kestrox.log"), kBom);
  // The folder is listed to show that the temporary file used for the creation is gone under its
  // own name.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(host_folder() + "/deep/er")) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"Kestrox.log"});
  write_line(members, "line\r\n");
  EXPECT_EQ(host_text("deep/er/Kestrox.log"), kBom + "line\r\n");
}

TEST_F(LogFile, ARelativePathIsMadeAbsolute) {
  ASSERT_TRUE(CreateDirectoryW(L"C:\\ProgramData\\Logs", nullptr));
  // The current directory belongs to the whole process, so it is set back at the end for the tests
  // that follow.
  ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\ProgramData\\Logs"));
  add_log_file(members, L"rel.log", 100);
  EXPECT_EQ(members.path, L"C:\\ProgramData\\Logs\\rel.log");
  EXPECT_EQ(host_text("rel.log"), kBom);
  SetCurrentDirectoryW(L"C:\\");
}

TEST_F(LogFile, AnExistingLogIsAppendedTo) {
  put_host_file("a.log", kBom + "before\r\n");
  add_log_file(members, L"C:\\ProgramData\\Logs\\a.log", 100000);
  // Lands behind "before" without any seek here: the handle of an existing log has to append.
  write_line(members, "after\r\n");
  EXPECT_EQ(host_text("a.log"), kBom + "before\r\nafter\r\n");
  EXPECT_EQ(host_names(), std::vector<std::string>{"a.log"});
}

TEST_F(LogFile, AHardLinkedLogIsRefusedAndLeftAlone) {
  add_log_file(members, L"C:\\ProgramData\\Logs\\first.log", 100000);
  put_host_file("linked.log", kBom + "mine\r\n");
  fs::create_hard_link(host_folder() + "/linked.log", host_folder() + "/elsewhere.txt");
  // The file carries the mark, so its second link is the only thing that can make this call fail.
  auto [code, message] = failure_of([&] { add_log_file(members, L"C:\\ProgramData\\Logs\\linked.log", 5); });
  EXPECT_EQ(code, 1609);
  EXPECT_EQ(host_text("linked.log"), kBom + "mine\r\n");
  EXPECT_EQ(fs::hard_link_count(host_folder() + "/linked.log"), 2u);
  // The logger keeps the file it had.
  EXPECT_EQ(members.path, L"C:\\ProgramData\\Logs\\first.log");
  // Still 100000 and not 5: a refused call must change neither the path nor the limit, or the old
  // file would be rotated by the wrong size.
  EXPECT_EQ(members.max_size.load(), 100000);
  write_line(members, "still\r\n");
  EXPECT_EQ(host_text("first.log"), kBom + "still\r\n");
}

// A log name that is a symbolic link is refused like a hard-linked one: the log never
// writes into the file the link points to, nor renames or deletes it by rotating.
TEST_F(LogFile, ASymbolicLinkInPlaceOfTheLogIsRefusedAndItsTargetLeftAlone) {
  struct Case {
    const char* what;
    std::string target;  // relative to the log folder
    std::string content;
  };
  // A plain ".log" file without the mark would be renamed to ".old", so the second case shows that
  // the link is noticed before the missing mark leads to a rotation.
  const Case cases[] = {
      {"log with the mark", "victim.log", kBom + "theirs\r\n"},
      {"file without the mark", "victim.log", "no mark"},
      {"file in another folder", "../other/victim.txt", "elsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the link and the victim of the case before, which would make create_symlink fail.
    SetUp();
    fs::create_directories(host_folder() + "/../other");
    put_host_file(c.target, c.content);
    fs::create_symlink(c.target, host_folder() + "/app.log");
    log_file_members fresh;
    // Each content is longer than 5 bytes, so a link that was accepted would be due for rotation
    // at once.
    auto [code, message] = failure_of([&] { add_log_file(fresh, L"C:\\ProgramData\\Logs\\app.log", 5); });
    EXPECT_EQ(code, 1609);
    EXPECT_FALSE(current_file(fresh)->valid());
    EXPECT_EQ(host_text(c.target), c.content);
    EXPECT_TRUE(fs::is_symlink(host_folder() + "/app.log"));
    // This folder lies beside the log folder, where SetUp doesn't reach it.
    fs::remove_all(host_folder() + "/../other");
  }
}

// The link check compares the file's final path with the path asked for; other
// spellings of the same plain file are not links and keep working.
TEST_F(LogFile, OtherSpellingsOfAPlainLogAreAccepted) {
  // They differ in letter case, in the direction of the slashes, in the "\\?\" prefix and in a
  // ".." step, so a plain string comparison with the final path would take most of them for links.
  const wchar_t* spellings[] = {
      L"C:\\ProgramData\\Logs\\same.log",     L"c:\\programdata\\LOGS\\SAME.LOG",
      L"C:/ProgramData/Logs/same.log",          L"\\\\?\\C:\\ProgramData\\Logs\\same.log",
      L"C:\\ProgramData\\x\\..\\Logs\\same.log",
  };
  put_host_file("same.log", kBom + "kept\r\n");
  for (const wchar_t* spelling : spellings) {
    SCOPED_TRACE(kvn::platform::to_utf8(spelling));
    log_file_members fresh;
    auto [code, message] = failure_of([&] { add_log_file(fresh, spelling, 100000); });
    EXPECT_EQ(code, 0) << message;
    EXPECT_TRUE(current_file(fresh)->valid());
  }
  // Unchanged after five openings: none of them rotated the file, emptied it or added a second
  // mark.
  EXPECT_EQ(host_text("same.log"), kBom + "kept\r\n");
}

TEST_F(LogFile, ALogWithoutTheMarkIsRotatedAway) {
  struct Case {
    const char* what;
    std::string content;
  };
  // The whole mark is needed: two of its three bytes count as none, and an empty file is moved
  // away too, which leaves an empty ".old".
  const Case cases[] = {{"empty", ""}, {"no mark", "old text\r\n"}, {"part of a mark", "\xEF\xBB"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    put_host_file("b.log", c.content);
    log_file_members fresh;
    add_log_file(fresh, L"C:\\ProgramData\\Logs\\b.log", 100000);
    EXPECT_EQ(host_text("b.log"), kBom);
    EXPECT_EQ(host_text("b.log.old"), c.content);
    EXPECT_EQ(host_names(), (std::vector<std::string>{"b.log", "b.log.old"}));
  }
}

// Only names ending in ".log" are rotated, so this file can't be moved aside to make room for a
// fresh one. The call fails instead and leaves the foreign text and the members as they were.
TEST_F(LogFile, AFileNotNamedLogWithoutTheMarkFails) {
  put_host_file("b.txt", "plain");
  auto [code, message] = failure_of([&] { add_log_file(members, L"C:\\ProgramData\\Logs\\b.txt", 100); });
  EXPECT_EQ(code, -1);
  EXPECT_EQ(message, "BOM not present in 'C:\\ProgramData\\Logs\\b.txt'");
  EXPECT_EQ(host_text("b.txt"), "plain");
  EXPECT_FALSE(current_file(members)->valid());
  EXPECT_TRUE(members.path.empty());
}

TEST_F(LogFile, BadArgumentsAndUnopenablePaths) {
  EXPECT_EQ(failure_of([&] { add_log_file(members, nullptr, 1); }).first, 87);
  EXPECT_EQ(failure_of([&] { add_log_file(members, L"C:\\ProgramData\\Logs\\x.log", -1); }).first, 87);
  ASSERT_TRUE(CreateDirectoryW(L"C:\\ProgramData\\Logs", nullptr));
  // A folder under the log's name exists but can't be opened as a file, so the failure comes from
  // the open and its message says "open", not "create".
  ASSERT_TRUE(CreateDirectoryW(L"C:\\ProgramData\\Logs\\dir.log", nullptr));
  auto [code, message] = failure_of([&] { add_log_file(members, L"C:\\ProgramData\\Logs\\dir.log", 1); });
  EXPECT_EQ(code, static_cast<int>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(message, "Failed to open log file 'C:\\ProgramData\\Logs\\dir.log'");
  EXPECT_FALSE(current_file(members)->valid());
}

// A folder that can't be made (a file stands in its place) fails the creation,
// which names the temporary file: the path, ".tmp." and a random version-4 GUID.
TEST_F(LogFile, CreationFailureNamesTheTemporaryFile) {
  put_host_file("plain.txt", "x");
  std::string first_guid;
  // Two attempts, so that the second GUID can be compared with the first; in the first round
  // first_guid is empty and the comparison can't fail.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto [code, message] = failure_of([&] { add_log_file(members, L"C:\\ProgramData\\Logs\\plain.txt\\x.log", 1); });
    EXPECT_EQ(code, static_cast<int>(ERROR_PATH_NOT_FOUND));
    const std::string prefix = "Failed to create new log file 'C:\\ProgramData\\Logs\\plain.txt\\x.log.tmp.";
    ASSERT_EQ(message.substr(0, prefix.size()), prefix) << message;
    // A GUID in text form has 36 characters: 32 hex digits and the four dashes at 8, 13, 18 and
    // 23.
    const std::string guid = message.substr(prefix.size(), 36);
    EXPECT_EQ(message.substr(prefix.size() + 36), "'");
    for (std::size_t i = 0; i < guid.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(guid[i], '-') << guid;
      } else {
        EXPECT_NE(std::string("0123456789abcdef").find(guid[i]), std::string::npos) << guid;
      }
    }
    // Character 14 opens the third group and is the version digit. Character 19 opens the fourth,
    // where the variant fixes the top two bits to binary 10, which leaves 8, 9, a or b.
    EXPECT_EQ(guid[14], '4') << guid;
    EXPECT_NE(std::string("89ab").find(guid[19]), std::string::npos) << guid;
    EXPECT_NE(guid, first_guid);
    first_guid = guid;
  }
  EXPECT_EQ(host_names(), std::vector<std::string>{"plain.txt"});
}

// Another process created the log between our open and the rename of the new
// file: the log that is there is used, and no temporary file stays behind.
TEST_F(LogFile, CreationUsesTheLogThatAppearedMeanwhile) {
  put_host_file("race.log", kBom + "theirs\r\n");
  // Called directly, this skips the first attempt to open the log, so the file put there above
  // plays the one that appeared in between.
  kvn::wrappers::file_handle file = create_log_file(L"C:\\ProgramData\\Logs\\race.log");
  ASSERT_TRUE(file.valid());
  DWORD written = 0;
  // Must follow "theirs" in the file, so the handle that comes back has to append like one from an
  // ordinary open.
  ASSERT_TRUE(WriteFile(file.get(), "ours\r\n", 6, &written, nullptr));
  file.close();
  EXPECT_EQ(host_text("race.log"), kBom + "theirs\r\nours\r\n");
  EXPECT_EQ(host_names(), std::vector<std::string>{"race.log"});
}

TEST_F(LogFile, CreationFailsWhenTheNameIsTakenByWhatCantBeOpened) {
  ASSERT_TRUE(CreateDirectoryW(L"C:\\ProgramData\\Logs", nullptr));
  ASSERT_TRUE(CreateDirectoryW(L"C:\\ProgramData\\Logs\\busy.log", nullptr));
  // The new file can't take the name of a folder, and the fallback of using what is there fails as
  // well; the message is that of the second failure.
  auto [code, message] = failure_of([&] { create_log_file(L"C:\\ProgramData\\Logs\\busy.log"); });
  EXPECT_NE(code, 0);
  EXPECT_EQ(message, "Failed to open log file 'C:\\ProgramData\\Logs\\busy.log'");
  // The temporary file has to be removed on this path too.
  EXPECT_EQ(host_names(), std::vector<std::string>{"busy.log"});
}

TEST_F(LogFile, AtTheLimitTheLogRotatesToOldAndNothingIsLost) {
  // An ".old" from an earlier rotation, which the first rotation here has to replace.
  put_host_file("r.log.old", kBom + "ancient\r\n");
  add_log_file(members, L"C:\\ProgramData\\Logs\\r.log", 64);
  std::string all;
  for (int i = 0; i < 40; ++i) {
    const std::string line = "line " + std::to_string(i) + "\r\n";
    rotation_check(members);
    write_line(members, line);
    all += line;
    // The current file never holds more than one line above the limit.
    EXPECT_LT(host_text("r.log").size(), 64u + line.size());
  }
  const std::string old_text = host_text("r.log.old");
  const std::string current = host_text("r.log");
  ASSERT_EQ(old_text.substr(0, 3), kBom);
  ASSERT_EQ(current.substr(0, 3), kBom);
  EXPECT_GE(old_text.size(), 64u);
  // The last two files hold the last lines in order, without a gap.
  const std::string kept = old_text.substr(3) + current.substr(3);
  // Only the tail can be compared: each rotation replaces the ".old" before it, and the oldest
  // lines go with it.
  EXPECT_EQ(all.substr(all.size() - kept.size()), kept);
  EXPECT_EQ(host_names(), (std::vector<std::string>{"r.log", "r.log.old"}));
}

TEST_F(LogFile, ALimitOfZeroRotatesBeforeEveryWrite) {
  add_log_file(members, L"C:\\ProgramData\\Logs\\z.log", 0);
  // Even a file with nothing but the mark has reached a limit of 0, so the check before "one"
  // rotates already. The check before "three" moves "two" to ".old", which replaces the file with
  // "one".
  for (const char* line : {"one\r\n", "two\r\n", "three\r\n"}) {
    rotation_check(members);
    write_line(members, line);
  }
  EXPECT_EQ(host_text("z.log"), kBom + "three\r\n");
  EXPECT_EQ(host_text("z.log.old"), kBom + "two\r\n");
}

TEST_F(LogFile, AFileNotNamedLogIsNeverRotated) {
  add_log_file(members, L"C:\\ProgramData\\Logs\\grow.txt", 8);
  for (int i = 0; i < 5; ++i) {
    rotation_check(members);
    write_line(members, "0123456789\r\n");
  }
  // The mark and five lines of 12 bytes make 63 bytes, far above the limit of 8, yet all in one
  // file.
  EXPECT_EQ(host_text("grow.txt").size(), 3u + 5 * 12);
  EXPECT_EQ(host_names(), std::vector<std::string>{"grow.txt"});
}

// An ".old" that can't be replaced (held open without delete sharing): the full
// log is discarded and a fresh one started; the held ".old" stays as it was.
TEST_F(LogFile, AFullLogIsDiscardedWhenNoOldFileCanBeMade) {
  put_host_file("h.log.old", "held");
  HANDLE held = CreateFileW(L"C:\\ProgramData\\Logs\\h.log.old", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  add_log_file(members, L"C:\\ProgramData\\Logs\\h.log", 10);
  // 3 + 13 = 16 bytes with the mark, which is above the limit of 10, so the next check has to act.
  write_line(members, "full enough\r\n");
  rotation_check(members);
  write_line(members, "next\r\n");
  CloseHandle(held);
  // "full enough" is in neither file: the log gives up old lines here rather than growing without
  // bound.
  EXPECT_EQ(host_text("h.log"), kBom + "next\r\n");
  EXPECT_EQ(host_text("h.log.old"), "held");
  EXPECT_EQ(host_names(), (std::vector<std::string>{"h.log", "h.log.old"}));
}

// A read-only ".old" can't be replaced: it is moved aside under a ".to_delete."
// name, which is left for deletion at the next restart, and the full log becomes
// the new ".old".
TEST_F(LogFile, AnOldFileThatCantBeReplacedIsMovedAsideForDeletionAtRestart) {
  put_host_file("ro.log.old", "read-only");
  ASSERT_TRUE(SetFileAttributesW(L"C:\\ProgramData\\Logs\\ro.log.old", FILE_ATTRIBUTE_READONLY));
  add_log_file(members, L"C:\\ProgramData\\Logs\\ro.log", 10);
  write_line(members, "full enough\r\n");
  rotation_check(members);
  write_line(members, "next\r\n");
  EXPECT_EQ(host_text("ro.log"), kBom + "next\r\n");
  EXPECT_EQ(host_text("ro.log.old"), kBom + "full enough\r\n");
  const auto names = host_names();
  ASSERT_EQ(names.size(), 3u);
  // The names are sorted and "ro.log.old" comes before "ro.log.to_delete.", so the file moved
  // aside is the last of the three.
  const std::string aside = names[2];
  ASSERT_EQ(aside.substr(0, std::string("ro.log.to_delete.").size()), "ro.log.to_delete.");
  const std::string suffix = aside.substr(std::string("ro.log.to_delete.").size());
  EXPECT_EQ(suffix.size(), 16u);
  EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef"), std::string::npos) << suffix;
  EXPECT_EQ(host_text(aside), "read-only");
  // A pending operation with an empty target is a deletion, so both the target and the source path
  // have to match.
  bool scheduled = false;
  for (const auto& operation : platform::pending_file_operations())
    scheduled |= operation.target.empty() &&
                 operation.source == L"C:\\ProgramData\\Logs\\" + std::wstring(aside.begin(), aside.end());
  // Only an account that may write the machine's pending operations can schedule.
  const bool may_schedule = MoveFileExW(L"C:\\ProgramData\\Logs\\probe", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  // Compares with what the account could do in the probe call, so the test also holds where
  // scheduling is refused and the file simply stays.
  EXPECT_EQ(scheduled, may_schedule != FALSE);
  // The read-only attribute may have moved with the file and could keep a later clean-up from
  // deleting it.
  SetFileAttributesW((L"C:\\ProgramData\\Logs\\" + std::wstring(aside.begin(), aside.end())).c_str(),
                     FILE_ATTRIBUTE_NORMAL);
}

// A writer that still holds the file while another rotates it keeps writing to
// the same (now ".old") file.
TEST_F(LogFile, AWriteHoldingTheOldReferenceLandsInTheRotatedFile) {
  add_log_file(members, L"C:\\ProgramData\\Logs\\w.log", 5);
  // Holding this reference keeps the handle open across the rotation, as a thread does between
  // fetching the file and writing to it.
  log_file_ref held = current_file(members);
  write_line(members, "first\r\n");
  rotation_check(members);
  DWORD written = 0;
  // An open handle follows its file through a rename, so the late line is kept, only in ".old".
  ASSERT_TRUE(WriteFile(held->get(), "late\r\n", 6, &written, nullptr));
  EXPECT_EQ(host_text("w.log.old"), kBom + "first\r\nlate\r\n");
  // Just the mark: the rotation made the new file, and nothing has been written to it since.
  EXPECT_EQ(host_text("w.log"), kBom);
}

}  // namespace
}  // namespace kvn::log::detail
