// `kvn::settings::DefaultsMap`: the defaults of properties that no store holds.
// The values live in the light settings layer's defaults map (keyed by the
// mapped path's text without regard to case, attribute byte 1); this object
// fills it at the module's construction from the built-in table and the product
// plug-in's extra defaults, adds or replaces defaults at run time and answers
// typed lookups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "framework/settings/src/defaults/product_plugin.h"
#include "framework/settings/src/store/settings_store_owner.h"
#include "framework/settings_accessor/property_path.h"
#include "platform/base/win_types.h"
#include "platform/sync/sync_srwlock.h"

namespace kvn::settings {

class DefaultsMap {
 public:
  explicit DefaultsMap(ISettingsStoreOwner* module);
  DefaultsMap(const DefaultsMap&) = delete;
  DefaultsMap& operator=(const DefaultsMap&) = delete;

  // The built-in table, then the plug-in's extra defaults. Throws property_error
  // 4317 "Path is not valid" for a bad path and "attempted to add a default
  // twice" (-1) for a path that has a default already.
  void Build();
  // One default (the path text gets the legacy rewrite); throws as Build.
  void AddDefault(const wchar_t* path, const wchar_t* text);
  void AddDefault(const std::wstring& path, const std::wstring& text);
  // Adds or replaces the default of `path`, then resolves the cached entry
  // (origin 4): 0 when it had none, 183 when one was replaced.
  std::uint32_t SetDefault(const PropertyPath& path, const std::wstring& text);
  // True with the default converted to the type (a text that does not convert
  // throws the value's conversion error); false when the path has none (logged
  // once per path). property_error 4317 for a path that is not valid and has no
  // default.
  bool GetDefault(const PropertyPath& path, std::wstring& value);
  bool GetDefault(const PropertyPath& path, std::int64_t& value);
  bool GetDefault(const PropertyPath& path, std::int32_t& value);

  // The rows of the built-in table.
  struct Row {
    const wchar_t* path;
    const wchar_t* text;
  };
  static std::size_t BuiltInRowCount() noexcept;
  static Row BuiltInRow(std::size_t index);

 private:
  template <typename T>
  bool GetDefaultAs(const PropertyPath& path, T& value);
  void ReportMissing(const PropertyPath& path);

  ISettingsStoreOwner* module;
  // Serializes the test-and-set of AddDefault and SetDefault.
  SRWLOCK changeLock = SRWLOCK_INIT;
  std::set<std::wstring> reportedMissing;
  SRWLOCK lock = SRWLOCK_INIT;
};

}  // namespace kvn::settings
