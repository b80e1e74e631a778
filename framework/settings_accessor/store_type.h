// Store types, their schemes and the stores of the "registry" scheme.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"

namespace kvn::settings {

// The kind of store a property path's scheme names. 4 is not assigned here.
enum StoreType : std::int32_t {
  StoreTypeUnknown = 0,   // unrecognized scheme: a path of this type is not valid
  StoreTypeDiziv = 1,     // "diziv": user settings (INI files, or registry keys)
  StoreTypeRador = 2,     // "rador": product definition files
  StoreTypeRegistry = 3,  // "registry": registry keys
  StoreTypeMem = 5,       // "mem": values kept in memory only
  StoreTypeRescfg = 6,    // "rescfg": carried by paths only
};

// The type of a scheme, compared with case; the legacy "korvanecfg" and
// "korvanedef" give 1 and 2. Any other scheme is logged as a warning and gives 0.
StoreType SchemeToStoreType(std::wstring_view scheme);

// The scheme of a type; throws kvn::exceptions::property_error 13 "Store type is
// unknown" for a type other than 1, 2, 3, 5, 6.
std::wstring_view StoreTypeToScheme(StoreType type);

// The hive of a registry store ("LocalMachine", "CurrentUser", "ClassesRoot",
// "ControlSet", compared with case); throws kvn::exceptions::property_error 87
// "Invalid registry store string" for any other name.
HKEY RegistryStoreToHive(std::wstring_view store);

// The base sub-key of a registry store: the brand's company key for
// "LocalMachine", "CurrentUser" and any unknown name (whose hive lookup fails),
// the brand's persistent-storage key for "ClassesRoot", "SYSTEM\CurrentControlSet"
// for "ControlSet". Throws what the product information throws.
std::wstring RegistryStoreToSubKey(std::wstring_view store);

}  // namespace kvn::settings
