// The change resolution: which cached entries a store change replaces, keeps or
// erases, what it reports, and how the default store's override sections stand
// for the properties of the diziv stores.
#include <gtest/gtest.h>

#include <string>

#include "framework/settings/tests/module_test_support.h"

namespace kvn::settings {
namespace {

using kvn::settings::testing::ModuleTest;
using kvn::settings_accessor::ChangeType;
using kvn::settings_accessor::StoredValue;
using kvn::settings_lite::Value;

// Works on the dispatcher of a real module: a test puts entries into the cache with an origin of
// its choice, resolves a change against them, then looks at both the reported outcome and the
// entry left behind.
class SettingsChangeResolution : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // Has to come after the base SetUp, which makes the module.
    module->SetIntegrationMode(Mode(13));
  }
  // Seeds the cache directly, bypassing the resolution. The pointer from Cache() is used without a
  // null check, so the module must have a cache by now; the shared CacheLock is held while that
  // pointer is in use.
  void Put(const wchar_t* path, const Value& value, std::int32_t origin) {
    const kvn::threading::srw_shared_lock hold(module->dispatcher.CacheLock());
    module->dispatcher.Cache()->InsertOrAssign(PropertyPath(path), StoredValue(value), origin);
  }
  // Resolves a single path, without the override translation that ResolveChange adds. Calls build
  // on each other: each one sees the cache as the previous call left it.
  ChangeOutcome Resolve(ChangeType kind, const wchar_t* path, const Value& value, std::int32_t origin, int watch) {
    return module->dispatcher.ResolveOne(kind, PropertyPath(path), StoredValue(value), origin, watch);
  }
};

TEST_F(SettingsChangeResolution, AChangeToTheCachedValueIsNotReported) {
  const wchar_t* path = L"mem://m/S/K";
  Put(path, Value(L"same"), 2);
  EXPECT_FALSE(Resolve(ChangeType::Modified, path, Value(L"same"), 2, WatchValue).notify);
  // With WatchNone no watcher can be the cause of the report, so notify being true follows from
  // the cached entry alone.
  const ChangeOutcome changed = Resolve(ChangeType::Modified, path, Value(L"other"), 2, WatchNone);
  // A cached path is reported whatever its watch kind.
  EXPECT_TRUE(changed.notify);
  ASSERT_TRUE(changed.value.has_value());
  EXPECT_EQ(changed.value->value.ToWString(), L"other");
  EXPECT_EQ(Cached(path).value->value.ToWString(), L"other");
}

// A lower origin number ranks higher. The entry has origin 1 and both changes come with origin 2,
// so neither the new value nor the removal touches it, and value watchers hear nothing because the
// effective value is the same.
TEST_F(SettingsChangeResolution, AMoreImportantOriginKeepsItsEntry) {
  const wchar_t* path = L"diziv://settings/Common/X";
  Put(path, Value(L"from const section"), 1);
  EXPECT_FALSE(Resolve(ChangeType::Modified, path, Value(L"own"), 2, WatchValue).notify);
  EXPECT_FALSE(Resolve(ChangeType::Removed, path, Value(), 2, WatchValue).notify);
  // Checked after both calls, so it shows that the modification did not overwrite the entry and
  // the removal did not erase it.
  const CachedProperty kept = Cached(path);
  EXPECT_EQ(kept.origin, 1);
  EXPECT_EQ(kept.value->value.ToWString(), L"from const section");
}

TEST_F(SettingsChangeResolution, AnEntryWithoutValueTakesTheChange) {
  const wchar_t* path = L"mem://m/S/K";
  {
    const kvn::threading::srw_shared_lock hold(module->dispatcher.CacheLock());
    // An entry with no value still occupies the path, with origin 5. The change of origin 2 ranks
    // higher, so it replaces both the value and the origin, and is reported even with WatchNone
    // because the path is cached.
    module->dispatcher.Cache()->InsertOrAssign(PropertyPath(path), std::nullopt, 5);
  }
  const ChangeOutcome outcome = Resolve(ChangeType::Added, path, Value(7), 2, WatchNone);
  EXPECT_TRUE(outcome.notify);
  EXPECT_EQ(Cached(path).origin, 2);
  EXPECT_EQ(Cached(path).value->value.ToInt32(), 7);
}

TEST_F(SettingsChangeResolution, ARemovalErasesTheEntryAndReadsTheCurrentValueForValueWatchers) {
  const wchar_t* path = L"mem://m/S/K";
  // The default is the text 41 while the cached value is the integer 5. The result can therefore
  // be an Int32 of 41 only if the text is converted to the type of the entry being removed.
  module->SetDefault(PropertyPath(path), std::wstring(L"41"));
  Put(path, Value(std::int32_t{5}), 2);
  const ChangeOutcome outcome = Resolve(ChangeType::Removed, path, Value(), 2, WatchValue);
  EXPECT_TRUE(outcome.notify);
  ASSERT_TRUE(outcome.value.has_value());
  // Read with the cached value's type: the default.
  EXPECT_EQ(outcome.value->value.Index(), std::size_t{Value::kInt32});
  EXPECT_EQ(outcome.value->value.ToInt32(), 41);

  // Path watchers get the path with an empty value; nobody: nothing.
  const ChangeOutcome forPath = Resolve(ChangeType::Removed, L"mem://m/S/Unknown", Value(), 2, WatchPath);
  EXPECT_TRUE(forPath.notify);
  ASSERT_TRUE(forPath.value.has_value());
  EXPECT_TRUE(forPath.value->value.IsEmpty());
  // Same uncached path as above, so the watch kind alone decides between a report and silence.
  EXPECT_FALSE(Resolve(ChangeType::Removed, L"mem://m/S/Unknown", Value(), 2, WatchNone).notify);
}

TEST_F(SettingsChangeResolution, RegistryChangesAreNotCached) {
  const ChangeOutcome outcome = Resolve(ChangeType::Modified, L"registry://CurrentUser/S/K", Value(1), 2, WatchPath);
  EXPECT_TRUE(outcome.notify);
  // Cached() gives origin 0 when there is no entry, so this shows that the change was reported
  // without being stored.
  EXPECT_EQ(Cached(L"registry://CurrentUser/S/K").origin, 0);
}

TEST_F(SettingsChangeResolution, OverrideSectionsTranslateToTheDizivProperty) {
  struct Case {
    const wchar_t* section;
    const wchar_t* translated;
    bool isConst;
  };
  // The leading "settings." is dropped in any letter case, and a trailing ".const" is dropped only
  // in lower case, which also sets the flag. So "settings.a.b.const" gives section "a.b" and true,
  // while "settings.Common.CONST" keeps its ending and gives false. In "settings.const" only
  // "const" remains after the prefix; there is no ".const" left to drop, so it is an ordinary
  // section name.
  const Case cases[] = {
      {L"settings.Common.const", L"diziv://settings/Common/Y", true},
      {L"Settings.Common", L"diziv://settings/Common/Y", false},
      {L"settings.const", L"diziv://settings/const/Y", false},
      {L"settings.a.b.const", L"diziv://settings/a.b/Y", true},
      {L"settings.Common.CONST", L"diziv://settings/Common.CONST/Y", false},
  };
  for (const Case& c : cases) {
    auto [path, isConst] =
        module->dispatcher.TranslateOverridePath(PropertyPath(StoreType(2), L"config", c.section, L"Y"));
    EXPECT_EQ(path.Text(), c.translated) << c.section;
    EXPECT_EQ(path.Type(), StoreType(1));
    EXPECT_EQ(isConst, c.isConst) << c.section;
  }
}

TEST_F(SettingsChangeResolution, AChangeInTheConstSectionOfTheDefaultStoreResolvesTheDizivPropertyWithOrigin1) {
  const wchar_t* target = L"diziv://settings/Common/Y";
  // Origin 3 ranks below the origin 1 that a const section carries, so the forced value has to win
  // over this entry.
  Put(target, Value(L"plain"), 3);
  // One store change yields two results: direct for the path that really changed, and overridden
  // for the diziv property it stands for.
  const ChangeResolution resolution = module->dispatcher.ResolveChange(
      ChangeType::Modified, PropertyPath(L"rador://config/settings.Common.const/Y"), StoredValue(Value(L"forced")));
  ASSERT_TRUE(resolution.overridden.has_value());
  EXPECT_EQ(resolution.overridden->path.Text(), target);
  EXPECT_TRUE(resolution.overridden->notify);
  EXPECT_EQ(Cached(target).origin, 1);
  EXPECT_EQ(Cached(target).value->value.ToWString(), L"forced");
  EXPECT_EQ(resolution.direct.path.Text(), L"rador://config/settings.Common.const/Y");

  // A change in another store of the same scheme is no override.
  const ChangeResolution other = module->dispatcher.ResolveChange(
      ChangeType::Modified, PropertyPath(L"rador://servers/settings.Common.const/Y"), StoredValue(Value(L"x")));
  // Only the store name differs from the path above, "servers" instead of "config", so the section
  // name alone does not make an override.
  EXPECT_FALSE(other.overridden.has_value());
}

}  // namespace
}  // namespace kvn::settings
