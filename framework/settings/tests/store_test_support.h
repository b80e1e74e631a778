// Helpers of the store server and defaults tests: a settings-module stand-in
// that owns a light settings layer and store paths over folders of its own, and
// records the cache resolutions and the log lines it is asked for.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/core/process_storage.h"
#include "framework/core/text_conversion.h"
#include "framework/log/log.h"
#include "framework/settings/src/rpc/remote_store.h"
#include "framework/settings/src/rpc/remote_store_holder.h"
#include "framework/settings/src/store/settings_store_owner.h"
#include "framework/settings/src/store/store_location.h"
#include "framework/settings_accessor/map_accessor.h"
#include "framework/settings_accessor/settings_config.h"
#include "framework/settings_accessor/settings_lite.h"
#include "framework/settings_accessor/store_paths.h"
#include "platform/base/win_types.h"
#include "platform/files/files.h"

namespace kvn::settings::testing {

// The code and message of the kvn::exceptions::error that `f` throws; {0, ""}
// when it throws none.
template <typename F>
std::pair<int, std::string> error_of(F&& f) {
  try {
    f();
  } catch (const kvn::exceptions::error& e) {
    return {e.code(), e.what()};
  }
  return {0, {}};
}

inline void publish_store_folders(const std::wstring& ini, const std::wstring& def) {
  SettingsConfig config;
  config.StorePathIni = ini;
  config.StorePathDef = def;
  config.PublishStorePaths();
}

struct Resolution {
  kvn::settings_accessor::ChangeType kind;
  std::wstring path;
  std::optional<kvn::settings_accessor::StoredValue> value;
  std::int32_t origin;
};

// The module as the store server and the defaults see it. The INI folder is
// C:\kvn_settings_tests\<name>\ini\, the definition folder ...\def\; "mem"
// stores are maps.
class TestOwner : public ISettingsStoreOwner {
 public:
  explicit TestOwner(const std::wstring& name) {
    root = L"C:\\kvn_settings_tests\\" + name + L"\\";
    CreateDirectoryW(L"C:\\kvn_settings_tests", nullptr);
    CreateDirectoryW(root.c_str(), nullptr);
    CreateDirectoryW((root + L"ini").c_str(), nullptr);
    CreateDirectoryW((root + L"def").c_str(), nullptr);
    publish_store_folders(root + L"ini", root + L"def");
    paths = std::make_unique<KorvaneStorePaths>(*this);
    // As the module does: every "mem" location is a new map.
    lite.SetGenericAccessor(L"mem", [](std::wstring_view) { return kvn::settings_accessor::MakeMapAccessor(); });
  }
  ~TestOwner() override {
    paths.reset();
    publish_store_folders(L"", L"");
  }

  const ProductPluginDescriptor* GetProductPluginDescriptor() const override { return plugin; }
  kvn::settings_lite::SettingsLite& GetSettingsLite() override { return lite; }
  SRWLOCK& GetPropertyCacheLock() override { return cacheLock; }
  PropertyPathMap* GetPropertyCache() override { return nullptr; }
  std::int32_t GetStoreIntegrationMode() const override { return mode; }
  bool IsStoreAccessLogging() const override { return logging; }
  IStorePaths& GetStoreOwnerPaths() override { return *paths; }
  RemoteStoreHolder& GetRemoteStoreHolder() override { return holder; }
  void ResolveCachedChange(kvn::settings_accessor::ChangeType kind, const PropertyPath& path,
                           const std::optional<kvn::settings_accessor::StoredValue>& value,
                           std::int32_t origin) override {
    resolutions.push_back({kind, path.Text(), value, origin});
  }

  std::wstring IniFolder() const { return root + L"ini\\"; }
  std::wstring DefFolder() const { return root + L"def\\"; }

  std::wstring root;
  const ProductPluginDescriptor* plugin = nullptr;
  kvn::settings_lite::SettingsLite lite;
  SRWLOCK cacheLock = SRWLOCK_INIT;
  std::int32_t mode = 13;
  bool logging = false;
  std::unique_ptr<KorvaneStorePaths> paths;
  // Without a remote store until a test sets `remote`.
  std::function<std::unique_ptr<RemoteStore>()> remote;
  RemoteStoreHolder holder{nullptr, [this] { return remote ? remote() : nullptr; }};
  std::vector<Resolution> resolutions;
};

// The messages of the log records written since the object was made, by module
// tag. The record list only sees what some sink takes: a log file takes level 0.
// The capture begins at a marker record of its own rather than at the list's
// length when it was made: records logged while the logger had no file (by an
// earlier test of the process) wait in the logger and reach the list ahead of the
// next record written, which would put them after a position taken by count.
class LogCapture {
 public:
  LogCapture() : marker_(L"log capture " + std::to_wstring(++made_) + L" begins") {
    CreateDirectoryW(L"C:\\kvn_settings_tests", nullptr);
    const auto logger = kvn::log::GetLogger();
    logger->AddLogFile(L"C:\\kvn_settings_tests\\tests.log", 4000000, 0);
    // Bounded, so that a binary run many times over doesn't read an ever longer list;
    // far more than any test logs after its marker.
    logger->SetRecordListOutput(0, 20000);
    constexpr auto where = kvn::log::make_location("kvn_test", "7E57CA97", __LINE__);
    logger->LogW(0, where, marker_);
  }
  std::vector<std::wstring> Messages(const std::wstring& tag) const {
    std::vector<std::wstring> result;
    const auto rows = kvn::log::GetLogger()->GetRecentRecords();
    std::size_t marker = rows.size();
    while (marker > 0 && !(rows[marker - 1].size() >= 6 && rows[marker - 1][2] == kMarkerTag &&
                           rows[marker - 1][5] == marker_))
      --marker;
    if (marker == 0) {
      ADD_FAILURE() << "the log capture's marker record is not in the record list";
      return result;
    }
    for (std::size_t i = marker; i < rows.size(); ++i)
      if (rows[i].size() >= 6 && rows[i][2] == tag) result.push_back(rows[i][5]);
    return result;
  }

 private:
  static constexpr const wchar_t* kMarkerTag = L"kvn_test";
  static inline std::atomic<int> made_{0};
  std::wstring marker_;
};

// A remote store that answers from a script and records what it was asked.
class ScriptedRemoteStore : public RemoteStore {
 public:
  struct Script {
    std::uint32_t code = 0;
    bool fail = false;  // throw kvn::exceptions::error instead of answering
    std::wstring text;
    std::vector<std::wstring> calls;
  };
  explicit ScriptedRemoteStore(Script& script) : script_(script) {}

  std::uint32_t Delete(const StoreLocation* location) override { return Answer(L"Delete", location); }
  std::uint32_t ReadBlob(const StoreLocation* location, std::vector<std::uint8_t>*) override {
    return Answer(L"ReadBlob", location);
  }
  std::uint32_t Reserved(const StoreLocation* location) override { return Answer(L"Reserved", location); }
  std::uint32_t ReadString(const StoreLocation* location, std::wstring* value) override {
    const std::uint32_t code = Answer(L"ReadString", location);
    *value = script_.text;
    return code;
  }
  std::uint32_t ReadInt64(const StoreLocation* location, std::int64_t*) override {
    return Answer(L"ReadInt64", location);
  }
  std::uint32_t ReadInt32(const StoreLocation* location, std::int32_t*) override {
    return Answer(L"ReadInt32", location);
  }
  std::uint32_t WriteBlob(const StoreLocation* location, const std::vector<std::uint8_t>&) override {
    return Answer(L"WriteBlob", location);
  }
  std::uint32_t WriteString(const StoreLocation* location, const std::wstring& value) override {
    return Answer(L"WriteString " + value, location);
  }
  std::uint32_t WriteInt64(const StoreLocation* location, std::int64_t) override {
    return Answer(L"WriteInt64", location);
  }
  std::uint32_t WriteInt32(const StoreLocation* location, std::int32_t) override {
    return Answer(L"WriteInt32", location);
  }
  std::uint32_t Enumerate(const StoreLocation* location, std::vector<PropertyPath>* paths) override {
    const std::uint32_t code = Answer(L"Enumerate", location);
    paths->assign(1, PropertyPath(L"diziv://remote/S/K"));
    return code;
  }

 private:
  std::uint32_t Answer(const std::wstring& call, const StoreLocation* location) {
    script_.calls.push_back(call + L" " + location->section + L"/" + location->key);
    if (script_.fail) throw kvn::exceptions::error(1726, "remote store gone");
    return script_.code;
  }
  Script& script_;
};

// The entry of a function address in a plug-in function list.
inline std::wstring entry_of(const void* address) { return kvn::to_wide(ModuleSuffix(address).substr(1)); }

inline void publish_plugin(const std::wstring& load, const std::wstring& unload) {
  SettingsConfig::Guard guard;
  for (const auto& [name, text] : {std::pair{ProductPluginLoadFnEntryName(), load},
                                   std::pair{ProductPluginUnloadFnEntryName(), unload}}) {
    wchar_t* previous = kvn::storage::set_value<wchar_t*>(name, kvn::storage::detail::heap_string::copy_wide(text));
    kvn::storage::detail::heap_string::free_wide(previous);
  }
}

}  // namespace kvn::settings::testing
