// The property cache: entries with and without a value and their origin, keys
// without regard to case, erasing by path and by section prefix, and the change
// generations that keep an older read from refilling a changed entry.
#include <gtest/gtest.h>

#include <string>

#include "framework/core/exceptions.h"
#include "framework/core/srw_guards.h"
#include "framework/settings/src/property/property_cache.h"

namespace kvn::settings {
namespace {

using kvn::settings_accessor::StoredValue;
using kvn::settings_lite::Value;

// Lookup expects the caller to hold the cache's lock, shared being enough. The entry is copied
// out, so it stays usable after the lock is released. The code is 0 for a found entry and 3 for
// none.
CachedProperty Get(PropertyCache& cache, const wchar_t* path, std::int32_t* code = nullptr) {
  const kvn::threading::srw_shared_lock hold(cache.Lock());
  CachedProperty entry;
  const std::int32_t found = cache.Lookup(PropertyPath(path), entry);
  if (code != nullptr) *code = found;
  return entry;
}

// Tells whether an entry exists, not whether it has a value: one stored with nullopt counts as
// present.
bool Has(PropertyCache& cache, const wchar_t* path) {
  std::int32_t code = 0;
  Get(cache, path, &code);
  return code == 0;
}

TEST(SettingsPropertyCache, EntriesKeepValueOrNothingWithTheOriginAndIgnoreCase) {
  PropertyCache cache;
  cache.InsertOrAssign(PropertyPath(L"diziv://settings/Common/A"), StoredValue(Value(L"x"), 1), 2);
  cache.InsertOrAssign(PropertyPath(L"diziv://settings/Common/B"), std::nullopt, 5);
  // An empty value is a value, not "nothing found".
  cache.InsertOrAssign(PropertyPath(L"diziv://settings/Common/C"), StoredValue(), 4);

  std::int32_t code = -1;
  CachedProperty a = Get(cache, L"diziv://SETTINGS/common/a", &code);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(a.value.has_value());
  EXPECT_EQ(a.value->value.ToWString(), L"x");
  EXPECT_EQ(a.origin, 2);
  // Code 0 together with no value is how the cache remembers that nothing was found, unlike code 3
  // below, where the path has no entry at all.
  CachedProperty b = Get(cache, L"diziv://settings/Common/B", &code);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(b.value.has_value());
  EXPECT_EQ(b.origin, 5);
  CachedProperty c = Get(cache, L"diziv://settings/Common/C", &code);
  ASSERT_TRUE(c.value.has_value());
  EXPECT_TRUE(c.value->value.IsEmpty());
  EXPECT_EQ(c.origin, 4);
  Get(cache, L"diziv://settings/Common/D", &code);
  EXPECT_EQ(code, 3);

  // A path of an unknown scheme is not valid.
  try {
    // Taken inside the try block so that the exception releases it on the way out.
    const kvn::threading::srw_shared_lock hold(cache.Lock());
    CachedProperty entry;
    cache.Lookup(PropertyPath(L"nothing://x/y/z"), entry);
    FAIL() << "no error";
  } catch (const kvn::exceptions::property_error& e) {
    EXPECT_EQ(e.code(), 4317);
    EXPECT_STREQ(e.what(), "Path is not valid");
  }
}

TEST(SettingsPropertyCache, ErasingASectionRemovesEntriesBeginningWithItInAnyLetterCase) {
  PropertyCache cache;
  // The prefix is compared as plain text and does not have to end at a slash, so erasing "Common"
  // also takes "CommonExtra", while "Other" stays.
  for (const wchar_t* path : {L"diziv://settings/Common/X", L"diziv://settings/common/Y",
                              L"diziv://settings/CommonExtra/Z", L"diziv://settings/Other/X"})
    cache.InsertOrAssign(PropertyPath(path), StoredValue(Value(1)), 2);
  {
    // Erase needs the exclusive lock from its caller. The block ends before Has is called, because
    // Has takes the same lock shared, and an SRW lock cannot be acquired again by the thread that
    // holds it.
    const kvn::threading::srw_exclusive_lock hold(cache.Lock());
    cache.Erase(PropertyPath(L"diziv://settings/Common"));
  }
  // Entries cached in another letter case must not keep serving deleted values.
  EXPECT_FALSE(Has(cache, L"diziv://settings/Common/X"));
  EXPECT_FALSE(Has(cache, L"diziv://settings/common/Y"));
  EXPECT_FALSE(Has(cache, L"diziv://settings/CommonExtra/Z"));
  EXPECT_TRUE(Has(cache, L"diziv://settings/Other/X"));

  {
    const kvn::threading::srw_exclusive_lock hold(cache.Lock());
    // A full path erases its own entry, again in any letter case.
    cache.Erase(PropertyPath(L"diziv://SETTINGS/other/x"));
  }
  EXPECT_FALSE(Has(cache, L"diziv://settings/Other/X"));
}

TEST(SettingsPropertyCache, AFillIsRefusedOnceAChangeOfThePathOrOfASectionWasResolved) {
  PropertyCache cache;
  const PropertyPath path(L"diziv://settings/Common/A");

  // The order a reader follows: take the generation, read the store, then insert. A change marked
  // in between, here in other letter case, makes the insert fail, so the older value 2 never
  // enters the cache.
  PropertyCache::Generation before = cache.GetGeneration(path);
  cache.MarkChanged(PropertyPath(L"diziv://settings/common/a"));
  EXPECT_FALSE(cache.InsertIfUnchanged(path, StoredValue(Value(2)), 2, before));

  // Taken anew, since the previous generation is already outdated. The refusal below is then due
  // to the section mark alone.
  before = cache.GetGeneration(path);
  cache.MarkChanged(PropertyPath(L"diziv://settings/Common"));
  EXPECT_FALSE(cache.InsertIfUnchanged(path, StoredValue(Value(3)), 2, before));

  // Nothing is marked after this generation, so the fill is accepted; earlier changes do not block
  // the path for good.
  before = cache.GetGeneration(path);
  EXPECT_TRUE(cache.InsertIfUnchanged(path, StoredValue(Value(4)), 2, before));
  EXPECT_EQ(Get(cache, L"diziv://settings/Common/A").value->value.ToInt32(), 4);
}

}  // namespace
}  // namespace kvn::settings
