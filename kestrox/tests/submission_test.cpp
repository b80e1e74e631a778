// The common submission against the stand-in backend: every decision is recorded.
#include <gtest/gtest.h>

#include "framework/core/text_conversion.h"
#include "framework/net/tests/vw_test_support.h"
#include "kestrox/globals.h"
#include "kestrox/payload.h"
#include "testing/submit_backend.h"

namespace kvn::kestrox {
namespace {

// Submit sends three fixed bytes through SubmitWithMetadata and reduces the optional result to a
// bool, so the test reads the outcome from lastSubmitState. CollectContents only raises its flag
// and adds nothing, which is why even a wanted submission is expected to end as Empty.
class EmptyPayload : public Payload {
 public:
  EmptyPayload() : Payload(1) {}
  std::int32_t GetType() const override { return Logs; }
  std::int32_t GetSubType() const override { return 100; }
  std::int64_t GetTimestamp() const override { return 0; }
  std::wstring GetName() const override { return L"Submission"; }
  std::int32_t GetMaxFailures() const override { return 3; }
  bool Submit() override { return SubmitWithMetadata("", {1, 2, 3}).has_value(); }
  std::int32_t GetReadiness(bool) override { return ReadyToSend; }
  void CollectContents() override { contentsCollected = true; }
};

TEST(Submission, TheBackendsDecisionIsRecorded) {
  kvn::testing::submit_backend backend;
  vw_tests::empty_hardware_facts facts;
  vw_tests::fake_settings settings;
  settings.values[L"diziv://settings/Velloway/korvane_velloway_001"] = kvn::to_wide(backend.base_url());
  struct Case {
    const char* mode;
    std::int32_t state;
  };
  for (const Case& c : {Case{"not-wanted", NotWanted}, Case{"postpone", Postponed}, Case{"garbage", UnknownResponse},
                        Case{"status:500", SubmitFailed}, Case{"wanted", Empty}}) {
    ASSERT_TRUE(backend.set("metadata", c.mode));
    EmptyPayload payload;
    EXPECT_FALSE(payload.Submit()) << c.mode;
    EXPECT_EQ(payload.lastSubmitState, c.state) << c.mode;
    // Contents may be collected only after the backend has asked for them, so a raised flag is
    // accepted in the "wanted" case alone, the one that ends as Empty.
    EXPECT_FALSE(payload.contentsCollected && c.state != Empty) << c.mode;
  }
  // The backend outlives the loop, so its records add up: one for each of the five cases, the
  // failed ones included.
  EXPECT_EQ(backend.records().size(), 5u);
  // The state manager belongs to Globals and outlives this test, so its flag is cleared here.
  Globals::Instance().stateManager.modified = false;
}

}  // namespace
}  // namespace kvn::kestrox
