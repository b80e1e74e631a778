// The INI accessor's change records and the watch of its file: records of its
// own writes, outside changes seen through the watcher and the scheduled check,
// the stop operations, and two processes writing one file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/settings_accessor/ini_accessor.h"
#include "framework/settings_accessor/tests/ini_test_support.h"
#include "platform/base/machine.h"
#include "testing/child_process.h"

namespace kvn::settings_accessor {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using settings_lite::Value;

const std::string kBom = "\xEF\xBB\xBF";

class IniAccessorWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { CreateDirectoryW(L"C:\\cfg", nullptr); }
  std::shared_ptr<IniAccessor> make(const std::wstring& path = L"C:\\cfg\\a.ini") {
    auto ini = std::make_shared<IniAccessor>(path, 3);
    ini->SetChangeCallback(records.callback());
    return ini;
  }
  recorder records;
};

TEST_F(IniAccessorWatchTest, OwnWritesAndDeletesAreReported) {
  auto ini = make();
  ini->Write(L"a.b", L"x", StoredValue(Value(std::int32_t{1})));
  ini->Write(L"a/b", L"X", StoredValue(Value(std::wstring(L"2"))));
  ini->Write(L"a/b", L"x", StoredValue(Value(std::int64_t{2})));  // the same text
  ini->Write(L"a/b/c", L"y", StoredValue(Value(true)));
  ini->DeleteValue(L"a/b", L"missing");
  ini->DeleteSection(L"a.b");
  ini->DeleteSection(L"a/b");  // gone already
  ini->DeleteValue(L"a/b", L"x");
  EXPECT_EQ(records.take(), (std::vector<record>{
                                {ChangeType::Added, L"a/b", L"x", L"1"},
                                {ChangeType::Modified, L"a/b", L"X", L"2"},
                                {ChangeType::Added, L"a/b/c", L"y", L"1"},
                                {ChangeType::Removed, L"a/b", L"missing", L"<empty>"},
                                {ChangeType::Removed, L"a/b/c", L"y", L"<empty>"},
                                {ChangeType::Removed, L"a/b", L"x", L"<empty>"},
                                {ChangeType::Removed, L"a/b", L"x", L"<empty>"},
                            }));
  EXPECT_EQ(read_text(L"C:\\cfg\\a.ini"), kBom + "\r\n[a]\r\n");

  // Without write notifications the accessor's own changes are not reported.
  ini->StopWriteNotifications();
  ini->Write(L"s", L"k", StoredValue(Value(true)));
  ini->DeleteValue(L"s", L"k");
  EXPECT_EQ(records.size(), 0u);
}

KVN_TEST_CHILD(ini_outside_writer) {
  kvn::testing::child_hear();
  write_text_locked(L"C:\\cfg\\a.ini", "[s]\r\nk=2\r\nm=3\r\n\r\n[t.u]\r\nv=4\r\n");
  kvn::testing::child_say("written");
  kvn::testing::child_hear();
  DeleteFileW(L"C:\\cfg\\a.ini");
  kvn::testing::child_say("deleted");
  kvn::testing::child_hear();
  write_text_locked(L"C:\\cfg\\a.ini", "[s]\r\nk=9\r\n");
  kvn::testing::child_say("written");
  return 0;
}

TEST_F(IniAccessorWatchTest, AnotherProcesssChangesArriveThroughTheWatch) {
  write_text(L"C:\\cfg\\a.ini", "[s]\r\nk=1\r\n\r\n[t.u]\r\nv=0\r\nw=5\r\n");
  auto ini = make();
  EXPECT_EQ(ini->Read(L"s", L"k")->value.ToWString(), L"1");
  EXPECT_TRUE(ini->watching());
  EXPECT_EQ(records.size(), 0u);  // the first load reports nothing

  auto writer = kvn::testing::child_process::start("ini_outside_writer");
  writer.write_line("go");
  ASSERT_EQ(writer.read_line(), "written");
  ASSERT_TRUE(records.wait_for(4));
  EXPECT_EQ(records.take(), (std::vector<record>{
                                {ChangeType::Added, L"s", L"m", L"3"},
                                {ChangeType::Modified, L"s", L"k", L"2"},
                                {ChangeType::Modified, L"t/u", L"v", L"4"},
                                {ChangeType::Removed, L"t/u", L"w", L"<empty>"},
                            }));
  EXPECT_EQ(ini->Read(L"s", L"m")->value.ToWString(), L"3");

  // A file that goes reports each of its values removed, and each again added
  // when it comes back.
  writer.write_line("go");
  ASSERT_EQ(writer.read_line(), "deleted");
  ASSERT_TRUE(records.wait_for(3));
  EXPECT_EQ(records.take(), (std::vector<record>{
                                {ChangeType::Removed, L"s", L"k", L"<empty>"},
                                {ChangeType::Removed, L"s", L"m", L"<empty>"},
                                {ChangeType::Removed, L"t/u", L"v", L"<empty>"},
                            }));
  EXPECT_FALSE(ini->Read(L"s", L"k").has_value());
  writer.write_line("go");
  ASSERT_EQ(writer.read_line(), "written");
  ASSERT_TRUE(records.wait_for(1));
  EXPECT_EQ(records.take(), (std::vector<record>{{ChangeType::Added, L"s", L"k", L"9"}}));
  EXPECT_EQ(writer.wait(), 0);
}

TEST_F(IniAccessorWatchTest, AChangeTheWatchMissedIsPickedUpByTheScheduledCheck) {
  write_text(L"C:\\cfg\\a.ini", "[s]\r\nk=1\r\n");
  auto ini = make();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ini->Read(L"s", L"k")->value.ToWString(), L"1");
  // Written through a second name of the file in another folder: the watch of
  // C:\cfg hears nothing of it.
  const std::string drive = platform::machine::current().drive_folder('C');
  std::filesystem::create_directories(drive + "/other");
  std::filesystem::create_hard_link(drive + "/cfg/a.ini", drive + "/other/link.ini");
  {
    std::ofstream link(drive + "/other/link.ini", std::ios::binary | std::ios::trunc);
    link << "[s]\r\nk=2\r\n";
  }
  EXPECT_EQ(ini->Read(L"s", L"k")->value.ToWString(), L"1");
  ASSERT_TRUE(records.wait_for(1, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  EXPECT_EQ(records.take(), (std::vector<record>{{ChangeType::Modified, L"s", L"k", L"2"}}));
  EXPECT_EQ(ini->Read(L"s", L"k")->value.ToWString(), L"2");
}

TEST_F(IniAccessorWatchTest, StoppingBothNotificationsEndsTheWatchForGood) {
  write_text(L"C:\\cfg\\a.ini", "[s]\r\nk=1\r\n");
  auto ini = make();
  ini->Read(L"s", L"k");
  ASSERT_TRUE(ini->watching());
  ini->StopWriteNotifications();
  EXPECT_TRUE(ini->watching());
  ini->StopExternalWatch();
  EXPECT_FALSE(ini->watching());

  // Reads now go to the file, and still report what changed there.
  write_text(L"C:\\cfg\\a.ini", "[s]\r\nk=2\r\n");
  EXPECT_EQ(ini->Read(L"s", L"k")->value.ToWString(), L"2");
  EXPECT_FALSE(ini->watching());
  EXPECT_EQ(records.take(), (std::vector<record>{{ChangeType::Modified, L"s", L"k", L"2"}}));
  ini->Write(L"s", L"k", StoredValue(Value(std::int32_t{3})));
  EXPECT_FALSE(ini->watching());
}

TEST_F(IniAccessorWatchTest, ACallbackMayStopTheWatchThatCalledIt) {
  write_text(L"C:\\cfg\\a.ini", "[s]\r\nk=1\r\n");
  std::shared_ptr<IniAccessor> ini = std::make_shared<IniAccessor>(L"C:\\cfg\\a.ini", 3);
  std::atomic<int> calls{0};
  ini->SetChangeCallback([&](ChangeType, std::wstring_view, std::wstring_view, const Value&) {
    ini->StopWriteNotifications();
    ini->StopExternalWatch();
    ++calls;
  });
  ini->Read(L"s", L"k");
  ASSERT_TRUE(ini->watching());
  write_text_locked(L"C:\\cfg\\a.ini", "[s]\r\nk=2\r\n");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (calls.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(ini->watching());
  // Let the watch's tasks finish before the accessor goes.
  std::this_thread::sleep_for(50ms);
  ini.reset();
}

// The owner may let the accessor go on another thread while the watcher callback
// that stopped the watch is still delivering: the accessor waits for that call,
// as it does for any watcher call that is running when it ends.
TEST_F(IniAccessorWatchTest, AnAccessorEndedDuringTheCallbackThatStoppedItsWatchWaitsForIt) {
  write_text(L"C:\\cfg\\a.ini", "[s]\r\nk=1\r\n");
  auto ini = std::make_shared<IniAccessor>(L"C:\\cfg\\a.ini", 3);
  IniAccessor* const raw = ini.get();
  std::atomic<int> calls{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> ended{false};
  raw->SetChangeCallback([&calls, &stopped, &ended, raw](ChangeType, std::wstring_view, std::wstring_view,
                                                         const Value&) {
    if (calls.fetch_add(1) != 0) return;
    raw->StopWriteNotifications();
    raw->StopExternalWatch();
    stopped = true;
    // The owner lets the accessor go meanwhile; this call is still running.
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (!ended.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  });
  raw->Read(L"s", L"k");
  ASSERT_TRUE(raw->watching());
  write_text_locked(L"C:\\cfg\\a.ini", "[s]\r\nk=2\r\nm=3\r\n");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!stopped.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(stopped.load());
  ini.reset();
  ended = true;
  // Both records of the change were delivered before the accessor went.
  EXPECT_EQ(calls.load(), 2);
}

KVN_TEST_CHILD(ini_replacer) {
  for (int i = 1; i <= 1000; ++i) write_text_locked(L"C:\\cfg\\a.ini", "[s]\r\nk=" + std::to_string(i) + "\r\n");
  return 0;
}

// Each replacement of the file wakes the watch; the checks that follow run on
// several threads at once, yet their records must come in the order of the
// changes, so that the last record of the key is the model's value.
TEST_F(IniAccessorWatchTest, RecordsOfRapidOutsideChangesArriveInTheirOrder) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    write_text(L"C:\\cfg\\a.ini", "[s]\r\nk=0\r\n");
    auto ini = make();
    ASSERT_EQ(ini->Read(L"s", L"k")->value.ToWString(), L"0");
    auto replacer = kvn::testing::child_process::start("ini_replacer");
    ASSERT_EQ(replacer.wait_for(120s), 0);
    EXPECT_TRUE(records.wait_until([](const std::vector<record>& got) {
      return std::any_of(got.begin(), got.end(), [](const record& r) { return r.text == L"1000"; });
    }));
    EXPECT_EQ(ini->Read(L"s", L"k")->value.ToWString(), L"1000");
    // The accessor's end waits for the watch's calls that are still running.
    ini.reset();
    const std::vector<record> got = records.take();
    ASSERT_FALSE(got.empty());
    int last = 0;
    for (const record& r : got) {
      ASSERT_EQ(r.type, ChangeType::Modified);
      ASSERT_EQ(r.key, L"k");
      const int value = std::stoi(r.text);
      ASSERT_GT(value, last) << "a record of an older content came after a newer one";
      last = value;
    }
    EXPECT_EQ(last, 1000);
  }
}

KVN_TEST_CHILD(ini_key_writer) {
  const std::string prefix = argv[1];
  IniAccessor ini(L"C:\\cfg\\shared.ini", 3);
  for (int i = 0; i < 500; ++i)
    ini.Write(L"s", to_wide(prefix + std::to_string(i)), StoredValue(Value(std::int32_t{i})));
  return 0;
}

TEST_F(IniAccessorWatchTest, TwoProcessesWritingOneFileLoseNothing) {
  auto first = kvn::testing::child_process::start("ini_key_writer", {"a"});
  auto second = kvn::testing::child_process::start("ini_key_writer", {"b"});
  EXPECT_EQ(first.wait_for(240s), 0);
  EXPECT_EQ(second.wait_for(240s), 0);
  auto ini = make(L"C:\\cfg\\shared.ini");
  const auto names = ini->Enumerate(L"s");
  EXPECT_EQ(names.size(), 1000u);
  for (const char* prefix : {"a", "b"}) {
    for (int i = 0; i < 500; ++i) {
      const auto read = ini->Read(L"s", to_wide(prefix + std::to_string(i)));
      ASSERT_TRUE(read.has_value()) << prefix << i;
      EXPECT_EQ(read->value.ToWString(), std::to_wstring(i));
    }
  }
}

}  // namespace
}  // namespace kvn::settings_accessor
