// The settings the crash handler reads at install, through the process's
// settings module; replaceable for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kvn::crashguard {

class crash_settings_reader {
 public:
  virtual ~crash_settings_reader() = default;
  // The 32-bit value of a path; nullopt when no store has it or the module can't be had.
  virtual std::optional<std::int32_t> ReadInt(const wchar_t* path) = 0;
  // Whether the user settings hold no value for the path.
  virtual bool IsMissing(const wchar_t* path) = 0;
  // The stored text, or `fallback`.
  virtual std::wstring ReadString(const wchar_t* path, const wchar_t* fallback) = 0;
};

crash_settings_reader& crash_settings();
// Puts `reader` in place of the settings module's reader (null restores it).
void set_crash_settings_for_testing(crash_settings_reader* reader) noexcept;

}  // namespace kvn::crashguard
