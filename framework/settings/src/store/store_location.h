// `kvn::settings::StoreLocation`: what the property store server acts on: a
// store type, the store's physical file (or registry root, or store name), a
// section and a key, and the property path the location was made from (empty
// when it was made from parts).
#pragma once

#include <cstdint>
#include <string>

#include "framework/settings_accessor/property_path.h"

namespace kvn::settings {

// The store type of an INI file named only by its physical path.
inline constexpr std::int32_t StoreTypeIniFile = 4;

struct StoreLocation {
  // From parts (as another process names a store). property_error 87 "Invalid
  // store specified" for type 0, "PhysicalPath cannot be empty", "Illegal
  // characters in path" for a CR or LF in the physical path, section or key.
  StoreLocation(std::int32_t storeType, std::wstring physicalPath, std::wstring section, std::wstring key);
  // From a property path and the file that backs its store: type, section and
  // key come from the path. property_error 87 "Invalid store specified, check
  // your property path" for a path of type 0, "PhysicalPath cannot be empty",
  // "Illegal characters in path" for a CR or LF in the physical path or the
  // path's text.
  StoreLocation(const PropertyPath& propertyPath, std::wstring physicalPath);

  // The embedded path when it is valid; otherwise a path composed from the
  // scheme of the store type, the store name taken from the physical path (the
  // text after its last "\", cut at its first "."), the section and the key.
  // property_error 13 "Store type is unknown" for type 4 and unknown types.
  PropertyPath GetPropertyPath() const;

  std::int32_t storeType = 0;
  std::wstring physicalPath;
  std::wstring section;
  std::wstring key;
  PropertyPath path;
};

}  // namespace kvn::settings
