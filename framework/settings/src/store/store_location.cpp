/*
 * Turns loose parts or a property path into a checked store location, and a location back into a
 * property path. Both constructors fill the members first and then throw on bad input, so no
 * caller obtains an object that failed the checks; the public fields are not checked again after
 * that.
 */
#include "framework/settings/src/store/store_location.h"

#include <string_view>
#include <utility>

#include "framework/core/exceptions.h"
#include "framework/settings_accessor/store_type.h"

namespace kvn::settings {
namespace {

constexpr int kInvalidParameter = 87;

bool has_line_break(std::wstring_view text) { return text.find_first_of(L"\r\n") != std::wstring_view::npos; }

}  // namespace

StoreLocation::StoreLocation(std::int32_t type, std::wstring physical, std::wstring sectionName, std::wstring keyName)
    : storeType(type), physicalPath(std::move(physical)), section(std::move(sectionName)), key(std::move(keyName)) {
  if (storeType == 0) throw kvn::exceptions::property_error(kInvalidParameter, "Invalid store specified");
  if (physicalPath.empty()) throw kvn::exceptions::property_error(kInvalidParameter, "PhysicalPath cannot be empty");
  // The members are tested because the parameters have already been moved from.
  if (has_line_break(physicalPath) || has_line_break(section) || has_line_break(key))
    throw kvn::exceptions::property_error(kInvalidParameter, "Illegal characters in path");
}

StoreLocation::StoreLocation(const PropertyPath& propertyPath, std::wstring physical)
    : storeType(propertyPath.Type()),
      physicalPath(std::move(physical)),
      section(propertyPath.Section()),
      key(propertyPath.Key()),
      path(propertyPath) {
  if (storeType == 0)
    throw kvn::exceptions::property_error(kInvalidParameter, "Invalid store specified, check your property path");
  if (physicalPath.empty()) throw kvn::exceptions::property_error(kInvalidParameter, "PhysicalPath cannot be empty");
  // Testing the path's text covers its store name too, not just the section and key.
  if (has_line_break(physicalPath) || has_line_break(path.Text()))
    throw kvn::exceptions::property_error(kInvalidParameter, "Illegal characters in path");
}

PropertyPath StoreLocation::GetPropertyPath() const {
  if (path.IsValid()) return path;
  // A view into physicalPath, trimmed without copying. "C:\data\settings.v1.ini" becomes
  // "settings.v1.ini" and then "settings"; a name with neither backslash nor dot passes whole.
  std::wstring_view store = physicalPath;
  if (const std::size_t slash = store.rfind(L'\\'); slash != std::wstring_view::npos) store.remove_prefix(slash + 1);
  if (const std::size_t dot = store.find(L'.'); dot != std::wstring_view::npos) store = store.substr(0, dot);
  return PropertyPath(static_cast<StoreType>(storeType), store, section, key);
}

}  // namespace kvn::settings
