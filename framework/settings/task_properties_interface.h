// `kvn::settings::ITaskProperties`: properties of the product's tasks, kept in
// settings paths whose section is the task's identifier. A caller names such a
// property by a template path whose section is the wildcard "***TaskGUID***" and
// passes the task identifier separately. The settings module hands out its
// implementation (`ISettingsModule::GetTaskProperties`).
//
// Results are Win32-style codes: 0 success, 3 the template path has no default,
// 87 a bad argument or a template without the wildcard, 122 a buffer too small,
// 4294967295 an unexpected error. The module handle names the module whose
// string resources hold labels and comments; it may be null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/win_types.h"

namespace kvn::settings {

class ITaskProperties {
 public:
  virtual ~ITaskProperties() = default;

  // The task's value, starting from the template path's default.
  virtual std::uint32_t GetString(HMODULE module, const wchar_t* taskId, const wchar_t* templatePath,
                                  std::wstring& value) = 0;
  // GetString into a buffer: 122 with the text cut and terminated when it does
  // not fit.
  virtual std::uint32_t GetStringToBuffer(HMODULE module, const wchar_t* taskId, const wchar_t* templatePath,
                                          wchar_t* buffer, std::size_t capacity) = 0;
  // The value (0 when the template has no default); a value outside int32 is
  // an error and leaves `value` unchanged.
  virtual std::uint32_t GetInt32(HMODULE module, const wchar_t* taskId, const wchar_t* templatePath,
                                 std::int32_t* value) = 0;
  virtual std::uint32_t SetString(HMODULE module, const wchar_t* taskId, const wchar_t* templatePath,
                                  const wchar_t* value) = 0;
  virtual std::uint32_t SetInt32(HMODULE module, const wchar_t* taskId, const wchar_t* templatePath,
                                 std::int32_t value) = 0;
};

}  // namespace kvn::settings
