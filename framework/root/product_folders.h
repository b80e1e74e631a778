// The product's folders: program, data and temporary folders and the named folders,
// resolved from registry values under the product key with fallbacks next to the
// executable, and the choice between INI and registry settings.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "framework/root/path_buffer.h"

namespace kvn::root {

struct named_folder_row {
  const wchar_t* value;
  const wchar_t* subfolder;            // of the data folder; null: none
  const wchar_t* security_descriptor;  // SDDL; null: none
};
inline constexpr std::size_t named_folder_count = 7;
const std::array<named_folder_row, named_folder_count>& named_folder_rows();

struct product_folder_record {
  PathBuffer product_key;
  PathBuffer oem_name;
  PathBuffer temp_override;
  PathBuffer temp_folder;
  PathBuffer program_folder;
  PathBuffer data_folder;
  PathBuffer settings_ini;
  PathBuffer windows_directory;  // with a trailing '\'
  std::array<PathBuffer, named_folder_count> named;  // in the order of named_folder_rows()
  std::string journal_utf8;
};

// The process-wide record; null before the first attach and after the last detach.
product_folder_record* product_folders();

// Reads `value_name` under `key` (HKEY_LOCAL_MACHINE, 64-bit view) and accepts it
// (blanks and separators trimmed) when no subfolder is given or check_folder accepts
// it; else the base folder with the subfolder, then the base itself. 0, or 3 with an
// empty result when nothing was accepted.
DWORD resolve_folder(PathBuffer& result, const wchar_t* value_name, const wchar_t* key, const std::wstring& base,
                     const wchar_t* subfolder, const wchar_t* const* required_files, int count,
                     const wchar_t* security_descriptor);
// count > 0: every required file exists in the folder; 0: the folder exists; < 0: it
// exists or was created.
bool check_folder(const std::wstring& folder, const wchar_t* const* required_files, int count,
                  const wchar_t* security_descriptor);
// 1 created, -1 existed, 0 failed.
int create_folder(const std::wstring& folder, const wchar_t* security_descriptor);
// True when the settings live in the registry (the path out is then the registry key).
bool choose_settings_source(std::wstring& path);

// Resolves the product folders and then the named folders into the record.
void resolve_product_folders(product_folder_record& record);

namespace detail {
bool allocate_folder_record();
void free_folder_record();
// Forgets the once-per-process decisions (tests).
void reset_folder_decisions();
void close_tracker_device();
}  // namespace detail

}  // namespace kvn::root
