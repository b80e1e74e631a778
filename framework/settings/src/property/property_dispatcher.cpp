// The property dispatcher's object and its typed reads: the legacy check, the
// question to the service in client mode, the property cache, the source
// cascade (the default store's constant section, the path's own store, the
// default store's plain section, the own store's default value) and the cache
// fill; the store reads by type and the provider INI reads.
#include "framework/settings/src/property/property_dispatcher.h"

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "framework/core/dump_request.h"
#include "framework/core/exceptions.h"
#include "framework/core/srw_guards.h"
#include "framework/core/text_conversion.h"
#include "framework/event_routing/request_router.h"
#include "framework/log/log.h"
#include "framework/settings/src/defaults/defaults_map.h"
#include "framework/settings/src/property/settings_module.h"
#include "framework/settings/src/rpc/remote_store_holder.h"
#include "framework/settings_accessor/string_list.h"

namespace kvn::settings {

using kvn::settings_accessor::StoredValue;
using kvn::settings_lite::Value;
using kvn::threading::srw_shared_lock;

namespace {

constexpr auto kReadsWhere = [](std::int32_t line) { return kvn::log::make_location("settings", "B1E1B15D", line); };

bool IsCacheableType(StoreType type) noexcept { return type == 1 || type == 2 || type == 4 || type == 5 || type == 6; }

bool IsServersPath(const PropertyPath& path) {
  using namespace std::string_view_literals;
  return path.Type() == 2 && path.Store() == L"servers"sv;
}

bool BeginsWithNoFolderMarker(const std::wstring& file) {
  return file.size() >= kNoFolder.size() && std::wstring_view(file).substr(0, kNoFolder.size()) == kNoFolder;
}

// A list that comes out as one element is split again: INI stores keep a list
// as one ";"-joined text.
std::vector<std::wstring> SplitSingle(std::vector<std::wstring> list) {
  if (list.size() == 1) return ParseStringList(list.front());
  return list;
}

template <typename T>
T ConvertValue(const Value& value);
template <>
std::int32_t ConvertValue<std::int32_t>(const Value& value) {
  return value.ToInt32();
}
template <>
std::int64_t ConvertValue<std::int64_t>(const Value& value) {
  return value.ToInt64();
}
template <>
std::wstring ConvertValue<std::wstring>(const Value& value) {
  return value.ToWString();
}
template <>
std::vector<std::wstring> ConvertValue<std::vector<std::wstring>>(const Value& value) {
  return SplitSingle(value.ToWStringList());
}
template <>
std::vector<std::uint8_t> ConvertValue<std::vector<std::uint8_t>>(const Value& value) {
  return value.ToBlob();
}

// The conversion of a cached value the read owns (a copy of the entry): a value
// already of the asked form is moved, not copied.
template <typename T>
T ConvertCached(Value&& value) {
  if constexpr (std::is_same_v<T, std::wstring> || std::is_same_v<T, std::vector<std::uint8_t>>) {
    if (T* held = std::get_if<T>(&value.Get())) return std::move(*held);
  } else if constexpr (std::is_same_v<T, std::vector<std::wstring>>) {
    if (T* held = std::get_if<T>(&value.Get())) return SplitSingle(std::move(*held));
  }
  return ConvertValue<T>(value);
}

std::string PathTextUtf8(const PropertyPath& path) {
  return kvn::to_narrow(path.Text().c_str(), static_cast<std::ptrdiff_t>(path.Text().size()));
}

// The remote store's read for the type.
std::int32_t RemoteRead(RemoteStore& store, const StoreLocation& location, std::int32_t& value) {
  return static_cast<std::int32_t>(store.ReadInt32(&location, &value));
}
std::int32_t RemoteRead(RemoteStore& store, const StoreLocation& location, std::int64_t& value) {
  return static_cast<std::int32_t>(store.ReadInt64(&location, &value));
}
std::int32_t RemoteRead(RemoteStore& store, const StoreLocation& location, std::wstring& value) {
  return static_cast<std::int32_t>(store.ReadString(&location, &value));
}
std::int32_t RemoteRead(RemoteStore& store, const StoreLocation& location, std::vector<std::uint8_t>& value) {
  return static_cast<std::int32_t>(store.ReadBlob(&location, &value));
}

}  // namespace

// --- Free helpers ---

void LogPropertyOperationError(const kvn::log::Location& location, const std::exception& exception,
                               const char* text) noexcept {
  kvn::log::Write(kvn::log::level::error, location, exception, text);
}

bool IsObsoletePath(const PropertyPath& path) {
  // Views of known length: every read makes these comparisons.
  using namespace std::string_view_literals;
  if (path.Type() == 1 && path.Store() == L"korvane5"sv) return true;
  return path.Scheme() == L"korvanecfg"sv || path.Scheme() == L"korvanedef"sv;
}

void CheckObsoletePath(const PropertyPath& path, const kvn::log::Location& location, const char* format) {
  if (!IsObsoletePath(path)) return;
  if (!path.IsValid()) throw kvn::exceptions::property_error(4317, "Path is not valid");
  const std::string message = kvn::log::FormatMessage(format, PathTextUtf8(path));
  kvn::log::WriteFormatted(kvn::log::level::warning, location, "{}", message);
  // Every call used to request a dump, and other processes can make this
  // process read such paths: one dump per path text and process is enough. The
  // record is bounded (paths arrive from other processes); beyond it no dump is
  // requested any more.
  constexpr std::size_t kMaxReportedPaths = 1024;
  static std::mutex lock;
  // Never destroyed: settings are still read at exit.
  static std::set<std::wstring>& reported = *new std::set<std::wstring>;
  bool first = false;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (reported.size() < kMaxReportedPaths) first = reported.insert(path.Text()).second;
  }
  if (first) kvn::exceptions::request_dump(3, message.c_str());
}

// --- Object ---

PropertyDispatcher::PropertyDispatcher(SettingsModule* owner, kvn::settings_lite::SettingsLite* lite,
                                       DefaultsMap* defaultsMap, KorvaneStorePaths* paths)
    : module(owner), settingsLite(lite), defaults(defaultsMap), storePaths(paths) {
  UpdateIntegration();
}

PropertyDispatcher::~PropertyDispatcher() {
  registrations.clear();
  DestroyCache();
}

// --- Typed reads ---

std::int32_t PropertyDispatcher::GetPropertyOrDefault(const PropertyPath& path, std::int32_t& value) {
  return ReadTyped(path, value);
}
std::int32_t PropertyDispatcher::GetPropertyOrDefault(const PropertyPath& path, std::int64_t& value) {
  return ReadTyped(path, value);
}
std::int32_t PropertyDispatcher::GetPropertyOrDefault(const PropertyPath& path, std::wstring& value) {
  return ReadTyped(path, value);
}
std::int32_t PropertyDispatcher::GetPropertyOrDefault(const PropertyPath& path, std::vector<std::wstring>& value) {
  return ReadTyped(path, value);
}
std::int32_t PropertyDispatcher::GetPropertyOrDefault(const PropertyPath& path, std::vector<std::uint8_t>& value) {
  return ReadTyped(path, value);
}

template <typename T>
std::int32_t PropertyDispatcher::ReadTyped(const PropertyPath& path, T& value) {
  // 1. Legacy paths are read like any other after a warning.
  CheckObsoletePath(path, kReadsWhere(105), "GetPropertyOrDefault invoked with obsolete path \"{}\"");

  // 2. A client asks the service first and reads locally when that fails.
  if (ModeAsksService(module->GetIntegrationMode())) {
    try {
      return GetPropertyOrDefaultRemote(path, value);
    } catch (const kvn::event_routing::request_was_not_processed&) {
    } catch (const kvn::exceptions::error& e) {
      if (e.code() != 2250) kvn::log::LogException(kReadsWhere(125), e);
    }
  }

  // 3.
  const bool servers = IsServersPath(path);
  const bool cacheable = IsCacheableType(path.Type());

  // 4. The cache. Both locks are held only for the lookup, which copies the
  // entry; a hit hashes the path text once. On a miss the generation is taken
  // before the sources are read, so that the fill sees a change resolved in
  // between.
  const PropertyCache* sampled = nullptr;
  PropertyCache::Generation generation;
  if (cacheable) {
    CachedProperty entry;
    std::int32_t found = 3;
    {
      const srw_shared_lock hold(cacheLock);
      if (cache) {
        sampled = cache.get();
        {
          const srw_shared_lock entries(cache->Lock());
          found = cache->Lookup(path, entry);
        }
        if (found != 0) generation = cache->GetGeneration(path);
      }
    }
    if (found == 0) {
      if (!entry.value) return 3;
      try {
        value = ConvertCached<T>(std::move(entry.value->value));
        if (servers)
          kvn::log::WriteFormatted(kvn::log::level::info, kReadsWhere(160), "Property {} read from cache with origin {}",
                                   path.Text(), entry.origin);
        return 0;
      } catch (const kvn::exceptions::error&) {
        // A cached value of another form: read the sources again.
      }
      const srw_shared_lock hold(cacheLock);
      if (cache && cache.get() == sampled)
        generation = cache->GetGeneration(path);
      else
        sampled = nullptr;
    }
  }

  // 5. The sources, without any lock held.
  std::int32_t origin = 5;
  std::int32_t result = DefaultStoreStep(path, true, 1, origin, value);
  if (result != 0) {
    std::wstring file = storePaths->GetStoreFilePath(path);
    if (BeginsWithNoFolderMarker(file)) {
      result = 3;
    } else {
      const StoreLocation location(path, std::move(file));
      result = ReadStoreFor(location, value);
      if (result == 0) origin = 2;
    }
  }
  const bool hadDefault = result == 3567;
  if (result != 0) {
    result = DefaultStoreStep(path, false, 3, origin, value);
    if (result != 0 && hadDefault) {
      origin = 4;
      result = 0;
    }
  }

  // 6. The fill, not-found included, unless a change of the path was resolved
  // since the lookup (its value would be older than the cache's).
  if (cacheable) {
    if (beforeCacheFill) beforeCacheFill(path);
    const srw_shared_lock hold(cacheLock);
    if (cache && cache.get() == sampled) {
      std::optional<StoredValue> filled;
      if (result == 0) filled.emplace(Value(value), 0);
      cache->InsertIfUnchanged(path, filled, origin, generation);
    }
  }

  // 7.
  if (servers)
    kvn::log::WriteFormatted(kvn::log::level::info, kReadsWhere(244),
                             "Property {} read & cached with origin {} and code {}", path.GetPath(), origin, result);
  return result;
}

template <typename T>
std::int32_t PropertyDispatcher::DefaultStoreStep(const PropertyPath& path, bool constSection,
                                                  std::int32_t stepOrigin, std::int32_t& origin, T& value) {
  if (path.Type() != 1) return 3;
  const std::optional<PropertyPath> defaultStore = storePaths->GetDefaultStorePath();
  if (!defaultStore) return 3;
  std::wstring section(path.Store());
  section += L'.';
  section += path.Section();
  if (constSection) section += L".const";
  const PropertyPath overridePath(defaultStore->Type(), defaultStore->Store(), section, path.Key());
  std::wstring file = storePaths->GetStoreFilePath(overridePath);
  if (BeginsWithNoFolderMarker(file)) return 3;
  const StoreLocation location(overridePath, std::move(file));
  if (ReadStoreFor(location, value) != 0) return 3;
  origin = stepOrigin;
  return 0;
}

template <typename T>
std::int32_t PropertyDispatcher::ReadStoreFor(const StoreLocation& location, T& value) {
  if constexpr (std::is_same_v<T, std::vector<std::wstring>>)
    return ReadStoreStringList(location, value);
  else
    return ReadStoreTyped(location, value);
}

// --- Store reads ---

std::int32_t PropertyDispatcher::ReadStoreInt32(const StoreLocation& location, std::int32_t& value) {
  return ReadStoreTyped(location, value);
}
std::int32_t PropertyDispatcher::ReadStoreInt64(const StoreLocation& location, std::int64_t& value) {
  return ReadStoreTyped(location, value);
}
std::int32_t PropertyDispatcher::ReadStoreString(const StoreLocation& location, std::wstring& value) {
  return ReadStoreTyped(location, value);
}
std::int32_t PropertyDispatcher::ReadStoreBlob(const StoreLocation& location, std::vector<std::uint8_t>& value) {
  return ReadStoreTyped(location, value);
}

template <typename T>
std::int32_t PropertyDispatcher::ReadStoreTyped(const StoreLocation& location, T& value) {
  if (location.physicalPath.empty() || location.section.empty() || location.key.empty()) return 87;
  PropertyStoreServer& server = module->storeServer;
  try {
    if (!HasMode(module->GetIntegrationMode(), Mode::LocalStores)) {
      RemoteStoreHolder& holder = module->remoteStoreHolder;
      if (holder.IsAvailable()) {
        try {
          const std::int32_t code = RemoteRead(holder.GetRemoteStore(), location, value);
          server.TerminateStore();
          return code;
        } catch (const kvn::exceptions::error&) {
          // The local store server answers instead.
        }
      }
    }
    if constexpr (std::is_same_v<T, std::wstring>) {
      // The string read also removes one level of doubled quotes.
      return static_cast<std::int32_t>(server.ReadStringUnquoted(location, value));
    } else {
      const std::optional<StoredValue> stored = server.ReadValue(location);
      if (!stored) {
        server.LogAccess(3, L"read", location, nullptr);
        return 3;
      }
      const std::int32_t code = stored->attribute != 0 ? 3567 : 0;
      server.LogAccess(static_cast<std::uint32_t>(code), L"read", location, &stored->value);
      value = ConvertValue<T>(stored->value);
      return code;
    }
  } catch (const kvn::exceptions::error& e) {
    return e.code();
  }
}

std::int32_t PropertyDispatcher::ReadStoreStringList(const StoreLocation& location, std::vector<std::wstring>& value) {
  std::int32_t code = 87;
  std::wstring text;
  if (!location.physicalPath.empty() && !location.section.empty() && !location.key.empty()) {
    code = ReadStoreString(location, text);
    if (code == 3) return 3;
  }
  value = ParseStringList(text);
  return code;
}

// --- Provider INI reads ---

std::int32_t PropertyDispatcher::GetProviderIniString(const std::wstring& provider, std::wstring_view path,
                                                      std::wstring& value) {
  return ProviderIniRead(provider, path, value);
}

std::int32_t PropertyDispatcher::GetProviderIniInt32(const std::wstring& provider, std::wstring_view path,
                                                     std::int32_t& value) {
  return ProviderIniRead(provider, path, value);
}

template <typename T>
std::int32_t PropertyDispatcher::ProviderIniRead(const std::wstring& provider, std::wstring_view text, T& value) {
  PropertyPath path = KorvanePropertyPath(std::wstring(text));
  if (!defaults->GetDefault(path, value)) return 3;
  std::int32_t result;
  if (path.Store() == provider) {
    result = GetPropertyOrDefault(path, value);
  } else if (path.Store() == L"***ProviderINI***") {
    PropertyPath actual = path;
    actual.Compose(path.Scheme(), provider, path.Section(), path.Key());
    result = GetPropertyOrDefault(actual, value);
  } else {
    return 87;
  }
  return result == 3 ? 0 : result;
}

}  // namespace kvn::settings
