// The request identity: its sources and its mapping into the Identity message.
#include "framework/net/request_identity.h"

#include <gtest/gtest.h>

#include "framework/gpb/gpb.h"
#include "framework/net/tests/vw_test_support.h"
#include "framework/system/hardware_id.h"
#include "testing/child_process.h"

namespace kvn::vw {
namespace {

using vw_tests::fake_settings;

// Both texts must equal the paths that InitKorvaneIdentity reads, because the prepared values and
// failures are keyed by them.
const std::wstring account_path = L"diziv://settings/Common/AccountUID";
const std::wstring version_type_path = L"rador://config/Common/VersionType";

// The framework builds a new fixture for each test, so values and failures put into `settings` by
// one test are not carried over in that member.
class RequestIdentity : public ::testing::Test {
 protected:
  vw_tests::empty_hardware_facts facts;
  fake_settings settings;
};

TEST_F(RequestIdentity, GuidFromTheCallerElseFromTheInstallation) {
  vw_tests::install_product("install-guid", 5);
  vw_tests::set_running_version(0x0A010010);

  const IdentityInfo given = InitKorvaneIdentity("payload-guid");
  EXPECT_EQ(given.guid, "payload-guid");
  EXPECT_EQ(given.edition, 5);
  EXPECT_EQ(given.runningVersion, 0x0A010010);

  // Only the guid argument differs from the call above, so the installation's GUID is used just
  // when the caller gives none.
  const IdentityInfo taken = InitKorvaneIdentity("");
  EXPECT_EQ(taken.guid, "install-guid");
}

// Needs a process in which no product was installed and no running version was set by another
// test, hence the process of its own.
TEST_F(RequestIdentity, NothingAvailableLeavesOnlyTheHardwareIdAndTheUnreadVersion) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  settings.available = false;
  // A value is present but must not appear in the result: when the settings cannot be loaded, no
  // path is read.
  settings.values[account_path] = L"never-read";
  const IdentityInfo info = InitKorvaneIdentity("");
  EXPECT_EQ(info.guid, "");
  EXPECT_EQ(info.accountUid, "");
  EXPECT_EQ(info.edition, 0);
  EXPECT_EQ(info.appType, 0);
  EXPECT_EQ(info.runningVersion, -1);
  // No serial number on this machine: the identifier is the 32 bytes as computed.
  std::vector<std::uint8_t> expected(32);
  // The expected bytes come from the same function, so this checks that they are passed on
  // unchanged, not how they are computed.
  systools::GetHardwareId(nullptr, expected.data());
  EXPECT_EQ(info.hardwareId, expected);

  Identity message;
  FillIdentity(info, message);
  EXPECT_FALSE(message.has_guid());
  EXPECT_FALSE(message.has_account_uid());
  EXPECT_FALSE(message.has_edition());
  EXPECT_EQ(message.hardware_id(), std::string(expected.begin(), expected.end()));
  // The unread version, -1, is sent as four FF bytes rather than left out.
  EXPECT_EQ(message.running_version(), std::string(4, '\xFF'));
  // Each field costs one tag byte and one length byte: 2 + 32 for the hardware id and 2 + 4 for
  // the version, 40 in all. One more field in the message would break the sum.
  EXPECT_EQ(message.ByteSizeLong(), 2u + 32u + 2u + 4u);
}

TEST_F(RequestIdentity, KindOfBuildAndAccountFromTheSettings) {
  struct build_case {
    const wchar_t* version_type;
    std::int32_t app_type;
  };
  // The differently cased spellings show that the match is exact; an empty text is a successful
  // read and also gives 0.
  for (const build_case& c : {build_case{L"Beta", 1}, build_case{L"beta", 0}, build_case{L"Internal", 2},
                              build_case{L"INTERNAL", 0}, build_case{L"Release", 0}, build_case{L"", 0}}) {
    settings.values[version_type_path] = c.version_type;
    settings.values[account_path] = L"acc\u00e9";
    const IdentityInfo info = InitKorvaneIdentity("g");
    EXPECT_EQ(info.appType, c.app_type) << ::testing::PrintToString(std::wstring(c.version_type));
    // The character U+00E9 becomes the two bytes C3 A9 in UTF-8.
    EXPECT_EQ(info.accountUid, "acc\xC3\xA9");
  }
}

// Here the settings load but each read returns an error code. A code other than 0 is enough to
// keep the field's initial value, and the first failure does not prevent the second read.
TEST_F(RequestIdentity, FailedSettingReadsLeaveTheirFields) {
  settings.failures[account_path] = 1168;
  settings.failures[version_type_path] = 5;
  const IdentityInfo info = InitKorvaneIdentity("g");
  EXPECT_EQ(info.accountUid, "");
  EXPECT_EQ(info.appType, 0);
}

// Fills IdentityInfo by hand, so it needs neither the fixture nor a source of identity data.
TEST(RequestIdentityMessage, NumbersAreSentLeastSignificantFirstAndOnlyWhenNotZero) {
  struct number_case {
    std::int32_t edition;
    std::int32_t running;
    bool edition_sent;
    std::string edition_bytes;
    bool running_sent;
    std::string running_bytes;
  };
  // The strings with zero bytes are given an explicit length of 4, since a plain literal would end
  // at the first zero. In the second row 0x0A010010 becomes 10 00 01 0A.
  const number_case cases[] = {
      {0, 0, false, "", false, ""},
      {5, 0x0A010010, true, std::string("\x05\0\0\0", 4), true, std::string("\x10\x00\x01\x0A", 4)},
      {-1, -1, true, std::string(4, '\xFF'), true, std::string(4, '\xFF')},
  };
  for (const auto& c : cases) {
    IdentityInfo info;
    info.edition = c.edition;
    info.runningVersion = c.running;
    Identity message;
    FillIdentity(info, message);
    EXPECT_EQ(message.has_edition(), c.edition_sent) << c.edition;
    // An unset field reads as an empty string, so the same comparison also serves the row of
    // zeros.
    EXPECT_EQ(message.edition(), c.edition_bytes) << c.edition;
    EXPECT_EQ(message.has_running_version(), c.running_sent) << c.running;
    EXPECT_EQ(message.running_version(), c.running_bytes) << c.running;
    // hardwareId was left empty, and an empty one must not set the field.
    EXPECT_FALSE(message.has_hardware_id());
  }
}

}  // namespace
}  // namespace kvn::vw
