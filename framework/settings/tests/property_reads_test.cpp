// The typed reads of the settings module: the order of the sources and the
// origins the cache keeps, negative results in the cache, list splitting, the
// ":none:" marker, legacy paths, and a change resolved while a read is under way.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "framework/core/tests/dump_recorder.h"
#include "framework/settings/tests/module_test_support.h"
#include "framework/settings_accessor/map_accessor.h"
#include "testing/child_process.h"

namespace kvn::settings {
namespace {

using kvn::settings::testing::ModuleTest;
using kvn::settings_accessor::ChangeType;
using kvn::settings_accessor::StoredValue;
using kvn::settings_lite::Value;

class SettingsReads : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    module->SetIntegrationMode(Mode(13));
  }

  std::wstring ReadString(const wchar_t* path, std::int32_t* code = nullptr) {
    std::wstring value = L"default";
    const std::int32_t result = module->dispatcher.GetPropertyOrDefault(PropertyPath(path), value);
    if (code != nullptr) *code = result;
    return value;
  }
};

TEST_F(SettingsReads, SourcesAreReadInOrderAndTheCacheKeepsTheirOrigin) {
  module->storePaths.SetDefaultStore(StoreType(2), L"defs");
  const wchar_t* path = L"diziv://settings/S/K";
  module->SetDefault(PropertyPath(path), std::wstring(L"from defaults"));
  Store(L"rador://defs/settings.S.const/K", Value(L"const section"));
  Store(path, Value(L"own store"));
  Store(L"rador://defs/settings.S/K", Value(L"plain section"));

  struct Stage {
    const wchar_t* expected;
    std::int32_t origin;
    const wchar_t* removeAfter;
  };
  const Stage stages[] = {
      {L"const section", 1, L"rador://defs/settings.S.const/K"},
      {L"own store", 2, path},
      {L"plain section", 3, L"rador://defs/settings.S/K"},
      {L"from defaults", 4, nullptr},
  };
  for (const Stage& stage : stages) {
    module->ClearPropertyCache();
    std::int32_t code = -1;
    EXPECT_EQ(ReadString(path, &code), stage.expected);
    EXPECT_EQ(code, 0) << stage.origin;
    EXPECT_EQ(Cached(path).origin, stage.origin);
    // The second read is served by the cache.
    EXPECT_EQ(ReadString(path), stage.expected);
    if (stage.removeAfter != nullptr) Erase(stage.removeAfter);
  }

  ASSERT_EQ(module->RemoveDefault(path), 0u);
  module->ClearPropertyCache();
  std::int32_t code = -1;
  EXPECT_EQ(ReadString(path, &code), L"default");
  EXPECT_EQ(code, 3);
  const CachedProperty missing = Cached(path);
  EXPECT_EQ(missing.origin, 5);
  EXPECT_FALSE(missing.value.has_value());
}

TEST_F(SettingsReads, ANotFoundResultIsCachedUntilTheEntryChanges) {
  const wchar_t* path = L"mem://m/S/K";
  std::int32_t code = -1;
  ReadString(path, &code);
  EXPECT_EQ(code, 3);
  EXPECT_EQ(Cached(path).origin, 5);

  // A value that reaches the store unseen is not read while the entry says
  // "nothing".
  auto& storages = module->settingsLite.GetStorages();
  storages.WriteNotificationsEnabled.store(false);
  storages.StopNotifications(1);
  Store(path, Value(L"later"));
  EXPECT_EQ(ReadString(path, &code), L"default");
  EXPECT_EQ(code, 3);

  // The change resolution replaces the entry.
  module->dispatcher.ResolveChange(ChangeType::Added, PropertyPath(path), StoredValue(Value(L"later")));
  EXPECT_EQ(ReadString(path, &code), L"later");
  EXPECT_EQ(code, 0);
}

TEST_F(SettingsReads, ACachedValueOfAnotherFormIsIgnoredAndTheStoresAreReadAgain) {
  Store(L"mem://m/S/N", Value(L"12"));
  Store(L"mem://m/S/T", Value(L"abc"));
  EXPECT_EQ(ReadString(L"mem://m/S/N"), L"12");
  EXPECT_EQ(ReadString(L"mem://m/S/T"), L"abc");

  std::int32_t number = 7;
  EXPECT_EQ(module->dispatcher.GetPropertyOrDefault(PropertyPath(L"mem://m/S/N"), number), 0);
  EXPECT_EQ(number, 12);
  number = 7;
  // "abc" is no number: the cache entry is passed over and the store answers
  // with the conversion's error code instead.
  EXPECT_NE(module->dispatcher.GetPropertyOrDefault(PropertyPath(L"mem://m/S/T"), number), 0);
  EXPECT_EQ(number, 7);
}

TEST_F(SettingsReads, AReadFromTheCacheLeavesTheEntryInPlace) {
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  Store(L"mem://m/S/Text", Value(L"a fairly long text kept in the cache"));
  Store(L"mem://m/S/List", Value(L"a;b"));
  Store(L"mem://m/S/Bytes", Value(bytes));
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    std::wstring text;
    std::vector<std::wstring> list;
    std::vector<std::uint8_t> blob;
    EXPECT_EQ(module->dispatcher.GetPropertyOrDefault(PropertyPath(L"mem://m/S/Text"), text), 0);
    EXPECT_EQ(module->dispatcher.GetPropertyOrDefault(PropertyPath(L"mem://m/S/List"), list), 0);
    EXPECT_EQ(module->dispatcher.GetPropertyOrDefault(PropertyPath(L"mem://m/S/Bytes"), blob), 0);
    EXPECT_EQ(text, L"a fairly long text kept in the cache");
    EXPECT_EQ(list, (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_EQ(blob, bytes);
  }
  // The first reads filled the entries in the read's form.
  ASSERT_TRUE(Cached(L"mem://m/S/Text").value.has_value());
  EXPECT_EQ(Cached(L"mem://m/S/Text").value->value.ToWString(), L"a fairly long text kept in the cache");
  ASSERT_TRUE(Cached(L"mem://m/S/List").value.has_value());
  EXPECT_EQ(Cached(L"mem://m/S/List").value->value.Index(), Value::kWStringList);
}

TEST_F(SettingsReads, AfterACachedValueOfAnotherFormTheFillStillHonoursChanges) {
  const wchar_t* path = L"mem://m/S/N";
  Store(path, Value(L"abc"));
  auto& storages = module->settingsLite.GetStorages();
  storages.WriteNotificationsEnabled.store(false);
  storages.StopNotifications(1);
  EXPECT_EQ(ReadString(path), L"abc");

  // The int32 read passes over "abc" and reads 12 from the store; a change
  // resolved meanwhile keeps its value in the cache.
  Store(path, Value(L"12"));
  bool changed = false;
  module->dispatcher.beforeCacheFill = [&](const PropertyPath&) {
    if (changed) return;
    changed = true;
    Store(path, Value(L"13"));
    module->dispatcher.ResolveChange(ChangeType::Modified, PropertyPath(path), StoredValue(Value(L"13")));
  };
  std::int32_t number = 7;
  EXPECT_EQ(module->dispatcher.GetPropertyOrDefault(PropertyPath(path), number), 0);
  EXPECT_EQ(number, 12);
  EXPECT_TRUE(changed);
  module->dispatcher.beforeCacheFill = nullptr;
  EXPECT_EQ(ReadString(path), L"13");

  // Without a change in between, the value read replaces the entry.
  module->dispatcher.ResolveChange(ChangeType::Modified, PropertyPath(path), StoredValue(Value(L"xyz")));
  Store(path, Value(L"14"));
  number = 7;
  EXPECT_EQ(module->dispatcher.GetPropertyOrDefault(PropertyPath(path), number), 0);
  EXPECT_EQ(number, 14);
  const CachedProperty entry = Cached(path);
  ASSERT_TRUE(entry.value.has_value());
  EXPECT_EQ(entry.value->value.ToInt32(), 14);
  EXPECT_EQ(entry.origin, 2);
}

TEST_F(SettingsReads, ListsStoredAsOneTextAreSplit) {
  Store(L"mem://m/S/Two", Value(L"a;b"));
  Store(L"mem://m/S/One", Value(L"a\\;b"));
  std::vector<std::wstring> list;
  EXPECT_EQ(module->dispatcher.GetPropertyOrDefault(PropertyPath(L"mem://m/S/Two"), list), 0);
  EXPECT_EQ(list, (std::vector<std::wstring>{L"a", L"b"}));
  // From the cache as well.
  list.clear();
  EXPECT_EQ(module->dispatcher.GetPropertyOrDefault(PropertyPath(L"mem://m/S/Two"), list), 0);
  EXPECT_EQ(list, (std::vector<std::wstring>{L"a", L"b"}));
  EXPECT_EQ(module->dispatcher.GetPropertyOrDefault(PropertyPath(L"mem://m/S/One"), list), 0);
  EXPECT_EQ(list, (std::vector<std::wstring>{L"a;b"}));

  // A section path has no key: the list read gives 3 with an empty list.
  list = {L"default"};
  EXPECT_EQ(module->dispatcher.GetPropertyOrDefault(PropertyPath(L"diziv://settings/S"), list), 3);
  EXPECT_TRUE(list.empty());
}

TEST_F(SettingsReads, AStoreFileBeginningWithTheNoFolderMarkerIsNotRead) {
  // Both stores answer from a map; only their store files differ.
  for (const wchar_t* store : {L"skipped", L"plain"}) {
    module->storePaths.AddStore(StoreType(1), store, store == std::wstring(L"skipped") ? L":none:\\skipped.ini" : L":none:");
    auto map = kvn::settings_accessor::MakeMapAccessor();
    map->Write(L"S", L"K", StoredValue(Value(L"stored")));
    module->settingsLite.GetStorages().AddLocationStorage(L"diziv", store, map);
  }
  std::int32_t code = -1;
  EXPECT_EQ(ReadString(L"diziv://skipped/S/K", &code), L"default");
  EXPECT_EQ(code, 3);
  // Six characters are no marker: the store is read.
  EXPECT_EQ(ReadString(L"diziv://plain/S/K", &code), L"stored");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Cached(L"diziv://plain/S/K").origin, 2);
}

TEST_F(SettingsReads, LegacyPathsAreReadWithOneDumpRequestPerPath) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  kvn::testing::dump_recorder dumps;
  Store(L"diziv://korvane5/S/K", Value(L"legacy"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadString(L"diziv://korvane5/S/K"), L"legacy");
  ReadString(L"diziv://korvane5/S/Other");
  const auto recorded = dumps.dumps();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].message, "GetPropertyOrDefault invoked with obsolete path \"diziv://korvane5/S/K\"");
  EXPECT_EQ(recorded[0].code & 0xFFFF00FF, kvn::exceptions::dump_request_code | 3);
  EXPECT_EQ(recorded[1].message, "GetPropertyOrDefault invoked with obsolete path \"diziv://korvane5/S/Other\"");

  // A legacy path that is not valid is refused.
  std::wstring value;
  try {
    module->dispatcher.GetPropertyOrDefault(PropertyPath(L"korvanecfg://"), value);
    FAIL() << "no error";
  } catch (const kvn::exceptions::property_error& e) {
    EXPECT_EQ(e.code(), 4317);
  }
}

TEST_F(SettingsReads, DumpRequestsOfLegacyPathsStopAfterABoundedNumberOfPaths) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  kvn::testing::dump_recorder dumps;
  // Other processes choose the paths: the record of reported paths does not grow
  // without bound.
  for (int i = 0; i < 1030; ++i) {
    std::int32_t value = 0;
    const std::wstring path = L"diziv://korvane5/S/K" + std::to_wstring(i);
    module->dispatcher.GetPropertyOrDefault(PropertyPath(path), value);
  }
  EXPECT_EQ(dumps.dumps().size(), 1024u);
}

TEST_F(SettingsReads, AChangeResolvedWhileTheSourcesAreReadIsNotOverwrittenByTheOlderValue) {
  const wchar_t* path = L"mem://m/S/K";
  Store(path, Value(L"old"));
  // Deliver changes only through the resolution below.
  auto& storages = module->settingsLite.GetStorages();
  storages.WriteNotificationsEnabled.store(false);
  storages.StopNotifications(1);

  bool changed = false;
  module->dispatcher.beforeCacheFill = [&](const PropertyPath&) {
    if (changed) return;
    changed = true;
    Store(path, Value(L"new"));
    module->dispatcher.ResolveChange(ChangeType::Modified, PropertyPath(path), StoredValue(Value(L"new")));
  };
  // This read began before the change: it may answer the old value, but it must
  // not leave it in the cache.
  EXPECT_EQ(ReadString(path), L"old");
  EXPECT_TRUE(changed);
  module->dispatcher.beforeCacheFill = nullptr;
  EXPECT_EQ(ReadString(path), L"new");
  EXPECT_EQ(ReadString(path), L"new");
}

// A read that runs while a default is being replaced (after the change was
// resolved, before the new default is in place) reads the old default: the
// cache must not keep it once the replacement has returned.
TEST_F(SettingsReads, AReadDuringSetDefaultDoesNotLeaveTheOldDefaultCached) {
  const wchar_t* path = L"diziv://settings/Common/LogMaxSize";
  auto original = module->settingsLite.path_mapper;
  bool armed = true;
  std::wstring during;
  module->settingsLite.path_mapper = [&](const kvn::settings_lite::PropertyPath& mapped) {
    if (armed) {
      armed = false;
      during = ReadString(path);
    }
    return original(mapped);
  };
  EXPECT_EQ(module->SetDefault(PropertyPath(path), std::wstring(L"8192")), 183u);
  module->settingsLite.path_mapper = original;
  EXPECT_FALSE(armed);
  EXPECT_EQ(during, L"4096");
  EXPECT_EQ(ReadString(path), L"8192");
  EXPECT_EQ(Cached(path).origin, 4);
}

TEST_F(SettingsReads, RegistryPathsAreNeverCached) {
  std::int32_t value = 0;
  module->dispatcher.GetPropertyOrDefault(PropertyPath(L"registry://CurrentUser/Nothing/Here"), value);
  const kvn::threading::srw_shared_lock hold(module->dispatcher.CacheLock());
  ASSERT_NE(module->dispatcher.Cache(), nullptr);
  EXPECT_EQ(module->dispatcher.Cache()->Size(), 0u);
}

TEST_F(SettingsReads, WithoutACacheEveryReadRunsTheCascade) {
  module->SetIntegrationMode(Mode(9));
  {
    const kvn::threading::srw_shared_lock hold(module->dispatcher.CacheLock());
    EXPECT_EQ(module->dispatcher.Cache(), nullptr);
  }
  std::int32_t code = -1;
  ReadString(L"mem://m/S/K", &code);
  EXPECT_EQ(code, 3);
  Store(L"mem://m/S/K", Value(L"x"));
  EXPECT_EQ(ReadString(L"mem://m/S/K", &code), L"x");
  // With the cache the lookup refuses a path that is not valid.
  std::wstring value;
  module->SetIntegrationMode(Mode(13));
  try {
    module->dispatcher.GetPropertyOrDefault(PropertyPath(L"mem://"), value);
    FAIL() << "no error";
  } catch (const kvn::exceptions::property_error& e) {
    EXPECT_EQ(e.code(), 4317);
  }
}

}  // namespace
}  // namespace kvn::settings
