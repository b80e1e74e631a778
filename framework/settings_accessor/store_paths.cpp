// The store paths: the folders and fixed files taken from the settings
// configuration, the store table, the factories and the stacked "config" store.
#include "framework/settings_accessor/store_paths.h"

#include <exception>
#include <utility>

#include "framework/core/exceptions.h"
#include "framework/core/nocase.h"
#include "framework/core/srw_guards.h"
#include "framework/instkit/product_paths.h"
#include "framework/log/log.h"
#include "framework/settings_accessor/ini_accessor.h"
#include "framework/settings_accessor/map_accessor.h"
#include "framework/settings_accessor/registry_accessor.h"
#include "framework/settings_accessor/settings_config.h"
#include "platform/registry/registry.h"

namespace kvn::settings {
namespace {

using kvn::settings_accessor::AccessorBase;
using kvn::threading::srw_exclusive_lock;
using kvn::threading::srw_shared_lock;

constexpr int kInvalidLocation = 13;

constexpr kvn::log::Location where(int line) noexcept { return kvn::log::make_location("settings", "C7D14F54", line); }

// Marked noreturn so that a function returning a value, such as GetStoreFilePath, can end a branch
// with this call.
[[noreturn]] void throw_invalid_location() {
  throw kvn::exceptions::property_error(kInvalidLocation, "Property path points to an invalid location");
}

// Tests the prefix only. A text such as "HKEY_OTHER\x" passes here and is then refused by
// ParseRegistryLocation with error 161.
bool is_registry_location(std::wstring_view location) {
  constexpr std::wstring_view prefix = L"HKEY_";
  return location.size() >= prefix.size() && kvn::strings::icompare(location.substr(0, prefix.size()), prefix) == 0;
}

// The folder joined with a plain store name, its extension replaced.
std::wstring file_in_folder(std::wstring_view folder, std::wstring_view store, std::wstring_view extension) {
  // Checked before joining, because a separator, a drive colon or ".." in the name could lead out
  // of the folder.
  if (!IsPlainStoreName(store)) throw_invalid_location();
  std::wstring_view stem = store;
  const std::size_t dot = stem.rfind(L'.');
  // Cuts from the last dot: folder "C:\Data", store "net.old" and extension "ini" give
  // "C:\Data\net.ini", the same file as store "net". A dot in first place is kept, so ".net"
  // becomes ".net.ini".
  if (dot != std::wstring_view::npos && dot != 0) stem = stem.substr(0, dot);
  std::wstring file = EnsureTrailingBackslash(std::wstring(folder));
  file.append(stem).append(L".").append(extension);
  return file;
}

std::shared_ptr<AccessorBase> make_ini_accessor(std::wstring_view file) {
  return std::make_shared<kvn::settings_accessor::IniAccessor>(file, 3);
}

std::shared_ptr<AccessorBase> make_registry_accessor(HKEY hive, std::wstring sub_key) {
  return std::make_shared<kvn::settings_accessor::RegistryAccessor>(hive, std::move(sub_key), 3);
}

// An accessor of a store of the "registry" scheme. "ControlSet" is the machine's
// service configuration: it is readable through property paths, never writable
// (property paths also arrive from other processes' settings requests).
std::shared_ptr<AccessorBase> make_registry_store_accessor(std::wstring_view store) {
  const std::int32_t flags = store == L"ControlSet" ? 1 : 3;
  return std::make_shared<kvn::settings_accessor::RegistryAccessor>(RegistryStoreToHive(store),
                                                                    RegistryStoreToSubKey(store), flags);
}

}  // namespace

// The explicit length 4 keeps the NUL in the refused set; without it the view would end after the
// colon. Two dots are refused anywhere in the name, so "a..b" fails as well, and so does an empty
// name.
bool IsPlainStoreName(std::wstring_view store) {
  // A NUL would end the file name early where the file system reads it.
  constexpr std::wstring_view refused(L"\\/:\0", 4);
  return !store.empty() && store.find_first_of(refused) == std::wstring_view::npos &&
         store.find(L"..") == std::wstring_view::npos;
}

// An empty text stays empty instead of becoming "\", so a folder that is not set can still be
// recognised by its emptiness.
std::wstring EnsureTrailingBackslash(std::wstring text) {
  if (!text.empty() && text.back() != L'\\') text.push_back(L'\\');
  return text;
}

std::wstring_view SettingsIniFileName(kvn::product_info::BrandId brand) {
  return brand == kvn::product_info::brand_korvane ? L"korvane5.ini" : L"settings.ini";
}

// The brand is read once, on the first call, and the returned view stays valid until the process
// ends.
std::wstring_view SettingsIniFileName() {
  // Never destroyed: settings stores may be opened at exit.
  static const std::wstring& name =
      *new std::wstring(SettingsIniFileName(kvn::product_info::get_product_identity().brand_id));
  return name;
}

// Splits at the first backslash: "HKEY_CURRENT_USER\Software\X" gives that hive and "Software\X".
// Hive names are compared without case but must be written in full. The sub key may come out
// empty, as for "HKEY_USERS\", but the backslash itself is required. The returned hive is a
// predefined handle and needs no closing.
std::pair<HKEY, std::wstring> ParseRegistryLocation(std::wstring_view location) {
  const std::size_t separator = location.find(L'\\');
  if (separator == std::wstring_view::npos)
    throw kvn::exceptions::property_error(kInvalidLocation, "Path is missing delimiter, splitting hive and path within");
  const std::wstring_view hive = location.substr(0, separator);
  const std::pair<std::wstring_view, HKEY> hives[] = {
      {L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT}, {L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
      {L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {L"HKEY_USERS", HKEY_USERS},
      {L"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG}};
  for (const auto& [name, key] : hives)
    if (kvn::strings::icompare(hive, name) == 0) return {key, std::wstring(location.substr(separator + 1))};
  throw kvn::exceptions::property_error(161, "Unsupported registry hive");
}

// Puts exactly one separator between two non-empty parts: "A" with "B", "A\" with "B" and "A\"
// with "\B" all give "A\B". With an empty sub key the name is returned unchanged, including a
// leading separator.
std::wstring JoinRegistryPath(std::wstring_view sub_key, std::wstring_view name) {
  if (sub_key.empty()) return std::wstring(name);
  const auto is_separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  std::wstring result(sub_key);
  const bool sub_key_ends = is_separator(sub_key.back());
  const bool name_starts = !name.empty() && is_separator(name.front());
  if (sub_key_ends && name_starts)
    name.remove_prefix(1);
  else if (!sub_key_ends && !name_starts)
    result.push_back(L'\\');
  result.append(name);
  return result;
}

// The returned function owns its copies of folder and extension, so it keeps using the old folder
// until a new creator is registered. The store name is checked on each call, and the exception for
// a bad name passes through GetAccessor to the caller.
std::function<std::shared_ptr<AccessorBase>(std::wstring_view)> iniAccessorCreator(std::wstring folder,
                                                                                   std::wstring extension) {
  return [folder = std::move(folder), extension = std::move(extension)](std::wstring_view store) {
    return make_ini_accessor(file_in_folder(folder, store, extension));
  };
}

// --- KorvaneStorePaths ---

KorvaneStorePaths::KorvaneStorePaths(IStorePathsOwner& owner)
    : settings_ini_name_(SettingsIniFileName()), owner_(owner) {
  // Without a descriptor, or with a null third entry, plugin_ stays empty and the built-in stores
  // are used. This has to come before ApplyConfiguration, which leads to RefreshPredefinedLookup,
  // where plugin_ decides who sets up the stores.
  if (const ProductPluginDescriptor* descriptor = owner_.GetProductPluginDescriptor()) {
    if (descriptor->entries[2] != nullptr) {
      const auto factory = reinterpret_cast<StorePathsPluginFactory>(descriptor->entries[2]);
      plugin_.reset(factory(&owner_.GetSettingsLite()));
    }
  }
  // The config store starts with one layer. It must be set before ApplyConfiguration, because
  // BuildConfigAggregate reads the list during that call.
  config_layers_.assign(1, PropertyPath(StoreTypeRador, L"config"));
  SettingsConfig config;
  {
    // The configuration lock covers just the load; folders are resolved and stores registered
    // after it is released.
    const SettingsConfig::Guard guard;
    config.LoadStorePaths();
  }
  ApplyConfiguration(config.StorePathIni, config.StorePathDef);
  auto& lite = owner_.GetSettingsLite();
  lite.AddSchemeAlias(L"korvanecfg", L"diziv");
  lite.AddSchemeAlias(L"korvanedef", L"rador");
  lite.AddStoreAlias(L"diziv", L"korvane5", L"settings");
}

KorvaneStorePaths::~KorvaneStorePaths() = default;

// The path getters call this without force, so folders published since the last access are picked
// up on the next one.
void KorvaneStorePaths::ReloadConfiguration(bool force) {
  SettingsConfig config;
  {
    const SettingsConfig::Guard guard;
    config.LoadStorePaths();
  }
  if (!force) {
    const std::lock_guard lock(folders_.mutex);
    // Compares the configured texts as they were last applied, not the resolved folders. An empty
    // text therefore equals an earlier empty one, and the default folder is not worked out again.
    if (config.StorePathIni == folders_.applied_ini && config.StorePathDef == folders_.applied_def) return;
  }
  ApplyConfiguration(config.StorePathIni, config.StorePathDef);
}

// Resolves both folders, derives the fixed file paths from them, records what was applied and then
// updates the stores. The mutexes are held only for short copies, never across the directory
// queries or the store update.
void KorvaneStorePaths::ApplyConfiguration(const std::wstring& store_path_ini, const std::wstring& store_path_def) {
  std::wstring old_ini;
  std::wstring old_def;
  {
    const std::lock_guard lock(folders_.mutex);
    old_ini = folders_.ini_folder;
    old_def = folders_.def_folder;
  }
  // Starts from the current folder, so a failure to get the data directory leaves the previous one
  // in use.
  std::wstring ini_folder = old_ini;
  if (!store_path_ini.empty()) {
    ini_folder = EnsureTrailingBackslash(store_path_ini);
  } else {
    kvn::log::WriteFormatted(
        kvn::log::level::info, where(__LINE__),
        "paths.ini_store configuration is empty, settings ini store folder to kvn::instkit::GetDataDirectory.");
    try {
      ini_folder = EnsureTrailingBackslash(kvn::product_info::get_current_product_data_dir());
    } catch (const kvn::exceptions::error& e) {
      kvn::log::log_exception(where(__LINE__), e, L"Failed to get Data directory");
    }
  }
  std::wstring def_folder;
  if (!store_path_def.empty()) {
    def_folder = EnsureTrailingBackslash(store_path_def);
  } else {
    try {
      def_folder = kvn::product_info::get_current_product_program_dir() + L"\\Setup\\";
    } catch (const std::exception& e) {
      // No folder of the current directory: without a program folder there is
      // no definition folder.
      kvn::log::log_exception(where(__LINE__), e, L"Failed to get program directory");
      // kNoFolder marks the definition folder as unavailable; RefreshPredefinedLookup tests for it
      // and then leaves the rador stores alone.
      def_folder = std::wstring(kNoFolder);
    }
  }
  {
    const std::lock_guard lock(folders_.mutex);
    folders_.ini_folder = ini_folder;
    folders_.def_folder = def_folder;
  }
  if (!def_folder.empty()) {
    const std::wstring folder = EnsureTrailingBackslash(def_folder);
    const std::lock_guard lock(files_.mutex);
    files_.servers_def = folder + L"servers.def";
    files_.config_def = folder + L"config.def";
  }
  if (!ini_folder.empty()) {
    std::wstring file = EnsureTrailingBackslash(ini_folder);
    // For a folder in the registry the result is a key and not a file:
    // "HKEY_CURRENT_USER\Software\X" gives "HKEY_CURRENT_USER\Software\X\settings". AddStore
    // recognises it by its prefix.
    if (!is_registry_location(ini_folder)) {
      std::wstring name = settings_ini_name_;
      while (!name.empty() && name.back() == L'\\') name.pop_back();
      file += name;
    } else {
      file += L"settings";
    }
    const std::lock_guard lock(files_.mutex);
    files_.settings_ini = std::move(file);
  }
  {
    const std::lock_guard lock(folders_.mutex);
    // Must be recorded before RefreshPredefinedLookup. The getters it uses call
    // ReloadConfiguration(false), which returns early only if these texts match; otherwise it
    // would apply the configuration again from within itself.
    folders_.applied_ini = store_path_ini;
    folders_.applied_def = store_path_def;
  }
  // Called with no mutex held, since it reads the folders and files back through getters that lock
  // the same mutexes.
  RefreshPredefinedLookup(old_ini, old_def);
}

void KorvaneStorePaths::RefreshPredefinedLookup(std::wstring_view old_ini_folder, std::wstring_view old_def_folder) {
  const std::wstring ini_folder = GetIniStorePath();
  const std::wstring def_folder = GetDefStorePath();
  auto& lite = owner_.GetSettingsLite();
  if (plugin_ != nullptr) {
    // A plug-in gets the resolved folders and replaces the built-in setup of the diziv and rador
    // stores; the registry scheme below is set in both cases.
    plugin_->RefreshStores(ini_folder, def_folder);
  } else {
    // An unchanged folder is skipped because SetGenericAccessor drops the scheme's existing
    // accessors. On the first run the old folder is empty, so a resolved folder is registered.
    if (ini_folder != kNoFolder && ini_folder != old_ini_folder) {
      AddStore(StoreTypeDiziv, L"settings", GetSettingsIniPath());
      if (!is_registry_location(ini_folder)) {
        lite.SetGenericAccessor(L"diziv", iniAccessorCreator(ini_folder, L"ini"));
      } else {
        // The folder is captured by value and parsed for each store. With
        // "HKEY_CURRENT_USER\Software\X\" the store "net" becomes the sub key "Software\X\net".
        lite.SetGenericAccessor(L"diziv", [ini_folder](std::wstring_view store) {
          if (!IsPlainStoreName(store)) throw_invalid_location();
          auto [hive, sub_key] = ParseRegistryLocation(ini_folder);
          return make_registry_accessor(hive, JoinRegistryPath(sub_key, store));
        });
      }
    }
    if (def_folder != kNoFolder && def_folder != old_def_folder) {
      AddStore(StoreTypeRador, L"servers", GetServersDefPath());
      lite.SetGenericAccessor(L"rador", iniAccessorCreator(def_folder, L"def"));
    }
    // Does not depend on a folder change, because UpdateStores alters the layers while the folders
    // stay the same and relies on this rebuild.
    if (def_folder != kNoFolder) {
      auto aggregate = BuildConfigAggregate();
      lite.GetStorages().AddLocationStorage(L"rador", L"config", aggregate);
      std::shared_ptr<kvn::settings_accessor::aggregating_accessor> previous;
      {
        const std::lock_guard lock(config_aggregate_mutex_);
        previous = std::exchange(config_aggregate_, aggregate);
      }
      // Done after the swap and outside the mutex. The first build has no predecessor to take over
      // from.
      if (previous != nullptr) aggregate->TakeOverFrom(*previous);
    }
  }
  lite.SetGenericAccessor(L"registry", [](std::wstring_view store) -> std::shared_ptr<AccessorBase> {
    auto accessor = make_registry_store_accessor(store);
    // Registry stores made here have their external watch stopped whatever the
    // ExternalWatchEnabled switch says.
    accessor->StopExternalWatch();
    return accessor;
  });
}

// Adds one new accessor per layer, in list order, under the shared layers lock. A layer whose
// accessor cannot be made ends the build with its exception, so the aggregate registered before
// stays in place.
std::shared_ptr<kvn::settings_accessor::aggregating_accessor> KorvaneStorePaths::BuildConfigAggregate() {
  auto aggregate = std::make_shared<kvn::settings_accessor::aggregating_accessor>();
  std::wstring described;
  {
    const srw_shared_lock lock(config_layers_lock_);
    for (const PropertyPath& layer : config_layers_) {
      aggregate->AddAccessor(CreateAccessor(layer.Type(), layer.Store()));
      std::wstring description = std::wstring(layer.Scheme()) + L"://" + std::wstring(layer.Store());
      // The file path is used only for the log text here, so a failure to get it leaves the layer
      // described by scheme and store alone.
      try {
        description += L" (" + GetStoreFilePath(layer) + L")";
      } catch (const std::exception&) {
      }
      if (!described.empty()) described += L", ";
      described += description;
    }
  }
  kvn::log::WriteFormatted(kvn::log::level::debug, where(__LINE__), "Aggregating accessor for {}://{} from: {}",
                           std::wstring_view(L"rador"), std::wstring_view(L"config"), described);
  return aggregate;
}

// Makes a new accessor on each call and registers it nowhere. The two file types go through
// GetStoreFilePath, so a plug-in's answer or a row added by AddStore decides which file is opened.
std::shared_ptr<AccessorBase> KorvaneStorePaths::CreateAccessor(StoreType type, std::wstring_view store) {
  switch (type) {
    case StoreTypeDiziv:
    case StoreTypeRador:
      return make_ini_accessor(GetStoreFilePath(PropertyPath(type, store)));
    case StoreTypeRegistry:
      return make_registry_store_accessor(store);
    case StoreTypeMem:
      return kvn::settings_accessor::MakeMapAccessor();
    default:
      throw kvn::exceptions::property_error(87, "Invalid store specified");
  }
}

// Asks the plug-in first, then the store table, then derives a path from the folders. An error of
// type kvn::exceptions::error from the plug-in is not final: the built-in steps are tried next.
// Other exceptions pass to the caller.
std::wstring KorvaneStorePaths::GetStoreFilePath(const PropertyPath& path) {
  if (plugin_ != nullptr) {
    ReloadConfiguration(false);
    try {
      std::wstring out;
      plugin_->GetStoreFilePath(out, path);
      return out;
    } catch (const kvn::exceptions::error&) {
    }
  }
  ReloadConfiguration(false);
  {
    const srw_shared_lock lock(store_table_lock_);
    const auto found = store_table_.find({path.Type(), std::wstring(path.Store())});
    if (found != store_table_.end()) return found->second;
  }
  switch (path.Type()) {
    case StoreTypeDiziv:
      return file_in_folder(GetIniStorePath(), path.Store(), L"ini");
    case StoreTypeRador:
      if (path.Store() == L"config") return GetConfigDefPath();
      return file_in_folder(GetDefStorePath(), path.Store(), L"def");
    case StoreTypeRegistry:
    case StoreTypeMem:
      // These stores have no file, so the store name itself is returned.
      return std::wstring(path.Store());
    default:
      throw_invalid_location();
  }
}

void KorvaneStorePaths::AddStore(StoreType type, std::wstring_view store, std::wstring_view location) {
  {
    const srw_exclusive_lock lock(store_table_lock_);
    std::wstring& row = store_table_[{type, std::wstring(store)}];
    // A new row is empty and goes on to registration. The same location again, compared without
    // case, returns here, so the accessor in use and its state are kept.
    if (!row.empty() && kvn::strings::icompare(row, location) == 0) return;
    row.assign(location);
  }
  std::shared_ptr<AccessorBase> accessor;
  // The location and not the store type decides between a registry and an INI accessor, so a diziv
  // store can live in either.
  if (!is_registry_location(location)) {
    accessor = make_ini_accessor(location);
  } else {
    auto [hive, sub_key] = ParseRegistryLocation(location);
    accessor = make_registry_accessor(hive, std::move(sub_key));
  }
  owner_.GetSettingsLite().GetStorages().AddLocationStorage(StoreTypeToScheme(type), store, accessor);
}

bool KorvaneStorePaths::RemoveStore(StoreType type, std::wstring_view store) {
  {
    const srw_exclusive_lock lock(store_table_lock_);
    // A store without a row ends here, before the accessor registration and the property cache are
    // touched.
    if (store_table_.erase({type, std::wstring(store)}) == 0) return false;
  }
  owner_.GetSettingsLite().GetStorages().RemoveLocationStorage(StoreTypeToScheme(type), store);
  const PropertyPath store_path(type, store);
  // The cache pointer's lock is held around the whole use so that the cache cannot be exchanged
  // meanwhile; the cache's own lock is taken inside it, in that order.
  const srw_shared_lock cache_pointer_lock(owner_.GetPropertyCacheLock());
  if (PropertyPathMap* cache = owner_.GetPropertyCache()) {
    const srw_exclusive_lock cache_lock(cache->Lock());
    // The path has no key, so Erase removes the entries under this store and not a single value.
    cache->Erase(store_path);
  }
  return true;
}

// Forced, so default folders are worked out again even when the configured texts have not changed.
void KorvaneStorePaths::Refresh() { ReloadConfiguration(true); }

void KorvaneStorePaths::SetDefaultStore(StoreType type, std::wstring_view store) {
  default_store_ = PropertyPath(type, store);
}

void KorvaneStorePaths::ResetDefaultStore() { default_store_.reset(); }

// Without a default store the result is an empty path, not an exception.
PropertyPath KorvaneStorePaths::GetDefaultStore() { return default_store_ ? *default_store_ : PropertyPath(); }

void KorvaneStorePaths::UpdateStores(const std::function<void(StoreLayers&)>& edit) {
  {
    const srw_exclusive_lock lock(config_layers_lock_);
    StoreLayers layers;
    for (const PropertyPath& layer : config_layers_) layers.emplace_back(layer.Type(), std::wstring(layer.Store()));
    // The callback edits a copy, so an exception from it leaves the layers as they were. It runs
    // under the exclusive layers lock and must not call methods that can rebuild the aggregate,
    // such as Refresh, because they take the same lock.
    edit(layers);
    std::vector<PropertyPath> updated;
    for (const auto& [type, store] : layers) updated.emplace_back(type, store);
    config_layers_ = std::move(updated);
  }
  // Outside the block because the rebuild takes the layers lock in shared mode, and forced because
  // the configured folders are unchanged, which would otherwise end the reload early.
  ReloadConfiguration(true);
}

// The member pointer selects which folder to read. The text is copied under the mutex, since a
// later reload may replace it. An empty folder is logged as an error and still returned, so
// callers have to handle an empty result.
std::wstring KorvaneStorePaths::CopyFolder(std::wstring StorePathPair::*folder, const char* missing) {
  ReloadConfiguration(false);
  std::wstring copy;
  {
    const std::lock_guard lock(folders_.mutex);
    copy = folders_.*folder;
  }
  if (copy.empty()) kvn::log::WriteFormatted(kvn::log::level::error, where(__LINE__), "{}", std::string_view(missing));
  return copy;
}

// Works like CopyFolder for the fixed file paths, which have their own mutex.
std::wstring KorvaneStorePaths::CopyFile(std::wstring StorePathSet::*file, const char* missing) {
  ReloadConfiguration(false);
  std::wstring copy;
  {
    const std::lock_guard lock(files_.mutex);
    copy = files_.*file;
  }
  if (copy.empty()) kvn::log::WriteFormatted(kvn::log::level::error, where(__LINE__), "{}", std::string_view(missing));
  return copy;
}

std::wstring KorvaneStorePaths::GetIniStorePath() {
  return CopyFolder(&StorePathPair::ini_folder,
                    "Accessing IniStore path that was not configured. Use paths.ini_store value via SetConfiguration().");
}

// The result can also be kNoFolder, which is not reported as missing here; callers that build on
// the folder compare against it.
std::wstring KorvaneStorePaths::GetDefStorePath() {
  return CopyFolder(&StorePathPair::def_folder,
                    "Accessing DefStore path that was not configured. Use paths.def_store value via SetConfiguration().");
}

// When the ini folder lies in the registry this is a registry location, so it must not be opened
// as a file without checking.
std::wstring KorvaneStorePaths::GetSettingsIniPath() {
  return CopyFile(&StorePathSet::settings_ini, "Accessing SettingsIni path that was not configured.");
}

std::wstring KorvaneStorePaths::GetServersDefPath() {
  return CopyFile(&StorePathSet::servers_def, "Accessing ServersDef path that was not configured.");
}

std::wstring KorvaneStorePaths::GetConfigDefPath() {
  return CopyFile(&StorePathSet::config_def, "Accessing ConfigDef path that was not configured.");
}

// --- PropertyPathMap ---

void PropertyPathMap::Erase(const PropertyPath& path) {
  // With a key exactly one entry is meant; without one, the path's text serves as a prefix and the
  // entries that begin with it are removed.
  if (!path.Key().empty()) {
    entries_.erase(path.GetPath());
    return;
  }
  if (entries_.empty()) return;
  const std::wstring& prefix = path.GetPath();
  for (auto it = entries_.begin(); it != entries_.end();) {
    // An entry shorter than the prefix does not match. erase returns the following iterator, so
    // the loop advances by itself only when an entry is kept.
    if (it->first.compare(0, prefix.size(), prefix) == 0 && it->first.size() >= prefix.size())
      it = entries_.erase(it);
    else
      ++it;
  }
}

}  // namespace kvn::settings
