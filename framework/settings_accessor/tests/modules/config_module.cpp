// A module loaded by the settings configuration tests: it carries its own copy of
// the configuration code (and of the framework's storage code beneath it), as a
// product module of the same process does.
#include <cstring>
#include <string>

#include "framework/settings_accessor/settings_config.h"

extern "C" {

__attribute__((visibility("default"))) void* config_module_lock() { return kvn::settings::SettingsConfig::Lock(); }

// The module's plug-in load-list entry name, copied into `out` (at least 256 bytes).
__attribute__((visibility("default"))) void config_module_load_fn_entry_name(char* out) {
  const std::string name = kvn::settings::ProductPluginLoadFnEntryName();
  std::strncpy(out, name.c_str(), 255);
  out[255] = '\0';
}

// The INI store folder as the module loads it, copied into `out` (at least 256 characters).
__attribute__((visibility("default"))) void config_module_store_path_ini(wchar_t* out) {
  kvn::settings::SettingsConfig config;
  kvn::settings::SettingsConfig::Guard guard;
  config.LoadStorePaths();
  std::wcsncpy(out, config.StorePathIni.c_str(), 255);
  out[255] = L'\0';
}

// The module's current plug-in load function.
__attribute__((visibility("default"))) void* config_module_current_load_fn() {
  kvn::settings::SettingsConfig config;
  kvn::settings::SettingsConfig::Guard guard;
  config.LoadProductPluginFns();
  return reinterpret_cast<void*>(config.ProductPluginLoad);
}

__attribute__((visibility("default"))) void config_module_plugin_load(kvn::settings::ProductPluginDescriptor*) {}
}
