// `kvn::settings::TaskProperties`: the settings module's task properties. The
// template's "***TaskGUID***" section is replaced by the task identifier; reads
// go through the dispatcher's typed reads starting from the template's default,
// writes through the module's writes. For the keys "Label" and "Comment" a text
// equal to one of the caller module's string resources (identifiers from 1000
// upward) is stored as the reference "*@<identifier>" and read back as the
// resource's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "framework/settings/task_properties_interface.h"
#include "framework/settings_accessor/property_path.h"
#include "platform/base/win_types.h"

namespace kvn::settings {

class SettingsModule;
class PropertyDispatcher;

// The string resource `id` of `module`, or nothing when the module has none.
using StringResourceLoader = std::function<std::optional<std::wstring>(HMODULE module, unsigned id)>;

class TaskProperties : public ITaskProperties {
 public:
  TaskProperties(SettingsModule* module, PropertyDispatcher* dispatcher);

  std::uint32_t GetString(HMODULE module, const wchar_t* taskId, const wchar_t* templatePath,
                          std::wstring& value) override;
  std::uint32_t GetStringToBuffer(HMODULE module, const wchar_t* taskId, const wchar_t* templatePath,
                                  wchar_t* buffer, std::size_t capacity) override;
  std::uint32_t GetInt32(HMODULE module, const wchar_t* taskId, const wchar_t* templatePath,
                         std::int32_t* value) override;
  std::uint32_t SetString(HMODULE module, const wchar_t* taskId, const wchar_t* templatePath,
                          const wchar_t* value) override;
  std::uint32_t SetInt32(HMODULE module, const wchar_t* taskId, const wchar_t* templatePath,
                         std::int32_t value) override;

  // Reads the callers' string resources. The platform has no string-resource
  // loader, so the default finds none and texts are stored and read as they are.
  StringResourceLoader loadString;

 private:
  SettingsModule* module_;
  PropertyDispatcher* dispatcher_;
};

// The path of the task's property: the template's scheme, store and key with the
// task identifier as the section. property_error 87 "Task wildcard not found in
// property path" when the template's section is not exactly "***TaskGUID***".
PropertyPath SubstituteTaskWildcard(const PropertyPath& templatePath, const wchar_t* taskId);

}  // namespace kvn::settings
