// Which of the maker's four brands the running program belongs to: by the brand's
// registered program folder, else by the executable's (or module's) file name.
#pragma once

#include <cstddef>
#include <string>

namespace kvn::root {

struct brand_row {
  const wchar_t* registry_key;  // under HKEY_LOCAL_MACHINE
  const wchar_t* value;
  const wchar_t* prefix;  // replaces the maker's "kvn" in device and driver names
  const wchar_t* word;
  const wchar_t* settings_ini;
};

inline constexpr int brand_count = 4;
const brand_row& brand(int number);

// The brand's registry key the default product key when no brand is known.
inline constexpr const wchar_t* default_product_key = L"Software\\KORVANE Software\\Korvane";

// Detects the brand once per process (later calls return the stored row) and copies
// its registry key, or the default key, into `buffer` (cut, always terminated).
// Returns 1 when a brand was found, else 0.
int detect_brand(wchar_t* buffer, std::size_t size);

// The detected brand's number plus one (0: none detected), prefix, word and INI name;
// "kvn", "korvane" and "korvane5.ini" while none is known.
int detected_brand_number();
const std::wstring& brand_prefix();
const std::wstring& brand_word();
const std::wstring& brand_settings_ini();

namespace detail {

// The brand whose registered program folder holds `path`, or -1.
int brand_by_program_folder(const std::wstring& path);
// The brand a file name begins with, or -1.
int brand_by_file_name(const std::wstring& path);
// The whole rule: program folders for the executable, then for the module, then
// the two file names. -1 when nothing matches.
int classify_brand(const std::wstring& executable, const std::wstring& module);
// Forgets the stored brand (tests).
void reset_detected_brand();

}  // namespace detail
}  // namespace kvn::root
