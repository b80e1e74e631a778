#include "kestrox/registry_export.h"

#include <cstring>
#include <optional>
#include <sstream>
#include <typeinfo>

#include "framework/core/exceptions.h"
#include "framework/core/process_storage.h"
#include "framework/instkit/installation_queries.h"
#include "framework/instkit/product_identity.h"
#include "framework/instkit/product_paths.h"
#include "framework/log/log.h"
#include "framework/system/registry.h"
#include "kestrox/payload.h"
#include "platform/base/errors.h"

namespace kvn::kestrox {

namespace {

constexpr auto where(int line) { return kvn::log::make_location("kestrox", "6B0E93A1", line); }

std::wstring properties_subkey() { return kvn::product_info::get_current_product_registry_subkey() + L"\\properties"; }

kvn::registry::key_vessel properties_key() {
  return kvn::registry::key_vessel(HKEY_LOCAL_MACHINE, properties_subkey(), KEY_WOW64_64KEY);
}

// The process-storage entry a module of the host may have set; empty when absent.
std::optional<bool> stored_use_registry() {
  auto& storage = kvn::storage::get_process_storage();
  kvn::storage::storage_lock hold(storage);
  const auto& entry = kvn::storage::find_entry(storage, "kvn::settings_av::UseRegistry", typeid(bool).name());
  if (entry.type_name.length == 0 || entry.cell == nullptr) return std::nullopt;
  bool value = false;
  void* raw = *entry.cell;
  std::memcpy(&value, &raw, sizeof(value));
  return value;
}

// The text of one registry value as the settings layer converts it; none for the
// types it does not export.
std::optional<std::wstring> value_text(HKEY key, const std::wstring& name, DWORD type) {
  const kvn::registry::key_vessel vessel(key);
  switch (type) {
    case REG_SZ: {
      std::wstring text = kvn::registry::get_string(vessel, name);
      if (text.find(L'%') != std::wstring::npos) text = kvn::registry::expand_environment_strings(text);
      return text;
    }
    case REG_DWORD:
      return std::to_wstring(kvn::registry::get_dword(vessel, name));
    case REG_QWORD:
      return std::to_wstring(kvn::registry::get_qword(vessel, name));
    case REG_BINARY: {
      const auto bytes = kvn::registry::get_binary(vessel, name);
      std::wstring text;
      for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        text += static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8));
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      return text;
    }
    default:
      // REG_MULTI_SZ has no text form; REG_EXPAND_SZ and the rest are not supported.
      return std::nullopt;
  }
}

void export_key(HKEY key, kvn::ini::section& section) {
  for (const auto& name : kvn::registry::enum_subkeys(kvn::registry::key_vessel(key))) {
    // Keyed directly: a dot in a key name must not nest sections further.
    kvn::ini::section& child = section.sections[name];
    const kvn::registry::key_handle sub =
        kvn::registry::open_key(kvn::registry::key_vessel(key, name, KEY_WOW64_64KEY), KEY_READ);
    for (const auto& [value_name, type] : kvn::registry::enum_value_names(kvn::registry::key_vessel(sub.get()))) {
      try {
        if (auto text = value_text(sub.get(), value_name, type)) child.values[value_name] = *text;
      } catch (const kvn::exceptions::error&) {
        // An unreadable value is left out.
      }
    }
    export_key(sub.get(), child);
  }
}

}  // namespace

bool UsesRegistrySettings() {
  if (const auto stored = stored_use_registry()) return *stored;
  try {
    return kvn::registry::get_dword(properties_key(), L"UseRegistry") != 0;
  } catch (const kvn::registry::exceptions::registry_error&) {
  }
  std::uint32_t version = 0xFFFFFFFF;
  bool recent = false;
  try {
    if (kvn::instkit::GetProgramVersion(&version, nullptr) && version != 0xFFFFFFFF) {
      const std::uint32_t major = version >> 24;
      const std::uint32_t minor = (version >> 16) & 0xFF;
      recent = major > 20 || (major == 20 && minor >= 7);
    }
  } catch (const std::exception&) {
  }
  if (!recent) {
    try {
      if (kvn::instkit::IsPartInstalled(core_part_name)) return false;
    } catch (const std::exception&) {
    }
  }
  try {
    const DWORD one = 1;
    kvn::registry::set_value(properties_key(), L"UseRegistry", &one, sizeof(one), REG_DWORD);
    return true;
  } catch (const kvn::registry::exceptions::registry_error&) {
    return false;
  }
}

kvn::ini::ini_file ExportStore(const std::wstring& store) {
  HKEY product = kvn::registry::open_local_machine_key(kvn::product_info::get_current_product_registry_subkey());
  if (product == nullptr) throw kvn::exceptions::error(static_cast<std::int32_t>(GetLastError()), "Unable to open the product key");
  const kvn::registry::key_handle product_key(product, true);
  kvn::ini::ini_file document;
  document.encoding = kvn::ini::text_encoding::utf16_le;
  kvn::registry::key_handle store_key;
  try {
    store_key = kvn::registry::open_key(
        kvn::registry::key_vessel(product_key.get(), L"properties\\" + store, KEY_WOW64_64KEY), KEY_READ);
  } catch (const kvn::registry::exceptions::key_not_exists&) {
    return document;
  }
  export_key(store_key.get(), document);
  return document;
}

void ExportRegistrySettings(Payload& payload) {
  try {
    if (!UsesRegistrySettings()) return;
    std::vector<std::wstring> stores;
    try {
      stores = kvn::registry::enum_subkeys(properties_key());
    } catch (const kvn::registry::exceptions::registry_error&) {
    }
    const std::wstring folder = kvn::product_info::get_brand_short_name();
    for (const auto& store : stores) {
      try {
        std::vector<std::uint8_t> bytes;
        ExportStore(store).serialize(bytes);
        auto stream = std::make_unique<std::istringstream>(std::string(bytes.begin(), bytes.end()));
        payload.contents.push_back({std::make_shared<PayloadString>(2, store + L".ini", std::move(stream)), folder, false});
      } catch (const kvn::exceptions::error& e) {
        kvn::log::LogException(where(__LINE__), e);
      }
    }
  } catch (const kvn::exceptions::error& e) {
    kvn::log::Write(7, where(__LINE__), e, "Failed to export settings from registry");
  }
}

}  // namespace kvn::kestrox
