// The payload model with a stand-in payload: history rules, readiness, recording,
// the driver's mapping and the deletion after submission.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
// g++ 12 (optimising) warns of a moved std::function read before it is set within
// the regex compiler's own code, a false alarm that its inlining makes this file's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "kestrox/globals.h"
#include "platform/files/paths.h"
#include "kestrox/package_loop.h"
#include "kestrox/payload.h"

namespace kvn::kestrox {
namespace {

// A generated text (not a file) with a bare name.
class GeneratedText : public PayloadContent {
 public:
  explicit GeneratedText(std::wstring name) : name_(std::move(name)) {}
  std::wstring GetPath() const override { return name_; }
  std::int64_t GetSize() const override { return 10; }

 private:
  std::wstring name_;
};

class StandInPayload : public Payload {
 public:
  StandInPayload() : Payload(1) {}
  std::int32_t GetType() const override { return Logs; }
  std::int32_t GetSubType() const override { return 100; }
  std::int64_t GetTimestamp() const override { return 0; }
  std::wstring GetName() const override { return L"StandIn"; }
  std::int32_t GetMaxFailures() const override { return 3; }
  bool Submit() override {
    RecordSubmitState(submit_state);
    return submit_state == Sent;
  }
  std::int32_t GetReadiness(bool force) override {
    if (readiness) return *readiness;
    return CheckReadiness(force, Globals::Instance().stateManager.GetHistory(GetType(), GetName()), 30);
  }
  void CollectContents() override { contentsCollected = true; }
  std::wstring GetDeleteMasksSetting() override { return masks; }

  std::optional<std::int32_t> readiness;
  std::int32_t submit_state = Sent;
  std::wstring masks;
};

class PayloadModel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& manager = Globals::Instance().stateManager;
    manager.history.clear();
    manager.dailyCount = 0;
    // Deleting after a send is what these tests look at; a test run before may have
    // left --keep on.
    Globals::Instance().keep = false;
  }
  void TearDown() override { Globals::Instance().stateManager.modified = false; }
};

TEST_F(PayloadModel, HistoryRules) {
  StandInPayload payload;
  struct Case {
    std::vector<std::int32_t> states;  // oldest first
    std::int32_t expected;
  };
  const Case cases[] = {
      {{}, 0},
      {{Sent}, 1},
      {{Empty}, 1},
      {{Sent, SubmitFailed, SubmitFailed, SubmitFailed}, 2},  // gives up before reaching Sent
      {{Sent, SubmitFailed, SubmitFailed}, 0},
      {{UnknownResponse, UnknownResponse, Postponed}, 0},  // Postponed adds nothing
      {{Error, Postponed, SubmitFailed, UnknownResponse}, 2},
      {{SubmitFailed, 9, SubmitFailed}, 0},
  };
  for (const auto& c : cases) {
    std::vector<SubmitHistoryEntry> history;
    for (const auto state : c.states) history.push_back({1000, state});
    EXPECT_EQ(payload.EvaluateHistory(&history), c.expected) << ::testing::PrintToString(c.states);
  }
}

TEST_F(PayloadModel, RetryIntervalBoundaryIsInclusive) {
  StandInPayload payload;
  const std::int64_t interval = 30 * 600000000LL;
  // A little slack for the clock moving between the two reads of now.
  std::vector<SubmitHistoryEntry> recent{{NowTicks() - interval + 10000000, SubmitFailed}};
  EXPECT_EQ(payload.CheckReadiness(false, recent, 30), ReadinessRetryIntervalNotReached);
  std::vector<SubmitHistoryEntry> old{{NowTicks() - interval - 1, SubmitFailed}};
  EXPECT_EQ(payload.CheckReadiness(false, old, 30), ReadyToSend);
  std::vector<SubmitHistoryEntry> reported{{NowTicks(), Sent}};
  EXPECT_EQ(payload.CheckReadiness(false, reported, 30), AlreadyReported);
  EXPECT_EQ(payload.CheckReadiness(true, reported, 30), ReadyToSend);
}

TEST_F(PayloadModel, RecordingCountsNewKeysOnce) {
  StandInPayload payload;
  payload.RecordSubmitState(SubmitFailed);
  payload.RecordSubmitState(Postponed);
  auto& manager = Globals::Instance().stateManager;
  EXPECT_EQ(manager.dailyCount, 1);
  EXPECT_TRUE(manager.modified);
  EXPECT_EQ(manager.GetHistory(Logs, L"StandIn").size(), 2u);
  EXPECT_EQ(payload.lastSubmitState, Postponed);
}

TEST_F(PayloadModel, DriverMapsReadinessAndSubmitOutcome) {
  struct Case {
    std::optional<std::int32_t> readiness;
    std::int32_t submit_state;
    std::int32_t result;
  };
  const Case cases[] = {
      {ReadyToSend, Sent, Submitted},        {ReadyToSend, Postponed, DeclinedByServer},
      {ReadyToSend, NotWanted, DeclinedByServer}, {ReadyToSend, SubmitFailed, Failed},
      {AlreadyReported, Sent, Skipped},      {ReadinessRetryIntervalNotReached, Sent, RetryIntervalNotReached},
      {TooManyFailures, Sent, Failed},       {ReadinessTooOld, Sent, TooOld},
      {ReadinessTooLargeToRetry, Sent, TooLargeToRetry},
  };
  for (const auto& c : cases) {
    SetUp();
    StandInPayload payload;
    payload.readiness = c.readiness;
    payload.submit_state = c.submit_state;
    EXPECT_EQ(SubmitPayload(payload, false), c.result) << *c.readiness << " " << c.submit_state;
  }
}

TEST_F(PayloadModel, UnknownReadinessRecordsAnError) {
  StandInPayload payload;
  payload.readiness = 9;
  EXPECT_EQ(SubmitPayload(payload, false), Failed);
  const auto history = Globals::Instance().stateManager.GetHistory(Logs, L"StandIn");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].state, Error);
}

TEST_F(PayloadModel, DeletionMasksApplyToFilesOnly) {
  const std::string host = std::string(std::getenv("KVN_MACHINE")) + "/drive_c/ProgramData/pm";
  std::filesystem::create_directories(host);
  std::ofstream(host + "/kept.txt") << "x";
  std::ofstream(host + "/gone.txt") << "x";
  StandInPayload payload;
  payload.contents.push_back({std::make_shared<GeneratedText>(L"DriverList.txt"), L"", false});
  payload.AddFile(2, L"C:\\ProgramData\\pm\\kept.txt", false, L"");
  payload.AddFile(2, L"C:\\ProgramData\\pm\\gone.txt", true, L"");
  payload.AddFile(2, L"C:\\ProgramData\\pm\\missing.txt", true, L"");
  ASSERT_EQ(payload.contents.size(), 3u);
  payload.RecordSubmitState(Sent);
  // Without a masks setting only the marked file goes.
  payload.AfterSubmit();
  EXPECT_TRUE(std::filesystem::exists(host + "/kept.txt"));
  EXPECT_FALSE(std::filesystem::exists(host + "/gone.txt"));

  // A mask naming the generated text must not delete the same-named file of the
  // current folder; it still deletes matching files of the payload.
  std::ofstream(host + "/DriverList.txt") << "x";
  ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\ProgramData\\pm"));
  payload.masks = L"DriverList.txt;kept.*";
  payload.AfterSubmit();
  EXPECT_TRUE(std::filesystem::exists(host + "/DriverList.txt"));
  EXPECT_FALSE(std::filesystem::exists(host + "/kept.txt"));
}

TEST_F(PayloadModel, MaskListRules) {
  EXPECT_EQ(ParseMaskList(L"*.log;;*.log"), std::vector<std::wstring>{L"*.log"});
  EXPECT_EQ(ParseMaskList(L";a*;b;a*;"), (std::vector<std::wstring>{L"a*", L"b"}));
  EXPECT_THROW(ParseMaskList(L"*.log;*a*"), kvn::exceptions::error);
  struct Case {
    const wchar_t* mask;
    const wchar_t* path;
    bool matches;
  };
  const Case cases[] = {
      {L"*.log", L"C:\\logs\\product.log", true},
      {L"*.log", L"C:\\logs\\Product.LOG", false},  // case-sensitive
      {L"*.LOG", L"product.log", false},
      {L"setup", L"C:\\setup\\setup.ini", true},  // no '*': prefix only
      {L"setup", L"setup.ini.bak", true},
      {L"setup", L"C:\\setup\\a.ini", false},  // the folder is not the name
      {L"a*a", L"a", true},  // prefix and suffix may overlap
      {L"license.*", L"a/license.txt", true},
      {L"*.log", L"a.log.old", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchesMaskList(ParseMaskList(c.mask), c.path), c.matches) << kvn::to_narrow(c.mask) << " "
                                                                          << kvn::to_narrow(c.path);
}

TEST_F(PayloadModel, AddFilesTakesEveryRecordAsAFileContent) {
  const std::string host = std::string(std::getenv("KVN_MACHINE")) + "/drive_c/ProgramData/af";
  std::filesystem::create_directories(host);
  std::ofstream(host + "/a.log") << "a";
  std::ofstream(host + "/b.log") << "bb";
  StandInPayload payload;
  std::vector<kvn::files::FileEntry> records(2);
  records[0].path = L"C:\\ProgramData\\af\\a.log";
  records[1].path = L"C:\\ProgramData\\af\\b.log";
  payload.AddFiles(records, L"Folder");
  ASSERT_EQ(payload.contents.size(), 2u);
  EXPECT_EQ(payload.contents[1].content->GetPath(), L"C:\\ProgramData\\af\\b.log");
  EXPECT_EQ(payload.contents[1].content->GetSize(), 2);
  EXPECT_EQ(payload.contents[1].content->kind, 2);
  EXPECT_EQ(payload.contents[1].folder, L"Folder");
  EXPECT_FALSE(payload.contents[1].deleteAfterSubmit);
  EXPECT_TRUE(payload.contents[1].content->IsFile());
}

TEST_F(PayloadModel, CommonMetadataFields) {
  const std::string host = std::string(std::getenv("KVN_MACHINE")) + "/drive_c/ProgramData/md/log";
  std::filesystem::create_directories(host);
  std::ofstream(host + "/a.log") << "12345";
  auto& globals = Globals::Instance();
  globals.guid = L"0000-1111-A";
  globals.hardwareId.assign(32, 7);
  globals.product = 12;
  globals.version = "24.1.1.0";
  globals.fraction = 4;
  globals.force = true;
  StandInPayload payload;
  payload.AddFile(2, L"C:\\ProgramData\\md\\log\\a.log", false, L"");
  for (const wchar_t* name : {L"DriverList.txt", L"D:\\x.txt", L"a/b/c.txt"})
    payload.contents.push_back({std::make_shared<GeneratedText>(name), L"Brand", false});
  MetadataBuilder builder;
  payload.FillCommonMetadata(builder, 102, 17000000009999999, payload.contents);
  const auto& m = builder.metadata;
  EXPECT_EQ(m.guid(), "0000-1111-A");
  EXPECT_EQ(m.hardware_id(), std::string(32, '\7'));
  EXPECT_EQ(m.payload_size(), 5 + 3 * 10);
  ASSERT_EQ(m.file_names_size(), 4);
  // The folder of a content is not part of its name.
  EXPECT_EQ(m.file_names(0), "log\\a.log");
  EXPECT_EQ(m.file_names(1), "DriverList.txt");
  EXPECT_EQ(m.file_names(2), "D:\\x.txt");
  EXPECT_EQ(m.file_names(3), "c.txt");
  EXPECT_EQ(m.product(), 12);
  EXPECT_FALSE(m.has_build_job_url());  // no settings module given
  EXPECT_FALSE(m.has_build_job_name());
  EXPECT_EQ(m.version(), "24.1.1.0");
  EXPECT_TRUE(std::regex_match(m.os_version(), std::regex(R"(\d+\.\d+\.\d+ \d+)"))) << m.os_version();
  EXPECT_EQ(m.type(), 102);
  EXPECT_EQ(m.timestamp(), 1700000000);
  EXPECT_EQ(m.reporting_fraction(), 4);
  EXPECT_TRUE(m.forced());
  globals.force = false;
  globals.fraction = -1;
}

}  // namespace
}  // namespace kvn::kestrox
