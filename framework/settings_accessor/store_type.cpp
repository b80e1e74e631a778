/*
 * Translates between scheme text and store types, and maps registry store names to a hive and a
 * base sub-key. The functions keep no state of their own. An unknown scheme is logged and returned
 * as a type value, while an unknown type or hive name throws.
 */
#include "framework/settings_accessor/store_type.h"

#include "framework/core/exceptions.h"
#include "framework/instkit/product_paths.h"
#include "framework/log/log.h"
#include "platform/registry/registry.h"

namespace kvn::settings {
namespace {

constexpr int kInvalidData = 13;       // ERROR_INVALID_DATA
constexpr int kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER

}  // namespace

StoreType SchemeToStoreType(std::wstring_view scheme) {
  if (scheme == L"diziv") return StoreTypeDiziv;
  if (scheme == L"rador") return StoreTypeRador;
  if (scheme == L"mem") return StoreTypeMem;
  if (scheme == L"registry") return StoreTypeRegistry;
  // The legacy names map one way only: "korvanecfg" gives StoreTypeDiziv, which StoreTypeToScheme
  // writes back as "diziv".
  if (scheme == L"korvanecfg") return StoreTypeDiziv;
  if (scheme == L"korvanedef") return StoreTypeRador;
  if (scheme == L"rescfg") return StoreTypeRescfg;
  constexpr auto where = kvn::log::make_location("settings", "33F733B2", __LINE__);
  kvn::log::WriteFormatted(kvn::log::level::warning, where, "using unknown schema {}", std::wstring(scheme));
  return StoreTypeUnknown;
}

std::wstring_view StoreTypeToScheme(StoreType type) {
  switch (type) {
    case StoreTypeDiziv:
      return L"diziv";
    case StoreTypeRador:
      return L"rador";
    case StoreTypeRegistry:
      return L"registry";
    case StoreTypeMem:
      return L"mem";
    case StoreTypeRescfg:
      return L"rescfg";
    // StoreTypeUnknown ends up here too, so the result of an unrecognized scheme cannot be turned
    // back into text.
    default:
      throw kvn::exceptions::property_error(kInvalidData, "Store type is unknown");
  }
}

HKEY RegistryStoreToHive(std::wstring_view store) {
  // Both names share one hive; only the sub-key from RegistryStoreToSubKey tells them apart.
  if (store == L"LocalMachine" || store == L"ControlSet") return HKEY_LOCAL_MACHINE;
  if (store == L"CurrentUser") return HKEY_CURRENT_USER;
  if (store == L"ClassesRoot") return HKEY_CLASSES_ROOT;
  throw kvn::exceptions::property_error(kInvalidParameter, "Invalid registry store string");
}

std::wstring RegistryStoreToSubKey(std::wstring_view store) {
  if (store == L"ClassesRoot") return kvn::product_info::get_persistent_storage_name();
  if (store == L"ControlSet") return L"SYSTEM\\CurrentControlSet";
  return kvn::product_info::get_company_registry_key();
}

}  // namespace kvn::settings
