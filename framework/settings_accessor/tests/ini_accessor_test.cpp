// The INI accessor over its file: value texts, sections and keys, refusals, the
// handling of absent files and folders, reloading and saving.
#include "framework/settings_accessor/ini_accessor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <xxhash.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/log/log.h"
#include "framework/settings_accessor/detail/ini_accessor_detail.h"
#include "framework/settings_accessor/tests/ini_test_support.h"
#include "platform/base/errors.h"
#include "platform/files/file_locks.h"
#include "testing/child_process.h"

namespace kvn::settings_accessor {
namespace {

using namespace testing;
using settings_lite::Value;

// UTF-8's byte-order mark. A save puts it at the head of the file even if the text read had none,
// so the tests expect kBom after a write but not after a refused one.
const std::string kBom = "\xEF\xBB\xBF";

class IniAccessorTest : public ::testing::Test {
 protected:
  // The accessor doesn't create a missing folder itself and a write into one fails, so the folder
  // must exist before a test body runs.
  void SetUp() override { CreateDirectoryW(L"C:\\cfg", nullptr); }
  // Flag 1 allows reading and 2 writing, so the default 3 allows both.
  std::shared_ptr<IniAccessor> make(const std::wstring& path = L"C:\\cfg\\a.ini", int flags = 3) {
    return std::make_shared<IniAccessor>(path, flags);
  }
  static std::wstring text_of(const std::optional<StoredValue>& read) {
    return read ? read->value.ToWString() : L"<none>";
  }
};

TEST_F(IniAccessorTest, EachAlternativeIsStoredAsItsText) {
  struct row {
    Value value;
    std::string stored;
  };
  // The bytes must stay the last row, because the read loop below takes that position for the one
  // blob. The numbers sit where a narrower or signed type would spoil them: 4294967295 would turn
  // into -1 as a signed 32-bit number. Line breaks are dropped from a text, so "a\r\nb" is stored
  // as "ab", and AQID is Base64 for the bytes 1, 2, 3.
  const std::vector<row> rows = {
      {Value(true), "1"},
      {Value(false), "0"},
      {Value(std::int32_t{-5}), "-5"},
      {Value(std::int64_t{-9000000000}), "-9000000000"},
      {Value(std::uint32_t{4294967295u}), "4294967295"},
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(std::wstring(L"a\r\nb")), "ab"},
      {Value(std::vector<std::wstring>{L"x", L"y"}), "x;y"},
      {Value(std::vector<std::uint8_t>{1, 2, 3}), "BLOB:AQID"},
  };
  auto ini = make();
  // The keys are k0 to k8, one for each row, so a failing key names its row.
  for (std::size_t i = 0; i < rows.size(); ++i) ini->Write(L"s", L"k" + std::to_wstring(i), StoredValue(rows[i].value));

  std::string expected = kBom + "\r\n[s]\r\n";
  for (std::size_t i = 0; i < rows.size(); ++i) expected += "k" + std::to_string(i) + "=" + rows[i].stored + "\r\n";
  EXPECT_EQ(read_text(L"C:\\cfg\\a.ini"), expected);

  // Read through a fresh accessor: bytes come back as bytes, everything else as text.
  auto fresh = make();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto read = fresh->Read(L"s", L"k" + std::to_wstring(i));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->attribute, 0);
    if (i + 1 == rows.size()) {
      EXPECT_EQ(read->value.Index(), Value::kBlob);
      EXPECT_EQ(read->value.ToBlob(), (std::vector<std::uint8_t>{1, 2, 3}));
    } else {
      EXPECT_EQ(read->value.Index(), Value::kWString);
      EXPECT_EQ(to_narrow(read->value.ToWString()), rows[i].stored);
    }
  }
  EXPECT_FALSE(fresh->Read(L"s", L"missing").has_value());
  EXPECT_FALSE(fresh->Read(L"nowhere", L"k0").has_value());
}

TEST_F(IniAccessorTest, NestedSectionsAreReachedBySlashOrDot) {
  auto ini = make(L"C:\\cfg\\new.ini");
  // Writing into a nested section also creates its parent, which gets an empty header of its own.
  // The slash of the path becomes a dot in the header.
  ini->Write(L"Common/Sub", L"Flag", StoredValue(Value(true)));
  // A new file is UTF-8 with its byte-order mark.
  EXPECT_EQ(read_text(L"C:\\cfg\\new.ini"), kBom + "\r\n[Common]\r\n\r\n[Common.Sub]\r\nFlag=1\r\n");
  // Section and key names are matched without regard to case, and either separator leads to the
  // same section.
  EXPECT_EQ(text_of(ini->Read(L"Common/Sub", L"flag")), L"1");
  EXPECT_EQ(text_of(ini->Read(L"Common.Sub", L"FLAG")), L"1");
  EXPECT_EQ(ini->Enumerate(L"common/sub"), std::vector<std::wstring>{L"Flag"});
  EXPECT_TRUE(ini->Enumerate(L"Common/Other").empty());
  // An existing key keeps the case of its name.
  ini->Write(L"Common.Sub", L"FLAG", StoredValue(Value(false)));
  EXPECT_EQ(read_text(L"C:\\cfg\\new.ini"), kBom + "\r\n[Common]\r\n\r\n[Common.Sub]\r\nFlag=0\r\n");
}

TEST_F(IniAccessorTest, RefusedValuesLeaveTheFileUnchanged) {
  write_text(L"C:\\cfg\\a.ini", "[s]\r\nk=1\r\n");
  // Comparing the text alone would miss a rewrite with the same content; the write time shows that
  // too.
  const std::uint64_t time = write_time(L"C:\\cfg\\a.ini");
  auto ini = make();
  // error_of gives the code and message of the exception, with code 0 when nothing was thrown.
  EXPECT_EQ(error_of([&] { ini->Write(L"s", L"k", StoredValue()); }),
            std::make_pair(50, std::string("ini_accessor cannot write std::monostate to ini")));
  EXPECT_EQ(error_of([&] { ini->Write(L"s", L"n", StoredValue(Value(std::string("narrow")))); }),
            std::make_pair(50, std::string("ini_accessor cannot write ANSI strings to ini")));
  EXPECT_EQ(read_text(L"C:\\cfg\\a.ini"), "[s]\r\nk=1\r\n");
  EXPECT_EQ(write_time(L"C:\\cfg\\a.ini"), time);
  // Nothing of the refused writes stayed in the model either.
  ini->Write(L"t", L"x", StoredValue(Value(std::wstring(L"y"))));
  // A save writes out the whole model, so a key n left behind by the refused write, or a changed
  // k, would show up here.
  EXPECT_EQ(read_text(L"C:\\cfg\\a.ini"), kBom + "\r\n[s]\r\nk=1\r\n\r\n[t]\r\nx=y\r\n");
}

TEST_F(IniAccessorTest, WritingTheStoredTextDoesNotRewriteTheFile) {
  auto ini = make();
  ini->Write(L"s", L"k", StoredValue(Value(std::int32_t{7})));
  // An old time that a rewrite would replace.
  const std::uint64_t old_time = write_time(L"C:\\cfg\\a.ini") - 10'000'000ull * 3600;
  set_write_time(L"C:\\cfg\\a.ini", old_time);
  // The comparison is made on the stored text, not on the type: the text "7" and the unsigned 7
  // both equal what the signed 7 left in the file. The second write also differs in the case of
  // its names.
  ini->Write(L"s", L"k", StoredValue(Value(std::wstring(L"7"))));
  ini->Write(L"S", L"K", StoredValue(Value(std::uint64_t{7})));
  EXPECT_EQ(write_time(L"C:\\cfg\\a.ini"), old_time);
  // The counter-check: a different text must replace the old time, or the checks above would prove
  // nothing.
  ini->Write(L"s", L"k", StoredValue(Value(std::int32_t{8})));
  EXPECT_NE(write_time(L"C:\\cfg\\a.ini"), old_time);
}

TEST_F(IniAccessorTest, AccessFlagsAreCheckedBeforeTheFile) {
  auto write_only = make(L"C:\\cfg\\a.ini", 2);
  EXPECT_EQ(error_of([&] { write_only->Read(L"s", L"k"); }),
            std::make_pair(5, std::string("Attempt to read to ini file 'C:\\cfg\\a.ini' without read access")));
  EXPECT_EQ(error_of([&] { write_only->Enumerate(L"s"); }).first, 5);
  auto read_only = make(L"C:\\cfg\\a.ini", 1);
  EXPECT_EQ(error_of([&] { read_only->Write(L"s", L"k", StoredValue(Value(true))); }),
            std::make_pair(5, std::string("Attempt to write to ini file 'C:\\cfg\\a.ini' without write access")));
  EXPECT_EQ(error_of([&] { read_only->DeleteSection(L"s"); }).first, 5);
  EXPECT_EQ(error_of([&] { read_only->DeleteValue(L"s", L"k"); }).first, 5);
  // The refused write did not even create the file, so the flags are checked before it is opened.
  EXPECT_FALSE(file_exists(L"C:\\cfg\\a.ini"));
}

TEST_F(IniAccessorTest, AWriteIntoAMissingFolderFailsWhileReadsAndDeletesFindNothing) {
  auto ini = make(L"C:\\missing\\a.ini");
  EXPECT_FALSE(ini->Read(L"s", L"k").has_value());
  EXPECT_TRUE(ini->Enumerate(L"s").empty());
  // Code 0 means that nothing was thrown: deleting from a file that can't exist is no error.
  EXPECT_EQ(error_of([&] { ini->DeleteValue(L"s", L"k"); }).first, 0);
  EXPECT_EQ(error_of([&] { ini->DeleteSection(L"s"); }).first, 0);
  EXPECT_EQ(error_of([&] { ini->Write(L"s", L"k", StoredValue(Value(true))); }).first,
            static_cast<int>(ERROR_PATH_NOT_FOUND));
  // The failed write must not stay in memory, or this read would return a value that was never
  // saved.
  EXPECT_FALSE(ini->Read(L"s", L"k").has_value());
  // Once the folder exists the same write goes through.
  CreateDirectoryW(L"C:\\missing", nullptr);
  ini->Write(L"s", L"k", StoredValue(Value(true)));
  EXPECT_EQ(read_text(L"C:\\missing\\a.ini"), kBom + "\r\n[s]\r\nk=1\r\n");
}

TEST_F(IniAccessorTest, NamesTheFileCannotHoldAreRefused) {
  write_text(L"C:\\cfg\\a.ini", "[s]\r\nk=1\r\n");
  auto ini = make();
  // A line break would end the header: refused by the deletion too.
  const std::vector<std::wstring> broken = {L"a\rb", L"a\nb", L"a/b\r\n[c"};
  // Deletion refuses only these names; the bracketed and blank-edged ones further down are refused
  // for writes alone.
  for (const auto& section : broken) {
    SCOPED_TRACE(to_narrow(section));
    EXPECT_EQ(error_of([&] { ini->Write(section, L"k", StoredValue(Value(true))); }).first, 87);
    EXPECT_EQ(error_of([&] { ini->DeleteSection(section); }).first, 87);
  }
  // Names that would read back as another section: blanks at a component's ends
  // (the reader trims the header), brackets.
  const std::vector<std::wstring> sections = {L" s",   L"s ",  L"\ts",  L"s\x1A", L"a/ b", L"a /b",
                                              L"a. b", L"a.b\v", L"a[b", L"a]b",  L"[s]",  L"a/b]"};
  for (const auto& section : sections) {
    SCOPED_TRACE(to_narrow(section));
    EXPECT_EQ(error_of([&] { ini->Write(section, L"k", StoredValue(Value(true))); }).first, 87);
  }
  // Keys that would read back as another key, or not at all.
  const std::vector<std::wstring> keys = {L"a=b", L"=",   L";k",  L"#k",     L"[k",    L"  ;k",
                                          L" k",  L"k ",  L"\tk", L"k\x1A", L"k\f", L"\r\n#k", L"k\r\n "};
  for (const auto& key : keys) {
    SCOPED_TRACE(to_narrow(key));
    EXPECT_EQ(error_of([&] { ini->Write(L"s", key, StoredValue(Value(true))); }).first, 87);
  }
  EXPECT_EQ(read_text(L"C:\\cfg\\a.ini"), "[s]\r\nk=1\r\n");

  // Names that only look alike are stored and read back.
  ini->Write(L"s", L"k;x", StoredValue(Value(std::wstring(L"v=w;#"))));
  ini->Write(L"s t", L"k] x#", StoredValue(Value(true)));
  // With its line breaks removed this key is empty, and it is read back below under the empty
  // name.
  ini->Write(L"s", L"\r\n", StoredValue(Value(std::wstring(L"empty"))));
  // A new accessor has to parse the file, so these reads test the saved text and not the writer's
  // model.
  auto fresh = make();
  EXPECT_EQ(text_of(fresh->Read(L"s", L"k;x")), L"v=w;#");
  EXPECT_EQ(text_of(fresh->Read(L"s t", L"k] x#")), L"1");
  EXPECT_EQ(text_of(fresh->Read(L"s", L"")), L"empty");
  EXPECT_EQ(text_of(fresh->Read(L"s", L"k")), L"1");
  // Empty components and the empty section name stay allowed.
  ini->Write(L"a..b", L"k", StoredValue(Value(true)));
  ini->Write(L"", L"k", StoredValue(Value(true)));
  const std::string text = read_text(L"C:\\cfg\\a.ini");
  EXPECT_NE(text.find("\r\n[a..b]\r\nk=1\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\n[]\r\nk=1\r\n"), std::string::npos) << text;
  // Reads and deletions take any name as before.
  EXPECT_FALSE(ini->Read(L" s", L" k").has_value());
  EXPECT_TRUE(ini->Enumerate(L"s ").empty());
  ini->DeleteValue(L" s ", L" k ");
  ini->DeleteSection(L"a[b");
}

TEST_F(IniAccessorTest, TheContentHashIsXxh64OfTheFilesBytes) {
  const std::string content = kBom + "[s]\r\nk=1\r\n";
  write_text(L"C:\\cfg\\a.ini", content);
  auto ini = make();
  EXPECT_EQ(ini->content_hash(), 0u);
  ini->Read(L"s", L"k");
  // The hash covers the raw bytes, including the byte-order mark, with seed 0.
  EXPECT_EQ(ini->content_hash(), XXH64(content.data(), content.size(), 0));
  ini->Write(L"s", L"k", StoredValue(Value(std::int32_t{2})));
  const std::string saved = read_text(L"C:\\cfg\\a.ini");
  // The check brings the hash in line with the bytes the write has just saved.
  ini->checkForChanges();
  EXPECT_EQ(ini->content_hash(), XXH64(saved.data(), saved.size(), 0));
  // A file that is gone counts as empty: hash 0.
  DeleteFileW(L"C:\\cfg\\a.ini");
  ini->checkForChanges();
  // Zero is a mark of its own here, since XXH64 of no bytes with seed 0 is not zero.
  EXPECT_EQ(ini->content_hash(), 0u);
}

TEST_F(IniAccessorTest, AFileReplacedByAnOlderCopyIsReloaded) {
  auto ini = make();
  recorder records;
  ini->SetChangeCallback(records.callback());
  // No watch: only the calls below look at the file.
  ini->StopWriteNotifications();
  ini->StopExternalWatch();
  ini->Write(L"s", L"k", StoredValue(Value(std::int32_t{1})));
  const std::uint64_t saved_time = write_time(L"C:\\cfg\\a.ini");
  // Another copy with an earlier time takes the file's place.
  write_text(L"C:\\cfg\\a.ini", "[s]\r\nk=5\r\nother=7\r\n");
  // One minute earlier than the saved time. A check that looked only for a later time would take
  // this file for unchanged.
  set_write_time(L"C:\\cfg\\a.ini", saved_time - 10'000'000ull * 60);

  // The result is the number of changed values: other is new and k went from 1 to 5, which makes
  // 2. Additions are reported ahead of modifications.
  EXPECT_EQ(ini->checkForChanges(), 2u);
  EXPECT_EQ(records.take(), (std::vector<record>{{ChangeType::Added, L"s", L"other", L"7"},
                                                 {ChangeType::Modified, L"s", L"k", L"5"}}));
  EXPECT_EQ(text_of(ini->Read(L"s", L"k")), L"5");

  // The same before a write: the write keeps what the older copy holds.
  write_text(L"C:\\cfg\\a.ini", "[s]\r\nk=6\r\nthird=8\r\n");
  set_write_time(L"C:\\cfg\\a.ini", saved_time - 10'000'000ull * 120);
  ini->Write(L"s", L"m", StoredValue(Value(std::int32_t{3})));
  // The write loads the replaced file before it changes anything, so k=6 and third=8 survive. The
  // new key m lands between them because keys are saved in the order of their names.
  EXPECT_EQ(read_text(L"C:\\cfg\\a.ini"), kBom + "\r\n[s]\r\nk=6\r\nm=3\r\nthird=8\r\n");
}

// The messages the default logger took since the last call, with their level.
class log_capture {
 public:
  log_capture() : logger_(log::GetLogger()) {
    // The log file lies in the fixture's folder, so an instance is to be created after SetUp.
    logger_->AddLogFile(L"C:\\cfg\\test.log", 4000000, 0);
    logger_->SetRecordListOutput(0, ~std::uint64_t{0});
  }
  // Returns the new records that contain the text, each as level, blank and message. It moves past
  // the records that don't match as well, so a later call with another text won't find them.
  std::vector<std::string> take(std::string_view containing) {
    std::vector<std::string> out;
    const auto rows = logger_->GetRecentRecords();
    for (std::size_t i = seen_; i < rows.size(); ++i) {
      const std::string line = to_narrow(rows[i][1]) + " " + to_narrow(rows[i][5]);
      if (line.find(containing) != std::string::npos) out.push_back(line);
    }
    seen_ = rows.size();
    return out;
  }

 private:
  std::shared_ptr<log::ILogger> logger_;
  std::size_t seen_ = 0;
};

TEST_F(IniAccessorTest, AFailingFileIsLoggedOnceUntilAnOperationSucceeds) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  log_capture logs;
  auto ini = make(L"C:\\cfg\\gone.ini");
  // No watch: a watcher that hears the deletion would mute the message itself.
  ini->StopWriteNotifications();
  ini->StopExternalWatch();
  EXPECT_FALSE(ini->Read(L"s", L"k").has_value());
  ini->checkForChanges();
  // The read and the check both failed, yet only the first failure was logged.
  const auto first = logs.take("failed to read ini file");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].rfind("warning failed to read ini file C:\\cfg\\gone.ini", 0), 0u) << first[0];
  write_text(L"C:\\cfg\\gone.ini", "[s]\r\nk=1\r\n");
  // This check succeeds and so ends the silence: of the two failures after the deletion, the first
  // is logged again and the second is not.
  ini->checkForChanges();
  DeleteFileW(L"C:\\cfg\\gone.ini");
  ini->checkForChanges();
  ini->checkForChanges();
  EXPECT_EQ(logs.take("failed to read ini file").size(), 1u);

  // The servers file logs every failure.
  auto servers = make(L"C:\\cfg\\servers.def");
  servers->Read(L"s", L"k");
  servers->checkForChanges();
  EXPECT_EQ(logs.take("failed to read ini file").size(), 2u);
}

// Runs as a child process because the size limit and the ignored signal apply to the whole process
// and would disturb other tests.
KVN_TEST_CHILD(ini_accessor_full_disk) {
  const std::wstring path = L"C:\\cfg\\limited.ini";
  const std::string before = "[s]\r\nk=old\r\n";
  write_text(path, before);
  IniAccessor ini(path, 3);
  ini.Read(L"s", L"k");
  // Writes beyond this size stop short, as on a full disk.
  signal(SIGXFSZ, SIG_IGN);
  // The old text has 12 bytes, so the limit is 32. The 200 characters can't fit, while the later
  // save needs only 17: 3 for the mark, 2 for the blank line, 5 for the header and 7 for "k=new"
  // with its line end.
  rlimit limit{before.size() + 20, before.size() + 20};
  setrlimit(RLIMIT_FSIZE, &limit);
  const auto [code, message] = error_of([&] { ini.Write(L"s", L"k", StoredValue(Value(std::wstring(200, L'x')))); });
  kvn::testing::child_say(code != 0 ? "failed" : "saved");
  kvn::testing::child_say(read_text(path) == before ? "whole" : "changed: " + read_text(path));
  // The model must also fall back to the old value, or it would disagree with the file after the
  // failed save.
  kvn::testing::child_say(to_narrow(ini.Read(L"s", L"k")->value.ToWString()));
  // A smaller change still fits.
  ini.Write(L"s", L"k", StoredValue(Value(std::wstring(L"new"))));
  kvn::testing::child_say(read_text(path));
  return 0;
}

TEST_F(IniAccessorTest, ASaveThatStopsShortFailsAndLeavesTheFileWhole) {
  auto child = kvn::testing::child_process::start("ini_accessor_full_disk");
  EXPECT_EQ(child.read_line(), "failed");
  EXPECT_EQ(child.read_line(), "whole");
  EXPECT_EQ(child.read_line(), "old");
  // Lines are split at the line feed, so each keeps its carriage return. The first holds only the
  // mark, as a saved file starts with a blank line.
  EXPECT_EQ(child.read_line(), kBom + "\r");
  EXPECT_EQ(child.read_line(), "[s]\r");
  EXPECT_EQ(child.read_line(), "k=new\r");
  EXPECT_EQ(child.wait(), 0);
}

TEST(IniAccessorWriteOver, AnyFailurePutsThePreviousContentBack) {
  CreateDirectoryW(L"C:\\cfg", nullptr);
  const std::string old_text = "0123456789";
  const std::vector<std::uint8_t> previous(old_text.begin(), old_text.end());
  auto open = [](DWORD access) {
    return files::open_file_with_retry(L"C:\\cfg\\w.bin", access, OPEN_EXISTING, std::chrono::milliseconds(5000));
  };
  // Against 10 old bytes these are 3, 16, 10 and 0. The shorter ones would leave a tail of old
  // digits if the file were not cut to its new length.
  for (const std::string bytes : {"abc", "abcdefghijklmnop", "ABCDEFGHIJ", ""}) {
    write_text(L"C:\\cfg\\w.bin", old_text);
    {
      // The inner block closes the handle before the file is read back.
      const file_handle_holder file = open(FILE_READ_DATA | FILE_WRITE_DATA);
      EXPECT_EQ(detail::write_over(file.get(), {bytes.begin(), bytes.end()}, previous), 0u);
    }
    EXPECT_EQ(read_text(L"C:\\cfg\\w.bin"), bytes);
  }
  // A handle without write access fails; the file stays.
  write_text(L"C:\\cfg\\w.bin", old_text);
  for (const std::string bytes : {"xy", "abcdefghijklmnop"}) {
    const file_handle_holder reader = open(GENERIC_READ);
    EXPECT_NE(detail::write_over(reader.get(), {bytes.begin(), bytes.end()}, previous), 0u);
    EXPECT_EQ(read_text(L"C:\\cfg\\w.bin"), old_text);
  }
}

KVN_TEST_CHILD(ini_lock_holder) {
  const file_handle_holder file = files::open_file_with_retry(L"C:\\cfg\\held.ini", FILE_READ_DATA | FILE_WRITE_DATA,
                                                              OPEN_ALWAYS, std::chrono::milliseconds(5000));
  OVERLAPPED overlapped{};
  // Without the flag to fail at once, this call waits until the lock is granted. The range starts
  // at offset 0 and covers the whole of this small file.
  if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 0xFFFFFFFF, 0, &overlapped)) return 1;
  kvn::testing::child_say("locked");
  // Blocks until the parent sends a line. Returning then closes the handle, which releases the
  // lock.
  kvn::testing::child_hear();
  return 0;
}

TEST_F(IniAccessorTest, AnotherProcesssLockIsWaitedForWithinTheLockTimeOut) {
  write_text(L"C:\\cfg\\held.ini", "[s]\r\nk=1\r\n");
  auto holder = kvn::testing::child_process::start("ini_lock_holder");
  ASSERT_EQ(holder.read_line(), "locked");
  // The time-out is static and so shared by the accessors of this process. The setter returns the
  // previous value, which is put back once both refusals have been seen.
  const std::uint32_t previous = IniAccessor::set_lock_timeout_ms(300);
  auto ini = make(L"C:\\cfg\\held.ini");
  EXPECT_EQ(error_of([&] { ini->Read(L"s", L"k"); }),
            std::make_pair(static_cast<int>(ERROR_LOCK_VIOLATION), std::string("couldn't obtain shared file lock")));
  EXPECT_EQ(error_of([&] { ini->Write(L"s", L"k", StoredValue(Value(true))); }),
            std::make_pair(static_cast<int>(ERROR_LOCK_VIOLATION), std::string("couldn't obtain exclusive file lock")));
  IniAccessor::set_lock_timeout_ms(previous);
  holder.write_line("go");
  // The holder has ended by now and its lock is gone, so the following check can load the file
  // with the same accessor that failed before.
  EXPECT_EQ(holder.wait(), 0);
  ini->checkForChanges();
  EXPECT_EQ(text_of(ini->Read(L"s", L"k")), L"1");
}

}  // namespace
}  // namespace kvn::settings_accessor
