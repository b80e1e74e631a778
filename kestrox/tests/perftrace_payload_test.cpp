// The performance-trace payload in process: stems, discovery and the companions
// collected with a trace.
#include <gtest/gtest.h>

#include <algorithm>

#include "framework/core/text_conversion.h"
#include "kestrox/perftrace_payload.h"
#include "kestrox/tests/payload_kinds_fixture.h"

namespace kvn::kestrox {
namespace {

using namespace kvn::kestrox::testing;

using PerfTracePayloadTest = PayloadKindTest;

TEST(PerfTraceStem, StemsOfTracePaths) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"C:\\t\\boot.etl", L"boot"},
      {L"C:/t/boot.etl", L"boot"},
      {L"C:\\t\\BOOT.ETL", L"BOOT"},  // the extension is compared without case
      {L" \t\"C:\\t\\a b.etl\" tail", L"a b"},
      {L"\"C:\\t\\open.etl", L""},
      {L"C:\\t\\x.etl\\", L"x"},
      {L"C:\\t\\x.txt", L""},
      {L"C:\\t\\.etl", L""},
      {L"", L""},
  };
  for (const auto& [path, stem] : cases) EXPECT_EQ(GetFileStem(path, L".etl"), stem) << kvn::to_narrow(path);
}

std::vector<std::pair<std::wstring, std::int32_t>> collected(PerfTracePayload& payload) {
  payload.CollectContents();
  std::vector<std::pair<std::wstring, std::int32_t>> out;
  for (const auto& info : payload.contents) {
    EXPECT_TRUE(info.deleteAfterSubmit);
    out.emplace_back(info.content->GetPath(), info.content->kind);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(PerfTracePayloadTest, ATraceTakesOnlyItsCompanionsBesideIt) {
  for (const wchar_t* name : {L"boot.etl", L"boot.etl.txt", L"boot.xml", L"bootlog.etl", L"BOOT2.ETL", L".etl",
                              L"sub\\boot.xml", L"sub\\other.etl"})
    write_file(std::wstring(L"C:\\t\\") + name);
  Globals::Instance().paths = {L"C:\\t"};
  auto payloads = CreatePerfTracePayloads();
  std::vector<std::wstring> names;
  for (const auto& payload : payloads) names.push_back(payload->GetName());
  std::sort(names.begin(), names.end());
  // The trace without a stem makes no payload.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"BOOT2", L"boot", L"bootlog", L"other"}));

  const auto boot = std::find_if(payloads.begin(), payloads.end(), [](const auto& p) { return p->GetName() == L"boot"; });
  ASSERT_NE(boot, payloads.end());
  EXPECT_EQ((*boot)->GetType(), PerfTrace);
  EXPECT_EQ((*boot)->GetSubType(), 200);
  EXPECT_TRUE((*boot)->contents.empty());
  // The sub-folder's boot.xml belongs to another trace's folder.
  EXPECT_EQ(collected(**boot), (std::vector<std::pair<std::wstring, std::int32_t>>{
                                   {L"C:\\t\\boot.etl", 5}, {L"C:\\t\\boot.etl.txt", 6}, {L"C:\\t\\boot.xml", 6}}));
  const auto upper = std::find_if(payloads.begin(), payloads.end(), [](const auto& p) { return p->GetName() == L"BOOT2"; });
  ASSERT_NE(upper, payloads.end());
  EXPECT_EQ(collected(**upper), (std::vector<std::pair<std::wstring, std::int32_t>>{{L"C:\\t\\BOOT2.ETL", 5}}));
}

TEST_F(PerfTracePayloadTest, TheReportersOwnFilesAreNeverCollected) {
  // A trace named like the reporter in its log folder.
  const std::wstring folder = Globals::Instance().logPath;
  for (const wchar_t* name : {L"Kestrox.etl", L"Kestrox.log", L"Kestrox.log.old", L"Kestrox.status", L"Kestrox.xml"})
    write_file(folder + L"\\" + name);
  Globals::Instance().paths = {folder};
  auto payloads = CreatePerfTracePayloads();
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(collected(*payloads[0]), (std::vector<std::pair<std::wstring, std::int32_t>>{
                                         {folder + L"\\Kestrox.etl", 5}, {folder + L"\\Kestrox.xml", 6}}));
}

TEST_F(PerfTracePayloadTest, ReadinessWaitsThirtyMinutesAndGivesUpAfterTen) {
  PerfTracePayload payload(L"C:\\t\\boot.etl", L"boot", NowTicks());
  record(PerfTrace, L"boot", 30 * tick_minute - 10 * tick_second, SubmitFailed);
  EXPECT_EQ(payload.GetReadiness(false), ReadinessRetryIntervalNotReached);
  Globals::Instance().stateManager.history.clear();
  for (int i = 0; i < 9; ++i) record(PerfTrace, L"boot", tick_hour, Error);
  EXPECT_EQ(payload.GetReadiness(false), ReadyToSend);
  record(PerfTrace, L"boot", tick_hour, Error);
  EXPECT_EQ(payload.GetReadiness(false), TooManyFailures);
}

}  // namespace
}  // namespace kvn::kestrox
