// The defaults map: the built-in table, typed lookups, run-time defaults, the
// plug-in's extra defaults, and loading and unloading the product plug-in.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/core/process_storage.h"
#include "framework/settings/src/defaults/defaults_map.h"
#include "framework/settings/src/defaults/product_plugin.h"
#include "framework/settings/src/property/settings_module.h"
#include "framework/settings/tests/store_test_support.h"
#include "framework/settings_accessor/settings_config.h"
#include "testing/child_process.h"

namespace kvn::settings {
namespace {

using kvn::settings::testing::error_of;
using kvn::settings::testing::LogCapture;
using kvn::settings::testing::TestOwner;
using kvn::settings::testing::entry_of;
using kvn::settings::testing::publish_plugin;
using kvn::settings_accessor::ChangeType;

// Only usable while a test is running, since current_test_info() is null otherwise. Fixture
// members may call it because googletest constructs the fixture within the running test.
std::wstring test_name() {
  return kvn::to_wide(::testing::UnitTest::GetInstance()->current_test_info()->name());
}

class SettingsDefaultsMap : public ::testing::Test {
 protected:
  TestOwner owner_{test_name()};
  // Declared after owner_ so that it is constructed later and destroyed earlier than the owner it
  // points to. Tests that need the built-in table call Build themselves.
  DefaultsMap defaults_{&owner_};
};

TEST_F(SettingsDefaultsMap, BuiltInTable) {
  ASSERT_EQ(DefaultsMap::BuiltInRowCount(), 183u);
  // Collects the paths in lower case. Two rows that differ only in letter case would collapse into
  // one and leave fewer than 183, and adding both to the map would fail as a duplicate.
  std::set<std::wstring> lower;
  for (std::size_t i = 0; i < DefaultsMap::BuiltInRowCount(); ++i) {
    std::wstring text = DefaultsMap::BuiltInRow(i).path;
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    lower.insert(text);
  }
  EXPECT_EQ(lower.size(), 183u);

  // The row checks above read the static table; lookups through the map need it built first.
  defaults_.Build();
  struct Case {
    const wchar_t* path;
    const wchar_t* text;
  };
  const Case cases[] = {
      {L"diziv://settings/Common/LogMaxSize", L"4096"},
      {L"DIZIV://SETTINGS/common/logmaxsize", L"4096"},
      {L"diziv://StreamFilter/HttpPlugin/OskisOn", L"1"},
      {L"diziv://StreamFilter/HttpPlugin/OskBlockCertWhitelisting", L"1"},
      {L"rador://config/Kdv/SynchronizeVaultPeriodInMinFeature", L"20"},
      {L"diziv://settings/Common/RMCPassword", L""},
      {L"diziv://settings/Scourwell/ScanFrequency", L"-1"},
      {L"rador://config/ConnectivityChecker/Sending", L"86400"},
      {L"diziv://FwSettings/Firewall/AppClearLast", L"0"},
      // The legacy forms name the same entries.
      {L"korvanecfg://korvane5/Common/QdbUpdate", L"Auto"},
  };
  for (const Case& c : cases) {
    // Differs from each expected text, the empty one included, so a lookup that returns true
    // without writing its result is noticed.
    std::wstring text = L"none";
    EXPECT_TRUE(defaults_.GetDefault(KorvanePropertyPath(c.path), text)) << kvn::to_narrow(c.path);
    EXPECT_EQ(text, c.text) << kvn::to_narrow(c.path);
  }
  // The type of the output variable picks the conversion: the same entry that read as the text
  // "4096" above is now parsed into an integer.
  std::int32_t size = 0;
  EXPECT_TRUE(defaults_.GetDefault(PropertyPath(L"diziv://settings/Common/LogMaxSize"), size));
  EXPECT_EQ(size, 4096);
  std::int64_t frequency = 0;
  EXPECT_TRUE(defaults_.GetDefault(PropertyPath(L"diziv://settings/Scourwell/ScanFrequency"), frequency));
  EXPECT_EQ(frequency, -1);
  // The default here is the text "Auto", which is no integer. The typed lookup throws with code -1
  // and leaves the output at 7, instead of returning false as it does for a missing entry.
  std::int32_t mode = 7;
  EXPECT_EQ(error_of([&] { defaults_.GetDefault(PropertyPath(L"diziv://settings/Common/QdbUpdate"), mode); }).first, -1);
  EXPECT_EQ(mode, 7);
  std::wstring servers;
  ASSERT_TRUE(defaults_.GetDefault(PropertyPath(L"diziv://settings/Common/SecDNSListDistributorIPs"), servers));
  // One comma means two list items, and the list must contain no spaces.
  EXPECT_EQ(std::count(servers.begin(), servers.end(), L','), 1);
  EXPECT_EQ(servers.find(L' '), std::wstring::npos);
  // The store layer answers the defaults too, marked as such.
  const auto stored = owner_.lite.Read(PropertyPath(L"diziv://settings/Velloway/Key"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->attribute, 1);
}

TEST_F(SettingsDefaultsMap, AddingAPathTwiceOrABadPathFails) {
  defaults_.AddDefault(L"mem://m/S/K", L"1");
  // The same path in other letter case counts as a duplicate. The failed call must leave the first
  // value in place, which the lookup below confirms with "1" rather than "2".
  EXPECT_EQ(error_of([&] { defaults_.AddDefault(L"mem://M/s/k", L"2"); }),
            std::make_pair(-1, std::string("attempted to add a default twice")));
  std::wstring text;
  EXPECT_TRUE(defaults_.GetDefault(PropertyPath(L"mem://m/S/K"), text));
  EXPECT_EQ(text, L"1");
  // Three ways to be invalid: an unknown scheme, nothing after the scheme, and an empty store
  // name.
  for (const wchar_t* bad : {L"nothere://s/S/K", L"diziv://", L"diziv:///S/K"})
    EXPECT_EQ(error_of([&] { defaults_.AddDefault(bad, L"x"); }), std::make_pair(4317, std::string("Path is not valid")))
        << kvn::to_narrow(bad);
}

TEST_F(SettingsDefaultsMap, MissingDefaultsAreLoggedOnce) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  LogCapture log;
  std::wstring text = L"kept";
  std::int32_t number = 5;
  EXPECT_FALSE(defaults_.GetDefault(PropertyPath(L"diziv://settings/S/Nothing"), text));
  // A second miss of the same path, through another overload. Both return false and leave their
  // output alone, but the log below holds a single line, so the once-only rule goes by path and
  // not by requested type.
  EXPECT_FALSE(defaults_.GetDefault(PropertyPath(L"diziv://settings/S/Nothing"), number));
  EXPECT_EQ(text, L"kept");
  EXPECT_EQ(number, 5);
  EXPECT_EQ(log.Messages(L"settings"),
            std::vector<std::wstring>{L"Property 'diziv://settings/S/Nothing' has no entry in defaults map."});
  // An invalid path is an error and not a miss: it throws instead of returning false.
  EXPECT_EQ(error_of([&] { defaults_.GetDefault(PropertyPath(L"nothere://settings/S/K"), text); }),
            std::make_pair(4317, std::string("Path is not valid")));
}

TEST_F(SettingsDefaultsMap, SetDefaultAddsThenReplaces) {
  defaults_.Build();
  const PropertyPath path(L"diziv://settings/S/New");
  // The return value tells the two cases apart: 0 when the path was new, 183 when an existing
  // default was replaced, whether that came from an earlier SetDefault or from the built-in table.
  EXPECT_EQ(defaults_.SetDefault(path, L"a"), 0u);
  EXPECT_EQ(defaults_.SetDefault(path, L"b"), 183u);
  EXPECT_EQ(defaults_.SetDefault(PropertyPath(L"diziv://settings/Common/LogMaxSize"), L"1"), 183u);
  std::wstring text;
  EXPECT_TRUE(defaults_.GetDefault(path, text));
  EXPECT_EQ(text, L"b");
  EXPECT_EQ(owner_.lite.Read(path)->attribute, 1);
  // Each change is resolved against the cache, with origin 4.
  ASSERT_EQ(owner_.resolutions.size(), 3u);
  // Index 1 is the second call, which replaced "a" with "b". The size assertion above has to stop
  // the test first if there are fewer resolutions, or the indexing would run out of range.
  EXPECT_EQ(owner_.resolutions[1].kind, ChangeType::Modified);
  EXPECT_EQ(owner_.resolutions[1].path, L"diziv://settings/S/New");
  EXPECT_EQ(owner_.resolutions[1].origin, 4);
  ASSERT_TRUE(owner_.resolutions[1].value.has_value());
  EXPECT_EQ(owner_.resolutions[1].value->value.ToWString(), L"b");
}

// The plug-in of these tests: its extra defaults are `extra_defaults`.
ExtraDefaults extra_defaults;
// Copies extra_defaults at the time of the call. The variable is shared by the tests, so a test
// sets its own list before it calls Build.
void get_extra_defaults(std::shared_ptr<ExtraDefaults>* out) { *out = std::make_shared<ExtraDefaults>(extra_defaults); }

int loads = 0;
int unloads = 0;
// Fills only entry 0, the extra defaults getter. The remaining entries stay as they were, which is
// why CreateRemoteStore() gives null for this plug-in.
void plugin_load(ProductPluginDescriptor* descriptor) {
  ++loads;
  descriptor->entries[0] = reinterpret_cast<void*>(&get_extra_defaults);
}
void plugin_load_failing(ProductPluginDescriptor*) { throw kvn::exceptions::error(31, "plug-in failed"); }
void plugin_unload() { ++unloads; }

TEST_F(SettingsDefaultsMap, ExtraDefaultsOfThePlugIn) {
  ProductPlugin plugin;
  plugin.entries[0] = reinterpret_cast<void*>(&get_extra_defaults);
  // Must be set before Build, which is when the extra defaults are fetched and added.
  owner_.plugin = &plugin;
  extra_defaults = {{L"rador://config/Extra/One", L"1"}, {L"korvanecfg://korvane5/Extra/Two", L"2"}};
  defaults_.Build();
  std::wstring text;
  EXPECT_TRUE(defaults_.GetDefault(PropertyPath(L"rador://config/Extra/One"), text));
  EXPECT_EQ(text, L"1");
  EXPECT_TRUE(defaults_.GetDefault(PropertyPath(L"diziv://settings/Extra/Two"), text));
  EXPECT_EQ(text, L"2");
}

// A plug-in can add defaults but not replace built-in ones. The path differs from the built-in row
// only in letter case, and the error leaves Build itself.
TEST_F(SettingsDefaultsMap, APlugInDefaultOfABuiltInPathFails) {
  ProductPlugin plugin;
  plugin.entries[0] = reinterpret_cast<void*>(&get_extra_defaults);
  owner_.plugin = &plugin;
  extra_defaults = {{L"diziv://settings/common/logmaxsize", L"1"}};
  EXPECT_EQ(error_of([&] { defaults_.Build(); }), std::make_pair(-1, std::string("attempted to add a default twice")));
}

// No entry is filled in, so Build has no getter to call and must still complete with the built-in
// rows.
TEST_F(SettingsDefaultsMap, APlugInWithoutExtraDefaultsAddsNone) {
  ProductPlugin plugin;
  owner_.plugin = &plugin;
  defaults_.Build();
  std::wstring text;
  EXPECT_TRUE(defaults_.GetDefault(PropertyPath(L"diziv://settings/Common/LogMaxSize"), text));
}

TEST(SettingsProductPlugin, LoadAndUnload) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  // With no load function published there is no plug-in, which is a normal result and not an
  // error.
  publish_plugin(L"", L"");
  EXPECT_EQ(LoadProductPlugin(), nullptr);

  publish_plugin(entry_of(reinterpret_cast<const void*>(&plugin_load)),
                 entry_of(reinterpret_cast<const void*>(&plugin_unload)));
  std::unique_ptr<ProductPlugin> plugin = LoadProductPlugin();
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(plugin->GetExtraDefaults(), &get_extra_defaults);
  EXPECT_EQ(plugin->CreateRemoteStore(), nullptr);
  // Unloading calls the unload function and clears the caller's pointer. The second call below
  // finds the pointer empty and does nothing, so the count stays at 1.
  UnloadProductPlugin(plugin);
  EXPECT_EQ(plugin, nullptr);
  EXPECT_EQ(unloads, 1);
  UnloadProductPlugin(plugin);
  EXPECT_EQ(unloads, 1);

  // A load function that fails with a framework error gives no plug-in.
  LogCapture log;
  publish_plugin(entry_of(reinterpret_cast<const void*>(&plugin_load_failing)), L"");
  EXPECT_EQ(LoadProductPlugin(), nullptr);
  const auto lines = log.Messages(L"settings");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(L"plug-in failed"), std::wstring::npos) << kvn::to_narrow(lines[0]);
  // Withdraws the published functions so that nothing later in this process loads them.
  publish_plugin(L"", L"");
}

}  // namespace
}  // namespace kvn::settings

namespace kvn::settings {
namespace {

// Names a built-in path in other letter case, enough to make adding the defaults fail.
void get_duplicate_default(std::shared_ptr<ExtraDefaults>* out) {
  *out = std::make_shared<ExtraDefaults>(ExtraDefaults{{L"diziv://settings/common/LOGMAXSIZE", L"1"}});
}
int duplicate_unloads = 0;
void plugin_load_duplicate(ProductPluginDescriptor* descriptor) {
  descriptor->entries[0] = reinterpret_cast<void*>(&get_duplicate_default);
}
void plugin_unload_duplicate() { ++duplicate_unloads; }

TEST(SettingsProductPlugin, ADuplicateDefaultEndsTheModulesConstruction) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  TestOwner folders(test_name());
  testing::publish_plugin(testing::entry_of(reinterpret_cast<const void*>(&plugin_load_duplicate)),
                          testing::entry_of(reinterpret_cast<const void*>(&plugin_unload_duplicate)));
  // The module loads the plug-in and builds its defaults while it is constructed, so the duplicate
  // surfaces as an exception from make_shared.
  EXPECT_EQ(error_of([] { std::make_shared<SettingsModule>(); }),
            std::make_pair(-1, std::string("attempted to add a default twice")));
  // No caller receives a module it could destroy later, so the failed construction has to unload
  // the plug-in it had already loaded, exactly once.
  EXPECT_EQ(duplicate_unloads, 1);
  testing::publish_plugin(L"", L"");
}

}  // namespace
}  // namespace kvn::settings
