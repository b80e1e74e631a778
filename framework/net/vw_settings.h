// The settings reads of the submit-backend client and its request identity,
// made through the process's settings module. Kept in one place so that the
// client's code depends only on these three operations.
#pragma once

#include <cstdint>
#include <string>

namespace kvn::vw::detail {

// Buffer size, in wide characters, of the reads into a caller buffer.
inline constexpr std::size_t setting_buffer_chars = 261;

class settings_reader {
 public:
  virtual ~settings_reader() = default;
  // Whether the settings module can be acquired.
  virtual bool Load() = 0;
  // The stored text, or `fallback` when no store has the property.
  virtual std::wstring ReadString(const std::wstring& path, const std::wstring& fallback) = 0;
  // Reads into a buffer of setting_buffer_chars wide characters: 0 on success,
  // else an error code (the buffer is then undefined).
  virtual std::int32_t ReadIntoBuffer(const std::wstring& path, wchar_t* buffer) = 0;
};

// The reader in use: the settings module's, unless a test put another in place.
settings_reader& settings();

// Puts `reader` in place of the settings module's reader (null restores it).
void set_settings_reader_for_testing(settings_reader* reader) noexcept;

}  // namespace kvn::vw::detail
