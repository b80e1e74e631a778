#include "framework/settings/src/rpc/store_id.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/core/exceptions.h"

namespace kvn::settings {
namespace {

// Store paths with fixed files; an empty file stands for an unconfigured one.
class FixedStorePaths final : public IStorePaths {
 public:
  std::wstring settings_ini = L"C:\\Data\\settings.ini";
  std::wstring servers_def = L"C:\\Defs\\servers.def";
  std::wstring config_def = L"C:\\Defs\\config.def";

  std::wstring GetIniStorePath() override { return L"C:\\Data\\"; }
  std::wstring GetDefStorePath() override { return L"C:\\Defs\\"; }
  std::wstring GetStoreFilePath(const PropertyPath&) override { return {}; }
  void AddStore(StoreType, std::wstring_view, std::wstring_view) override {}
  bool RemoveStore(StoreType, std::wstring_view) override { return false; }
  void Refresh() override {}
  void SetDefaultStore(StoreType, std::wstring_view) override {}
  void ResetDefaultStore() override {}
  PropertyPath GetDefaultStore() override { return PropertyPath(); }
  void UpdateStores(const std::function<void(StoreLayers&)>&) override {}
  std::wstring GetSettingsIniPath() override { return Configured(settings_ini); }
  std::wstring GetServersDefPath() override { return Configured(servers_def); }
  std::wstring GetConfigDefPath() override { return Configured(config_def); }
  std::wstring_view GetSettingsIniName() override { return L"settings.ini"; }
  std::wstring_view GetServersDefName() override { return L"servers.def"; }
  std::wstring_view GetConfigDefName() override { return L"config.def"; }

 private:
  static std::wstring Configured(const std::wstring& file) {
    if (file.empty()) throw kvn::exceptions::property_error(13, "not configured");
    return file;
  }
};

TEST(MapStoreIdTest, EveryStoreId) {
  FixedStorePaths paths;
  struct Case {
    std::int32_t id;
    std::int32_t type;
    std::wstring path;
  };
  const Case cases[] = {
      {0, 1, L"C:\\Data\\settings.ini"}, {1, 2, L"C:\\Defs\\servers.def"}, {2, 2, L"C:\\Defs\\config.def"},
      {3, 3, L"LocalMachine"},           {4, 3, L"CurrentUser"},          {5, 0, L""},
      {-1, 0, L""},                      {7, 0, L""},
  };
  for (const Case& c : cases) {
    StoreIdMapping mapped = MapStoreId(paths, c.id);
    EXPECT_EQ(mapped.storeType, c.type) << "store id " << c.id;
    EXPECT_EQ(mapped.physicalPath, c.path) << "store id " << c.id;
  }
}

TEST(MapStoreIdTest, UnconfiguredFileErrorPasses) {
  FixedStorePaths paths;
  paths.servers_def.clear();
  EXPECT_THROW(MapStoreId(paths, 1), kvn::exceptions::property_error);
  EXPECT_EQ(MapStoreId(paths, 3).storeType, 3);
}

}  // namespace
}  // namespace kvn::settings
