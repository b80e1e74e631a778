// The property cache's life and the change resolution: which cached entry a
// store change replaces, erases or leaves alone, and what the change
// notification reports for it.
#include <cwctype>
#include <string>
#include <utility>

#include "framework/core/exceptions.h"
#include "framework/core/srw_guards.h"
#include "framework/settings/src/property/property_dispatcher.h"
#include "framework/settings/src/property/settings_module.h"

namespace kvn::settings {

using kvn::settings_accessor::StoredValue;
using kvn::settings_lite::Value;
using kvn::threading::srw_exclusive_lock;
using kvn::threading::srw_shared_lock;

namespace {

// Has to accept the same types as the check the typed reads use before filling the cache. A type
// cached there but refused here would skip MarkChanged and the entry update in ResolveOne, and its
// entry would go stale.
bool IsCacheableType(StoreType type) noexcept { return type == 1 || type == 2 || type == 4 || type == 5 || type == 6; }

}  // namespace

// The pointer is moved out under the exclusive lock, which waits for everyone using the cache
// under the shared one. `dropped` is declared outside the block, so the entries are freed after
// the lock is released.
void PropertyDispatcher::DestroyCache() {
  std::unique_ptr<PropertyCache> dropped;
  {
    const srw_exclusive_lock hold(cacheLock);
    dropped = std::move(cache);
  }
}

void PropertyDispatcher::ClearCache() {
  // Shared is enough because the pointer itself stays; it only keeps DestroyCache from freeing the
  // cache while the entries are emptied under their own lock.
  const srw_shared_lock hold(cacheLock);
  if (!cache) return;
  const srw_exclusive_lock entries(cache->Lock());
  cache->Clear();
}

ChangeResolution PropertyDispatcher::ResolveChange(kvn::settings_accessor::ChangeType kind, const PropertyPath& path,
                                                   const StoredValue& value) {
  ChangeResolution resolution;
  const std::optional<PropertyPath> defaultStore = storePaths->GetDefaultStorePath();
  // Only a dotted section of the default store can stand for another property, since
  // DefaultStoreStep builds such sections as store, dot, section.
  if (defaultStore && path.Section().find(L'.') != std::wstring_view::npos &&
      path.Scheme() == defaultStore->Scheme() && path.Store() == defaultStore->Store()) {
    auto [translated, isConst] = TranslateOverridePath(path);
    const int watchKind = module->GetWatchKind(translated);
    // The origins match those ReadTyped records: 1 for the constant section, 2 for the path's own
    // store, 3 for the plain section. The lower number wins.
    ChangeOutcome outcome = ResolveOne(kind, translated, value, isConst ? 1 : 3, watchKind);
    if (outcome.notify) resolution.overridden = std::move(outcome);
  }
  resolution.direct = ResolveOne(kind, path, value, 2, module->GetWatchKind(path));
  return resolution;
}

// Reverses the section text built by DefaultStoreStep. "App.Net.const" gives store "app", section
// "Net" and true; "App.Net" gives the same path and false.
std::pair<PropertyPath, bool> PropertyDispatcher::TranslateOverridePath(const PropertyPath& path) {
  const std::wstring_view section = path.Section();
  const std::size_t firstDot = section.find(L'.');
  std::wstring store(section.substr(0, firstDot));
  for (wchar_t& c : store) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  const std::wstring_view rest = firstDot == std::wstring_view::npos ? std::wstring_view() : section.substr(firstDot + 1);
  const std::size_t lastDot = section.rfind(L'.');
  constexpr std::wstring_view kConst = L".const";
  // Two different dots are required, so "App.const" is the plain section "const" of store "app".
  // The size test keeps the subtraction below from wrapping.
  const bool isConst = firstDot != lastDot && section.size() > 5 && section.size() >= kConst.size() &&
                       section.substr(section.size() - kConst.size()) == kConst;
  const std::wstring_view translatedSection = isConst ? section.substr(firstDot + 1, lastDot - firstDot - 1) : rest;
  return {PropertyPath(StoreType(1), store, translatedSection, path.Key()), isConst};
}

// A cached entry settles the outcome by comparing origins, whatever the watch kind. A type that is
// not cached, a missing cache or entry, and the removal of a cached value go on to Direct, where
// the watch kind decides.
ChangeOutcome PropertyDispatcher::ResolveOne(kvn::settings_accessor::ChangeType kind, const PropertyPath& path,
                                             const StoredValue& value, std::int32_t origin, int watchKind) {
  // Relies on the order of the enumeration: every kind from Removed upwards counts as a removal.
  const bool removal = static_cast<std::int32_t>(kind) >= static_cast<std::int32_t>(kvn::settings_accessor::ChangeType::Removed);
  if (!IsCacheableType(path.Type())) return Direct(path, value, watchKind);

  std::optional<StoredValue> directValue = value;
  {
    const srw_shared_lock hold(cacheLock);
    if (cache) {
      // Before the entry is looked at, so that a read filling the cache after an
      // older store read leaves its fill out.
      cache->MarkChanged(path);
      CachedProperty entry;
      std::int32_t found;
      {
        // The shared hold must end before Erase takes the same lock exclusively, because an SRW
        // lock cannot be upgraded and the thread would block itself.
        const srw_shared_lock entries(cache->Lock());
        found = cache->Lookup(path, entry);
      }
      if (found == 0) {
        ChangeOutcome outcome;
        outcome.path = path;
        if (entry.value) {
          // A more important source holds the property.
          if (entry.origin < origin) return outcome;
          if (removal) {
            {
              const srw_exclusive_lock entries(cache->Lock());
              cache->Erase(path);
            }
            // The notified value is replaced by the erased one, whose form then selects the typed
            // read in ReadCurrent.
            directValue = entry.value;
          } else {
            cache->InsertOrAssign(path, value, origin);
            // An equal value only updates the origin. If 5 is cached with origin 3 and the own
            // store now writes 5, the entry moves to origin 2 and nobody is notified.
            if (!(entry.value->value == value.value)) {
              outcome.value = value;
              outcome.notify = true;
            }
            return outcome;
          }
        } else {
          cache->InsertOrAssign(path, value, origin);
          outcome.value = value;
          outcome.notify = true;
          return outcome;
        }
      }
    }
  }
  // Both locks are released: the re-read of Direct fills the cache itself.
  return Direct(path, directValue, watchKind);
}

ChangeOutcome PropertyDispatcher::Direct(const PropertyPath& path, const std::optional<StoredValue>& value,
                                         int watchKind) {
  ChangeOutcome outcome;
  outcome.path = path;
  switch (watchKind) {
    case WatchPath:
      // An engaged but default-constructed value: a path-only watcher is told of the change
      // without a store read.
      outcome.value.emplace();
      outcome.notify = true;
      break;
    case WatchValue:
      // The whole cascade is read again instead of reporting the changed value, as another source
      // may outrank it. The result is empty when the read fails, yet the notification is still
      // sent.
      outcome.value = ReadCurrent(path, value ? value->value : Value());
      outcome.notify = true;
      break;
    default:
      break;
  }
  return outcome;
}

// `alternative` selects the overload and, for some forms, the value passed in as default. Any code
// other than 0 gives no value.
std::optional<StoredValue> PropertyDispatcher::ReadCurrent(const PropertyPath& path, const Value& alternative) {
  const auto& held = alternative.Get();
  switch (alternative.Index()) {
    // Booleans are read as integers, so a stored 2 comes back as true.
    case Value::kBool: {
      std::int32_t v = 0;
      if (GetPropertyOrDefault(path, v) != 0) return std::nullopt;
      return StoredValue(Value(v != 0));
    }
    case Value::kInt32: {
      std::int32_t v = std::get<std::int32_t>(held);
      if (GetPropertyOrDefault(path, v) != 0) return std::nullopt;
      return StoredValue(Value(v));
    }
    case Value::kInt64: {
      std::int64_t v = std::get<std::int64_t>(held);
      if (GetPropertyOrDefault(path, v) != 0) return std::nullopt;
      return StoredValue(Value(v));
    }
    // There is no unsigned overload; the cast keeps the bits, so a read of -1 becomes 4294967295.
    case Value::kUInt32: {
      std::int32_t v = 0;
      if (GetPropertyOrDefault(path, v) != 0) return std::nullopt;
      return StoredValue(Value(static_cast<std::uint32_t>(v)));
    }
    case Value::kUInt64: {
      std::int64_t v = 0;
      if (GetPropertyOrDefault(path, v) != 0) return std::nullopt;
      return StoredValue(Value(static_cast<std::uint64_t>(v)));
    }
    // Narrow text has no overload either, so it is read and returned as wide text.
    case Value::kString: {
      std::wstring v;
      if (GetPropertyOrDefault(path, v) != 0) return std::nullopt;
      return StoredValue(Value(std::move(v)));
    }
    case Value::kWString: {
      std::wstring v = std::get<std::wstring>(held);
      if (GetPropertyOrDefault(path, v) != 0) return std::nullopt;
      return StoredValue(Value(std::move(v)));
    }
    case Value::kWStringList: {
      std::vector<std::wstring> v = std::get<std::vector<std::wstring>>(held);
      if (GetPropertyOrDefault(path, v) != 0) return std::nullopt;
      return StoredValue(Value(std::move(v)));
    }
    case Value::kBlob: {
      std::vector<std::uint8_t> v = std::get<std::vector<std::uint8_t>>(held);
      if (GetPropertyOrDefault(path, v) != 0) return std::nullopt;
      return StoredValue(Value(std::move(v)));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace kvn::settings
