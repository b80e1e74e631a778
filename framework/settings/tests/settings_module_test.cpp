// The settings module object: its role at construction, the integration mode
// and the marshaling switch, the interface guard, buffer reads, defaults,
// provider INI operations, deletion by store id and the acquisition.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/core/fatal.h"
#include "framework/settings/tests/module_test_support.h"

namespace kvn::settings {
namespace {

using kvn::settings::testing::ModuleTest;
using kvn::settings_lite::Value;

using SettingsModuleObject = ModuleTest;

// Looks at the module just as the fixture made it, so nothing here may set a mode first.
TEST_F(SettingsModuleObject, OutsideTheServiceItIsAClientWithMarshalingOn) {
  EXPECT_EQ(module->GetIntegrationMode(), Mode(10));
  EXPECT_TRUE(module->IsRpcMarshaling());
  EXPECT_TRUE(module->remoteStoreHolder.IsEnabled());
  EXPECT_FALSE(module->IsStoreAccessLogging());
  // The cache pointer is read under its lock, here and in the tests below.
  const kvn::threading::srw_shared_lock hold(module->dispatcher.CacheLock());
  EXPECT_EQ(module->dispatcher.Cache(), nullptr);
  EXPECT_FALSE(module->dispatcher.HandlersRegistered());
  // The default store is the definition store "config".
  ASSERT_TRUE(module->storePaths.GetDefaultStorePath().has_value());
  EXPECT_EQ(module->storePaths.GetDefaultStorePath()->Text(), L"rador://config");
}

// The holder is enabled only while the switch is on and mode & 0xB equals 0xA. For 13 that gives
// 9, so turning the switch on is refused; for 10 it gives 10.
TEST_F(SettingsModuleObject, MarshalingNeedsClientIntegration) {
  module->SetIntegrationMode(Mode(13));
  try {
    module->SetRpcMarshaling(true);
    FAIL() << "no error";
  } catch (const kvn::exceptions::fatal& e) {
    EXPECT_EQ(e.code(), 50);
    EXPECT_STREQ(e.what(), "Cannot enable RPC marshaling into service when Korvane client integration is not set");
  }
  // The switch keeps its value (on since construction); the holder follows the mode.
  EXPECT_TRUE(module->IsRpcMarshaling());
  EXPECT_FALSE(module->remoteStoreHolder.IsEnabled());
  // Turning the switch off is allowed in every mode tried, client or not. The loop leaves it off,
  // which the next step relies on.
  for (int mode : {13, 10, 3, 0}) {
    module->SetIntegrationMode(Mode(mode));
    EXPECT_NO_THROW(module->SetRpcMarshaling(false)) << mode;
  }

  module->SetIntegrationMode(Mode(10));
  // The mode fits again, but the switch is still off, and both are needed.
  EXPECT_FALSE(module->remoteStoreHolder.IsEnabled());
  module->SetRpcMarshaling(true);
  EXPECT_TRUE(module->remoteStoreHolder.IsEnabled());
  // 11 & 0xB is not 0xA.
  module->SetIntegrationMode(Mode(11));
  EXPECT_FALSE(module->remoteStoreHolder.IsEnabled());
}

// Of the modes tried, the request handlers are registered for 13 and 5, which have bits 1 and 4
// both set. The cache also exists for 3, but for neither 9 nor 10.
TEST_F(SettingsModuleObject, TheModeDecidesAboutCacheAndRequestHandlers) {
  struct Case {
    int mode;
    bool cache;
    bool handlers;
  };
  // All cases run on one module, so the changes between modes are tested too. 13 comes back at the
  // end to show that the cache and handlers return after 9 had removed them.
  for (const Case& c : {Case{13, true, true}, Case{10, false, false}, Case{3, true, false}, Case{5, true, true},
                        Case{9, false, false}, Case{13, true, true}}) {
    module->SetIntegrationMode(Mode(c.mode));
    {
      // The inner block lets the lock go before the next round changes the mode.
      const kvn::threading::srw_shared_lock hold(module->dispatcher.CacheLock());
      EXPECT_EQ(module->dispatcher.Cache() != nullptr, c.cache) << c.mode;
    }
    EXPECT_EQ(module->dispatcher.HandlersRegistered(), c.handlers) << c.mode;
  }
}

// The size counts the terminator: with 4, "abcdef" is cut to "abc" and gives 122, while "abc" fits
// exactly and gives 0.
TEST_F(SettingsModuleObject, BufferReadsCopyWhatFitsAndReport122) {
  Store(L"mem://m/S/Long", Value(L"abcdef"));
  Store(L"mem://m/S/Short", Value(L"abc"));
  wchar_t buffer[8];
  // Seven letters and the terminator fill all eight places, so any write to the buffer shows.
  std::wmemcpy(buffer, L"unused!", 8);
  EXPECT_EQ(module->GetPropertyOrDefault(L"mem://m/S/Long", buffer, 4), 122);
  EXPECT_STREQ(buffer, L"abc");
  EXPECT_EQ(module->GetPropertyOrDefault(L"mem://m/S/Short", buffer, 4), 0);
  EXPECT_STREQ(buffer, L"abc");
  std::wmemcpy(buffer, L"unused!", 8);
  // This form has no default to copy, so a missing property gives 3 and leaves the buffer as it
  // was.
  EXPECT_EQ(module->GetPropertyOrDefault(L"mem://m/S/Missing", buffer, 4), 3);
  EXPECT_STREQ(buffer, L"unused!");
  EXPECT_EQ(module->GetPropertyOrDefault(L"mem://m/S/Short", buffer, 0), 87);
  EXPECT_EQ(module->GetPropertyOrDefault(L"mem://m/S/Short", static_cast<wchar_t*>(nullptr), 4), 87);

  // By location: the default is copied when nothing is stored.
  const std::wstring ini = root + L"ini\\located.ini";
  std::wmemcpy(buffer, L"unused!", 8);
  EXPECT_EQ(module->GetPropertyOrDefault(ini.c_str(), L"S", L"K", L"xy", buffer, 8), 3);
  EXPECT_STREQ(buffer, L"xy");
  // Nothing is stored here either, but the cut default is what gets reported: 122 takes the place
  // of 3.
  EXPECT_EQ(module->GetPropertyOrDefault(ini.c_str(), L"S", L"K", L"too long", buffer, 4), 122);
  EXPECT_STREQ(buffer, L"too");
  std::wstring text;
  EXPECT_EQ(module->GetPropertyOrDefault(ini.c_str(), L"S", L"K", L"dflt", &text), 3);
  EXPECT_EQ(text, L"dflt");
}

// A variable selects the form that fills it and returns a code, a temporary the form that returns
// the value. The first turns a null path into -1; the second has no code to return, so the
// exception reaches the caller.
TEST_F(SettingsModuleObject, PathConversionFailsInsideTheGuardOrReachesTheCaller) {
  std::int32_t value = 5;
  EXPECT_EQ(module->GetPropertyOrDefault(static_cast<const wchar_t*>(nullptr), value), -1);
  EXPECT_EQ(value, 5);
  try {
    module->GetPropertyOrDefault(static_cast<const wchar_t*>(nullptr), std::int32_t{4});
    FAIL() << "no error";
  } catch (const kvn::exceptions::property_error& e) {
    EXPECT_EQ(e.code(), -1);
    EXPECT_STREQ(e.what(), "nullptr may not be converted to PropertyPath");
  }
  // Value-returning reads give the default when nothing is found.
  EXPECT_EQ(module->GetPropertyOrDefault(L"mem://m/S/Missing", std::int32_t{4}), 4);
  EXPECT_EQ(module->GetPropertyOrDefault(L"mem://m/S/Missing", L"text"), L"text");
  // Starts as true, so that the stored 0 visibly turns it to false. The 0 returned below is the
  // code, not the value.
  bool flag = true;
  Store(L"mem://m/S/Zero", Value(std::int32_t{0}));
  EXPECT_EQ(module->GetPropertyOrDefault(L"mem://m/S/Zero", flag), 0);
  EXPECT_FALSE(flag);
}

TEST_F(SettingsModuleObject, DefaultsAreSetAsTextAndRemovedOnce) {
  EXPECT_EQ(module->SetDefault(L"mem://m/S/Num", std::int32_t{-5}), 0u);
  // 183 reports that a default was already there, not that the call was refused: the new text
  // replaces the old, as the read below shows.
  EXPECT_EQ(module->SetDefault(L"mem://m/S/Num", std::int32_t{-6}), 183u);
  std::wstring text;
  ASSERT_TRUE(module->defaults.GetDefault(PropertyPath(L"mem://m/S/Num"), text));
  EXPECT_EQ(text, L"-6");
  // Too large for 32 bits, so a narrowed conversion would change the text.
  EXPECT_EQ(module->SetDefault(L"mem://m/S/Big", std::int64_t{-1234567890123}), 0u);
  ASSERT_TRUE(module->defaults.GetDefault(PropertyPath(L"mem://m/S/Big"), text));
  EXPECT_EQ(text, L"-1234567890123");

  EXPECT_EQ(module->RemoveDefault(L"mem://m/S/Num"), 0u);
  // The second removal finds nothing and answers 1168, the same as for a path that never had a
  // default.
  EXPECT_EQ(module->RemoveDefault(L"mem://m/S/Num"), 1168u);
  EXPECT_EQ(module->RemoveDefault(L"mem://m/S/Never"), 1168u);
}

TEST_F(SettingsModuleObject, BuiltInDefaultsAreReadInAnyLetterCase) {
  // The fallback passed in is 0, so 4096 must come from the built-in defaults.
  EXPECT_EQ(module->GetPropertyOrDefault(L"diziv://settings/Common/LogMaxSize", std::int32_t{0}), 4096);
  EXPECT_EQ(module->GetPropertyOrDefault(L"diziv://SETTINGS/common/logmaxsize", std::int32_t{0}), 4096);
}

TEST_F(SettingsModuleObject, APropertyOnlyTheDefaultsHoldCountsAsMissing) {
  // The test above reads 4096 from this same path, yet it counts as missing because no store holds
  // it.
  EXPECT_TRUE(module->IsPropertyMissing(L"diziv://settings/Common/LogMaxSize"));
  // A null path answers false, so false alone doesn't prove that the property exists.
  EXPECT_FALSE(module->IsPropertyMissing(nullptr));
  module->SetIntegrationMode(Mode(13));
  Store(L"diziv://settings/Common/LogMaxSize", Value(L"10"));
  EXPECT_FALSE(module->IsPropertyMissing(L"diziv://settings/Common/LogMaxSize"));
}

TEST_F(SettingsModuleObject, ProviderOperationsNeedProductIntegrationAndTheirArguments) {
  wchar_t buffer[16] = L"x";
  module->SetIntegrationMode(Mode(3));
  // Mode 3 lacks product integration, so reading and writing both answer 10.
  EXPECT_EQ(module->GetProviderIniString(L"prov", L"diziv://***ProviderINI***/S/K", buffer, 16), 10);
  EXPECT_EQ(module->SetProviderIniInt32(L"prov", L"diziv://***ProviderINI***/S/K", 1), 10);
  // The arguments are checked first.
  EXPECT_EQ(module->GetProviderIniString(nullptr, L"diziv://prov/S/K", buffer, 16), 87);
  // Mode 3 is still set, so getting 87 and not 10 is what proves the order of the checks.
  EXPECT_EQ(module->GetProviderIniString(L"prov", L"diziv://prov/S/K", buffer, 0), 87);
  EXPECT_EQ(module->GetProviderIniInt32(L"prov", L"diziv://prov/S/K", nullptr), 87);

  module->SetIntegrationMode(Mode(13));
  // Without a default the provider property is not read.
  EXPECT_EQ(module->GetProviderIniString(L"prov", L"diziv://***ProviderINI***/S/K", buffer, 16), 3);
  // The buffer held "x" before: this read empties it even though it returns 3, unlike the plain
  // buffer read of a missing property.
  EXPECT_STREQ(buffer, L"");
  // Defaults are kept as text. The same "42" is converted for the number read below and copied as
  // it is for the string read.
  module->SetDefault(PropertyPath(L"diziv://***ProviderINI***/S/K"), std::wstring(L"42"));
  std::int32_t value = 0;
  // The provider's store has nothing: the default stands, with 0.
  EXPECT_EQ(module->GetProviderIniInt32(L"prov", L"diziv://***ProviderINI***/S/K", &value), 0);
  EXPECT_EQ(value, 42);
  EXPECT_EQ(module->GetProviderIniString(L"prov", L"diziv://***ProviderINI***/S/K", buffer, 16), 0);
  EXPECT_STREQ(buffer, L"42");
  // A path of another store.
  module->SetDefault(PropertyPath(L"diziv://elsewhere/S/K"), std::wstring(L"1"));
  EXPECT_EQ(module->GetProviderIniInt32(L"prov", L"diziv://elsewhere/S/K", &value), 87);
  EXPECT_EQ(module->SetProviderIniInt32(L"prov", L"diziv://elsewhere/S/K", 1), 87);
}

// A null last argument is accepted and the id still decides the answer; a null in the place before
// it is refused with 87.
TEST_F(SettingsModuleObject, DeletingByAnUnknownStoreIdAnswers1168) {
  EXPECT_EQ(module->DeleteProperty(7, L"S", L"K"), 1168);
  EXPECT_EQ(module->DeleteProperty(5, L"S", nullptr), 1168);
  EXPECT_EQ(module->DeleteProperty(0, nullptr, L"K"), 87);
}

TEST_F(SettingsModuleObject, StoppingTheCacheDropsItAndTheStoreNotifications) {
  // The cache exists in this mode; in the fixture's starting mode there would be nothing to stop.
  module->SetIntegrationMode(Mode(13));
  module->StopPropertyCache();
  {
    // Released at the end of the block, before the mode is set again below.
    const kvn::threading::srw_shared_lock hold(module->dispatcher.CacheLock());
    EXPECT_EQ(module->dispatcher.Cache(), nullptr);
  }
  // Stopping also turns off both store flags, the one for outside changes and the one for the
  // module's own writes.
  EXPECT_FALSE(module->settingsLite.GetStorages().ExternalWatchEnabled.load());
  EXPECT_FALSE(module->settingsLite.GetStorages().WriteNotificationsEnabled.load());
  // The same mode a second time makes a new cache, so stopping is not final.
  module->SetIntegrationMode(Mode(13));
  const kvn::threading::srw_shared_lock hold(module->dispatcher.CacheLock());
  EXPECT_NE(module->dispatcher.Cache(), nullptr);
}

TEST_F(SettingsModuleObject, MemStoresAreMapsAndASchemeFactoryCanBeReplaced) {
  module->SetIntegrationMode(Mode(13));
  Store(L"mem://a/S/K", Value(L"in a"));
  EXPECT_EQ(module->GetPropertyOrDefault(L"mem://a/S/K", L""), L"in a");
  // Each store name has a map of its own: what was written to a is not seen in b.
  EXPECT_EQ(module->GetPropertyOrDefault(L"mem://b/S/K", L"none"), L"none");
  int made = 0;
  module->SetSchemeAccessorFactory(L"mem", [&](std::wstring_view) {
    ++made;
    return kvn::settings_accessor::MakeMapAccessor();
  });
  // Without this the read below could still be answered with "in a" from before the factory was
  // replaced.
  module->ClearPropertyCache();
  // The storages of the scheme were dropped: the new factory makes a new map.
  EXPECT_EQ(module->GetPropertyOrDefault(L"mem://a/S/K", L"none"), L"none");
  // The factory runs when a store is first needed, and only for the one store read since.
  EXPECT_EQ(made, 1);
}

TEST(SettingsModuleAcquisition, TheProcessModuleIsOneObject) {
  // This test has no fixture to prepare a folder, so it creates one before the module is acquired.
  // An existing folder does no harm, as the result is not checked.
  CreateDirectoryW(L"C:\\kvn_settings_tests", nullptr);
  auto first = detail::AcquireSettingsModule();
  auto second = detail::AcquireSettingsModule();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  // The interface object has to lead to the same module as the direct acquisition, which the
  // pointer comparison checks.
  SettingsModuleInterface handle;
  EXPECT_TRUE(handle.Load());
  EXPECT_EQ(handle.Get(), first.get());
  EXPECT_FALSE(detail::IsInsideSettingsService());
}

}  // namespace
}  // namespace kvn::settings
