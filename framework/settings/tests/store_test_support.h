// Helpers of the store server and defaults tests: a settings-module stand-in
// that owns a light settings layer and store paths over folders of its own, and
// records the cache resolutions and the log lines it is asked for.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "framework/log/log.h"
#include "framework/settings/src/rpc/remote_store_holder.h"
#include "framework/settings/src/store/settings_store_owner.h"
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
class LogCapture {
 public:
  LogCapture() {
    CreateDirectoryW(L"C:\\kvn_settings_tests", nullptr);
    kvn::log::GetLogger()->AddLogFile(L"C:\\kvn_settings_tests\\tests.log", 4000000, 0);
    kvn::log::GetLogger()->SetRecordListOutput(0, ~std::uint64_t{0});
    skip_ = kvn::log::GetLogger()->GetRecentRecords().size();
  }
  std::vector<std::wstring> Messages(const std::wstring& tag) const {
    std::vector<std::wstring> result;
    const auto rows = kvn::log::GetLogger()->GetRecentRecords();
    for (std::size_t i = skip_; i < rows.size(); ++i)
      if (rows[i].size() >= 6 && rows[i][2] == tag) result.push_back(rows[i][5]);
    return result;
  }

 private:
  std::size_t skip_ = 0;
};

}  // namespace kvn::settings::testing
