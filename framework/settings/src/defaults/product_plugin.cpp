/*
 * Loads and unloads the product plug-in through functions published in the settings configuration.
 * Each call copies the current function pointer under the configuration guard and runs it after
 * the guard is gone.
 */
#include "framework/settings/src/defaults/product_plugin.h"

#include <exception>

#include "framework/core/exceptions.h"
#include "framework/log/log.h"

namespace kvn::settings {

std::unique_ptr<ProductPlugin> LoadProductPlugin() {
  ProductPluginLoadFn load = nullptr;
  {
    SettingsConfig config;
    SettingsConfig::Guard guard;
    config.LoadProductPluginFns();
    load = config.ProductPluginLoad;
  }
  if (load == nullptr) return nullptr;
  // Starts zeroed, so slots the plug-in leaves unset read as null, which DefaultsMap::Build tests
  // for.
  auto plugin = std::make_unique<ProductPlugin>();
  try {
    load(plugin.get());
  } catch (const kvn::exceptions::error& error) {
    kvn::log::LogException(kvn::log::make_location("settings", "0E6B5FC2", __LINE__), error);
    return nullptr;
  }
  return plugin;
}

void UnloadProductPlugin(std::unique_ptr<ProductPlugin>& plugin) noexcept {
  if (plugin == nullptr) return;
  try {
    ProductPluginUnloadFn unload = nullptr;
    {
      SettingsConfig config;
      SettingsConfig::Guard guard;
      config.LoadProductPluginFns();
      unload = config.ProductPluginUnload;
    }
    if (unload != nullptr) unload();
  } catch (const std::exception& error) {
    kvn::log::LogException(kvn::log::make_location("settings", "0E6B5FC2", __LINE__), error);
  }
  // Also reached after a logged failure, so the caller's pointer ends up null.
  plugin.reset();
}

}  // namespace kvn::settings
