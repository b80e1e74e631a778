// Placeholder of the defaults map and the product plug-in record: the names and
// signatures the module calls. Replaced by the defaults map's own header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/settings_accessor/property_path.h"
#include "framework/settings_accessor/settings_config.h"

namespace kvn::settings {

class SettingsModule;
class RemoteStore;

// The record the plug-in's load function fills.
using ProductPlugin = ProductPluginDescriptor;

inline std::unique_ptr<ProductPlugin> LoadProductPlugin() { return nullptr; }
inline void UnloadProductPlugin(std::unique_ptr<ProductPlugin>& plugin) { plugin.reset(); }

class DefaultsMap {
 public:
  explicit DefaultsMap(SettingsModule* module) : module_(module) {}
  void Build() {}
  std::uint32_t SetDefault(const PropertyPath&, const std::wstring&) { return 0; }
  bool GetDefault(const PropertyPath&, std::wstring&) { return false; }
  bool GetDefault(const PropertyPath&, std::int64_t&) { return false; }
  bool GetDefault(const PropertyPath&, std::int32_t&) { return false; }

 private:
  SettingsModule* module_;
};

}  // namespace kvn::settings
