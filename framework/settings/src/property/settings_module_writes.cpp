// The settings interface's writes and deletions by property path, by path text
// and by INI file location: each converts its arguments and hands them to the
// dispatcher inside the interface guard.
#include <cstdint>
#include <string>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/settings/src/property/settings_module.h"

namespace kvn::settings {
namespace {

// Deletions pass this text to the guard as well as writes, so the text alone doesn't tell which of
// the two was running.
constexpr const char* kSet = "Error setting property";

// The location of an INI file named by its path. Null texts are refused with 87;
// a null key counts as empty (the whole section) only where `keyMayBeNull`.
StoreLocation IniFileLocation(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                              bool keyMayBeNull = false) {
  // A null section is refused even when a null key is allowed, because a location always needs a
  // section. Only null is tested here: empty texts go on to the StoreLocation constructor.
  if (physical_path == nullptr || section == nullptr || (key == nullptr && !keyMayBeNull))
    throw kvn::exceptions::property_error(87, "Invalid argument");
  // The key can be null at this point only if the caller allowed it. For example, section L"Main"
  // with a null key and keyMayBeNull true gives a location with section L"Main" and key L"".
  return StoreLocation(StoreTypeIniFile, physical_path, section, key != nullptr ? key : L"");
}

}  // namespace

// --- By property path (36-39, 73).
std::int32_t SettingsModule::WriteProperty(const PropertyPath& path, const std::vector<std::wstring>& value) {
  // The lambda captures its arguments by reference, which holds because the guard has to run it to
  // produce the result returned here. The arguments need to live only as long as this call.
  return PropertyOperationGuard(kSet, [&] { return dispatcher.WriteProperty(path, value); });
}
std::int32_t SettingsModule::WriteProperty(const PropertyPath& path, const wchar_t* value) {
  return PropertyOperationGuard(kSet, [&] { return dispatcher.WriteProperty(path, value); });
}
std::int32_t SettingsModule::WriteProperty(const PropertyPath& path, std::int64_t value) {
  return PropertyOperationGuard(kSet, [&] { return dispatcher.WriteProperty(path, value); });
}
// The value keeps its 32-bit type up to the dispatcher call, whereas the INI location overload for
// the same type widens it to 64 bits first.
std::int32_t SettingsModule::WriteProperty(const PropertyPath& path, std::int32_t value) {
  return PropertyOperationGuard(kSet, [&] { return dispatcher.WriteProperty(path, value); });
}
std::int32_t SettingsModule::WriteProperty(const PropertyPath& path, const std::vector<std::uint8_t>& value) {
  return PropertyOperationGuard(kSet, [&] { return dispatcher.WriteProperty(path, value); });
}

// --- By path text (40-43, 74).
std::int32_t SettingsModule::WriteProperty(const wchar_t* path, const std::vector<std::wstring>& value) {
  // ConvertPath is called within the lambda, not before it, so an exception raised while
  // converting the text occurs under the guard just like one from the write itself. The other
  // overloads that take path text and convert it keep the same order.
  return PropertyOperationGuard(kSet, [&] { return dispatcher.WriteProperty(ConvertPath(path), value); });
}
std::int32_t SettingsModule::WriteProperty(const wchar_t* path, const wchar_t* value) {
  return PropertyOperationGuard(kSet, [&] { return dispatcher.WriteProperty(ConvertPath(path), value); });
}
std::int32_t SettingsModule::WriteProperty(const wchar_t* path, std::int64_t value) {
  return PropertyOperationGuard(kSet, [&] { return dispatcher.WriteProperty(ConvertPath(path), value); });
}
std::int32_t SettingsModule::WriteProperty(const wchar_t* path, std::int32_t value) {
  return PropertyOperationGuard(kSet, [&] { return dispatcher.WriteProperty(ConvertPath(path), value); });
}
std::int32_t SettingsModule::WriteProperty(const wchar_t* path, const std::vector<std::uint8_t>& value) {
  // Unlike its siblings, this overload doesn't call ConvertPath: the dispatcher's
  // WritePropertyBlob receives the path text as it came.
  return PropertyOperationGuard(kSet, [&] { return dispatcher.WritePropertyBlob(path, value); });
}

// --- By INI file location (44-47, 75).
std::int32_t SettingsModule::WriteProperty(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                                           const std::vector<std::wstring>& value) {
  // The location is built within the lambda, so the property_error 87 for a null argument is
  // thrown under the guard and not straight at the caller. The key must not be null here, since
  // keyMayBeNull keeps its default of false.
  return PropertyOperationGuard(
      kSet, [&] { return dispatcher.WriteProperty(IniFileLocation(physical_path, section, key), value); });
}
std::int32_t SettingsModule::WriteProperty(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                                           const std::wstring& value) {
  // The dispatcher gets a pointer, so the text ends at its first NUL: a value holding L"ab", a NUL
  // and L"cd" arrives as L"ab". The pointer itself is never null, as it comes from a std::wstring.
  return PropertyOperationGuard(
      kSet, [&] { return dispatcher.WriteProperty(IniFileLocation(physical_path, section, key), value.c_str()); });
}
std::int32_t SettingsModule::WriteProperty(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                                           std::int64_t value) {
  return PropertyOperationGuard(
      kSet, [&] { return dispatcher.WriteProperty(IniFileLocation(physical_path, section, key), value); });
}
std::int32_t SettingsModule::WriteProperty(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                                           std::int32_t value) {
  // The cast selects the 64-bit overload. Without it the call would resolve to this same method
  // and recurse without end. Sign is kept, so -1 stays -1, and the guard is entered once, in the
  // overload called.
  return WriteProperty(physical_path, section, key, static_cast<std::int64_t>(value));
}
std::int32_t SettingsModule::WriteProperty(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                                           const std::vector<std::uint8_t>& value) {
  // Bytes addressed by file location go through the dispatcher's ordinary WriteProperty, not
  // through WritePropertyBlob as they do for path text.
  return PropertyOperationGuard(
      kSet, [&] { return dispatcher.WriteProperty(IniFileLocation(physical_path, section, key), value); });
}

// --- Deletions (49-51).
std::int32_t SettingsModule::DeleteProperty(const PropertyPath& path) {
  return PropertyOperationGuard(kSet, [&] { return dispatcher.DeleteProperty(path); });
}
std::int32_t SettingsModule::DeleteProperty(const wchar_t* path) {
  return PropertyOperationGuard(kSet, [&] { return dispatcher.DeleteProperty(ConvertPath(path)); });
}
std::int32_t SettingsModule::DeleteProperty(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key) {
  // The last argument lets a null key through, which no write does. A null key and an empty key
  // therefore build the same location, the one for the whole section, so a caller that means a
  // single property must pass a non-empty key.
  return PropertyOperationGuard(
      kSet, [&] { return dispatcher.DeleteProperty(IniFileLocation(physical_path, section, key, true)); });
}

}  // namespace kvn::settings
