// The dump payload in process: discovery order, readiness limits at their
// boundaries, deletion and the metadata's time.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "kestrox/dump_payload.h"
#include "kestrox/tests/payload_kinds_fixture.h"
#include "testing/child_process.h"

namespace kvn::kestrox {
namespace {

using namespace kvn::kestrox::testing;
using kvn::crashguard::DumpStoreEntry;

class DumpPayloadTest : public PayloadKindTest {
 protected:
  // A dump written now (later than the test program, so not older than the install).
  std::unique_ptr<DumpPayload> make(const std::wstring& path, std::int32_t kind = 1) {
    if (!exists(path)) write_file(path);
    return std::make_unique<DumpPayload>(kvn::crashguard::MakeDumpEntry(path, kind));
  }
};

TEST_F(DumpPayloadTest, SubTypesAndTheEntryTimeAsTimestamp) {
  const std::pair<std::int32_t, std::int32_t> kinds[] = {{1, 1}, {2, 5}, {3, 2}, {4, 3}, {5, 4}, {9, 0}};
  for (const auto& [kind, sub_type] : kinds) {
    const DumpPayload payload({L"C:\\d\\a.dmp", kind, 1700000000 * tick_second});
    EXPECT_EQ(payload.GetSubType(), sub_type) << kind;
    EXPECT_EQ(payload.GetName(), L"C:\\d\\a.dmp");
    // The metadata carries the dump's time, not 0.
    EXPECT_EQ(payload.GetTimestamp(), 1700000000 * tick_second);
  }
}

TEST_F(DumpPayloadTest, KernelDumpsOnlyForTheirProducts) {
  for (std::int32_t product : {0, 10, 12, 14, 16, 23, 26, 70, 71, 85, 87, 193, 196, 207})
    EXPECT_TRUE(ReportsKernelDumps(product)) << product;
  for (std::int32_t product : {-1, 11, 15, 24, 25, 27, 69, 72, 84, 88, 192, 197, 206, 208})
    EXPECT_FALSE(ReportsKernelDumps(product)) << product;
}

TEST_F(DumpPayloadTest, DumpsComeNewestFirstAndDamagedStatusMarksThemAll) {
  const std::int64_t now = NowTicks();
  const std::pair<const wchar_t*, std::int64_t> files[] = {
      {L"C:\\d\\old.dmp", now - 3 * tick_hour}, {L"C:\\d\\new.dmp", now - tick_hour}, {L"C:\\d\\unp1.mdmp", now - 2 * tick_hour}};
  for (const auto& [path, time] : files) {
    write_file(path);
    set_times(path, time);
  }
  write_file(L"C:\\d\\unp1.tmp");
  Globals::Instance().stateManager.statusFileDamaged = true;
  const auto payloads = CreateDumpPayloads({L"C:\\d", L"kvn"}, L"");
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[0]->path, L"C:\\d\\new.dmp");
  EXPECT_EQ(payloads[1]->path, L"C:\\d\\unp1.mdmp");
  EXPECT_EQ(payloads[2]->path, L"C:\\d\\old.dmp");
  for (const auto& payload : payloads) {
    ASSERT_EQ(payload->contents.size(), 1u);
    EXPECT_TRUE(payload->contents[0].deleteAfterSubmit);
    EXPECT_EQ(payload->contents[0].content->kind, 1);
  }
  EXPECT_TRUE(logged("* Created payload from 'C:\\d\\new.dmp'"));
  EXPECT_TRUE(logged("Dump 'C:\\d\\old.dmp' marked for deletion"));
}

TEST_F(DumpPayloadTest, ReadinessRulesAtTheirBoundaries) {
  const std::wstring path = L"C:\\d\\r.dmp";
  struct Case {
    const char* label;
    std::vector<std::pair<std::int64_t, std::int32_t>> history;  // {age, state}, oldest first
    bool force;
    std::int32_t readiness;
  };
  const Case cases[] = {
      {"no history", {}, false, ReadyToSend},
      {"last try just under 2 hours ago", {{2 * tick_hour - 10 * tick_second, SubmitFailed}}, false,
       ReadinessRetryIntervalNotReached},
      {"last try 2 hours and a tick ago", {{2 * tick_hour + 1, SubmitFailed}}, false, ReadyToSend},
      {"reported", {{3 * tick_hour, Sent}}, false, AlreadyReported},
      {"reported but forced", {{3 * tick_hour, Sent}}, true, ReadyToSend},
      {"three failures", {{5 * tick_hour, Error}, {4 * tick_hour, SubmitFailed}, {3 * tick_hour, UnknownResponse}}, false,
       TooManyFailures},
      {"postponed does not count",
       {{5 * tick_hour, Error}, {4 * tick_hour, Postponed}, {3 * tick_hour, UnknownResponse}}, false, ReadyToSend},
  };
  for (const auto& c : cases) {
    Globals::Instance().stateManager.history.clear();
    for (const auto& [age, state] : c.history) record(Dump, path, age, state);
    auto payload = make(path);
    EXPECT_EQ(payload->GetReadiness(c.force), c.readiness) << c.label;
  }
}

TEST_F(DumpPayloadTest, TooOldAtFourteenDaysAndBeforeTheInstall) {
  KVN_TEST_IN_OWN_PROCESS();  // the process-wide state of the reporter it checks
  write_file(L"C:\\d\\t.dmp");
  const std::int64_t now = NowTicks() / tick_second * tick_second;
  DumpPayload old({L"C:\\d\\t.dmp", 1, now - 14 * tick_day - 1});
  EXPECT_TRUE(old.IsTooOld());
  EXPECT_EQ(old.GetReadiness(false), ReadinessTooOld);
  EXPECT_TRUE(logged("Dump is too old, skipping..."));
  EXPECT_EQ(old.GetReadiness(true), ReadyToSend);
  // Written a second before the program file: older than the installed program.
  const auto program = static_cast<std::int64_t>(kvn::files::get_file_write_time(OwnExecutablePath())) - 116444736000000000;
  DumpPayload before({L"C:\\d\\t.dmp", 1, program / tick_second * tick_second - tick_second});
  EXPECT_TRUE(before.IsTooOld());
  DumpPayload same({L"C:\\d\\t.dmp", 1, program / tick_second * tick_second});
  EXPECT_FALSE(same.IsTooOld());
}

TEST_F(DumpPayloadTest, LargeDumpsAreNotRetriedUnlessPostponed) {
  const std::wstring path = L"C:\\d\\big.dmp";
  write_file(path);
  // Sparse: the size counts, not the blocks.
  std::filesystem::resize_file(host_of(path), (1ull << 30) + 1);
  struct Case {
    std::int32_t last_state;
    std::int32_t readiness;
  };
  for (const Case& c : {Case{SubmitFailed, ReadinessTooLargeToRetry}, Case{Postponed, ReadyToSend}}) {
    Globals::Instance().stateManager.history.clear();
    record(Dump, path, 3 * tick_hour, c.last_state);
    auto payload = make(path);
    EXPECT_EQ(payload->GetReadiness(false), c.readiness) << c.last_state;
  }
  EXPECT_TRUE(logged("Not retrying dump larger than (1073741824) bytes"));
  // Exactly the limit is still retried.
  std::filesystem::resize_file(host_of(path), 1ull << 30);
  auto payload = make(path);
  EXPECT_EQ(payload->GetReadiness(false), ReadyToSend);
}

TEST_F(DumpPayloadTest, OnlyOwnDumpsAreDeletedOnceReported) {
  struct Case {
    std::int32_t kind;
    bool keep;
    bool deleted;
  };
  for (const Case& c : {Case{1, false, true}, Case{2, false, false}, Case{3, false, false}, Case{5, false, false},
                        Case{1, true, false}}) {
    const std::wstring path = L"C:\\d\\k" + std::to_wstring(c.kind) + L".dmp";
    write_file(path);
    write_file(path + L".status");
    Globals::Instance().keep = c.keep;
    Globals::Instance().stateManager.history.clear();
    auto payload = make(path, c.kind);
    payload->AddFile(1, path, true, L"");
    payload->RecordSubmitState(Sent);
    payload->AfterSubmit();
    EXPECT_EQ(!exists(path), c.deleted) << c.kind << " keep " << c.keep;
    EXPECT_EQ(!exists(path + L".status"), c.deleted) << c.kind;
  }
  EXPECT_TRUE(logged("Dump has been deleted"));
  EXPECT_TRUE(logged("Delete disabled by commandline argument"));
}

TEST_F(DumpPayloadTest, TooOldDumpIsGivenUpAndDeletedAfterAnAttempt) {
  write_file(L"C:\\d\\o.dmp");
  DumpPayload payload({L"C:\\d\\o.dmp", 1, NowTicks() - 15 * tick_day});
  payload.RecordSubmitState(UnknownResponse);
  payload.AfterSubmit();
  EXPECT_FALSE(exists(L"C:\\d\\o.dmp"));
}

}  // namespace
}  // namespace kvn::kestrox
