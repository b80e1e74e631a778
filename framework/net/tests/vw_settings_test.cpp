// The client's settings reads through the process's settings module over INI
// stores of the test's machine.
#include <gtest/gtest.h>

#include "framework/core/exceptions.h"
#include "framework/net/request_identity.h"
#include "framework/net/vw_client.h"
#include "framework/settings/settings_interface.h"
#include "framework/settings_accessor/settings_config.h"
#include "platform/files/files.h"
#include "testing/child_process.h"

namespace kvn::vw {
namespace {

TEST(VwSettingsModule, ServerUrlAndIdentityAreReadThroughTheModule) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  // The results are not checked, since a directory left by an earlier run is no failure.
  CreateDirectoryW(L"C:\\vw_settings", nullptr);
  CreateDirectoryW(L"C:\\vw_settings\\ini", nullptr);
  CreateDirectoryW(L"C:\\vw_settings\\def", nullptr);
  settings::SettingsConfig config;
  config.StorePathIni = L"C:\\vw_settings\\ini";
  config.StorePathDef = L"C:\\vw_settings\\def";
  // The paths are published before the module is loaded, so that it finds this test's stores.
  config.PublishStorePaths();

  settings::SettingsModuleInterface module;
  ASSERT_TRUE(module.Load());
  settings::ISettingsModule* s = module.Get();
  ASSERT_NE(s, nullptr);
  s->SetIntegrationMode(settings::Mode::LocalStores);

  // Client 7 has no default URL, so the lookup fails until the setting is written. That proves the
  // later success comes from the store.
  EXPECT_THROW(GetServerUrl(7), exceptions::error);
  // `WriteProperty` returns 0 for success.
  ASSERT_EQ(s->WriteProperty(L"diziv://settings/Velloway/korvane_velloway_007", L"https://configured.test/base"), 0);
  const net::Url url = GetServerUrl(7);
  EXPECT_EQ(url.Host, "configured.test");
  EXPECT_EQ(url.Path, "/base");

  ASSERT_EQ(s->WriteProperty(L"diziv://settings/Common/AccountUID", L"account-7"), 0);
  ASSERT_EQ(s->WriteProperty(L"rador://config/Common/VersionType", L"Internal"), 0);
  const IdentityInfo info = InitKorvaneIdentity("g");
  EXPECT_EQ(info.accountUid, "account-7");
  // The version type "Internal" becomes application type 2, and the account id is taken over as it
  // was written.
  EXPECT_EQ(info.appType, 2);
}

}  // namespace
}  // namespace kvn::vw
