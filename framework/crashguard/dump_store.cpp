#include "framework/crashguard/dump_store.h"

#include "framework/core/fatal.h"
#include "framework/core/text_conversion.h"
#include "framework/instkit/halcyne_paths.h"
#include "framework/instkit/product_identity.h"
#include "framework/instkit/product_paths.h"
#include "framework/log/log.h"
#include "framework/system/directory_listing.h"
#include "framework/system/files.h"
#include "framework/system/registry.h"
#include "framework/system/registry_errors.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"

namespace kvn::crashguard {

namespace {

constexpr auto where(int line) { return kvn::log::make_location("crashguard", "6D0B3E91", line); }

// FILETIME of 1970-01-01 and the ticks of one second.
constexpr std::int64_t unix_epoch_filetime = 116444736000000000;
constexpr std::int64_t ticks_per_second = 10000000;

std::vector<std::wstring> split_masks(const std::wstring& mask, const wchar_t* fallback) {
  const std::wstring text = mask.empty() ? std::wstring(fallback) : mask;
  std::vector<std::wstring> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto cut = text.find(L';', start);
    pieces.push_back(text.substr(start, cut == std::wstring::npos ? std::wstring::npos : cut - start));
    if (cut == std::wstring::npos) return pieces;
    start = cut + 1;
  }
}

bool is_directory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::wstring file_name_of(const std::wstring& path) {
  const auto cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

// Appends the entry of `path`; a file that can't be described is logged and left out.
void append_entry(std::vector<DumpStoreEntry>& entries, const std::wstring& path, std::int32_t kind) {
  try {
    entries.push_back(MakeDumpEntry(path, kind));
  } catch (const kvn::exceptions::error& e) {
    kvn::log::Write(kvn::log::level::error, where(__LINE__), e,
                    ("Error converting file '" + kvn::to_narrow(path) + "' to dump entry").c_str());
  }
}

std::wstring default_dump_directory() {
  const auto& identity = kvn::product_info::get_product_identity();
  if (identity.product_type == kvn::product_info::product_unknown)
    throw kvn::exceptions::fatal(192, "Unable to determine legacy product enumeration from product identifier!");
  if (identity.product_type == kvn::product_info::product_halcyne)
    return kvn::files::combine_path(kvn::product_info::get_product_halcyne_data_dir(identity.brand_id), L"Logs");
  return kvn::files::combine_path(kvn::product_info::get_current_product_data_dir(), L"log");
}

}  // namespace

DumpDirectory GetDumpDirectory(const DumpDirectory& given) {
  DumpDirectory result = given;
  if (result.directory.empty()) {
    result.directory = default_dump_directory();
    if (result.directory.empty())
      throw CrashGuardException(dump_directory_unknown, L"Cannot retrieve Korvane dump directory from registry");
    if (result.directory.back() == L'\\') result.directory.pop_back();
  }
  if (!is_directory(result.directory))
    throw CrashGuardException(dump_directory_missing, L"User-mode dump directory (KorvaneDataPath) does not exist");
  return result;
}

std::vector<DumpStoreEntry> EnumerateCrashGuardDumps(const std::wstring& directory, const std::wstring& mask,
                                                     bool recursive) {
  std::vector<DumpStoreEntry> entries;
  try {
    for (const auto& piece : split_masks(mask, L"unp*.mdmp;*.dmp"))
      for (const auto& path : kvn::files::enum_directory(directory, piece, recursive, true))
        append_entry(entries, path, CrashGuardDump);
  } catch (const kvn::exceptions::error& e) {
    kvn::log::Write(kvn::log::level::error, where(__LINE__), e, "Error enumerating user dumps");
  }
  return entries;
}

std::vector<DumpStoreEntry> EnumerateWerDumps(const std::vector<std::wstring>& executableNames) {
  std::vector<DumpStoreEntry> entries;
  for (const auto& profile : kvn::files::enum_directory(L"C:\\Users", L"*", false, false)) {
    if (!is_directory(profile)) continue;
    const std::wstring folder = profile + L"\\AppData\\Local\\CrashDumps";
    if (!is_directory(folder)) continue;
    for (const auto& path : kvn::files::enum_directory(folder, L"*.dmp", false, true)) {
      const std::wstring name = file_name_of(path);
      for (const auto& executable : executableNames) {
        if (name.compare(0, executable.size(), executable) == 0) {
          append_entry(entries, path, WerDump);
          break;
        }
      }
    }
  }
  return entries;
}

std::vector<DumpStoreEntry> EnumerateKernelDumps(const std::wstring& mask) {
  std::vector<DumpStoreEntry> entries;
  const auto pieces = split_masks(mask, L"*.dmp");
  try {
    const std::wstring dump_file = GetDumpRegistrySetting(L"DumpFile");
    const auto cut = dump_file.find_last_of(L"\\/");
    const std::wstring folder = cut == std::wstring::npos ? std::wstring() : dump_file.substr(0, cut);
    const std::wstring name = cut == std::wstring::npos ? dump_file : dump_file.substr(cut + 1);
    for (const auto& first : kvn::files::enum_directory(folder, name, false, true))
      for (const auto& piece : pieces)
        for (const auto& path : kvn::files::enum_directory(folder, piece, false, true))
          if (path == first) append_entry(entries, path, KernelFullDump);
  } catch (const kvn::exceptions::error& e) {
    kvn::log::Write(kvn::log::level::error, where(__LINE__), e, "Error enumerating full kernel dumps");
  }
  try {
    const std::wstring folder = GetDumpRegistrySetting(L"MinidumpDir");
    for (const auto& piece : pieces)
      for (const auto& path : kvn::files::enum_directory(folder, piece, false, true))
        append_entry(entries, path, KernelMinidump);
  } catch (const kvn::exceptions::error& e) {
    kvn::log::Write(kvn::log::level::error, where(__LINE__), e, "Error enumerating mini kernel dumps");
  }
  return entries;
}

std::wstring GetDumpRegistrySetting(const std::wstring& valueName) {
  std::wstring value;
  try {
    value = kvn::registry::get_string(
        kvn::registry::key_vessel(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\CrashControl"), valueName);
  } catch (const kvn::registry::exceptions::registry_error& e) {
    throw kvn::exceptions::error(e.code(), "QueryValue failed in GetDumpRegistrySetting");
  }
  if (value.size() >= MAX_PATH) throw kvn::exceptions::error(111, "Path exceeds MAX_PATH");
  return value;
}

DumpStoreEntry MakeDumpEntry(const std::wstring& path, std::int32_t kind) {
  const auto write_time = static_cast<std::int64_t>(kvn::files::get_file_write_time(path));
  return {path, kind, (write_time - unix_epoch_filetime) / ticks_per_second * ticks_per_second};
}

bool DeleteDump(const DumpStoreEntry& entry) {
  bool result = true;
  if (!kvn::files::delete_file(entry.path)) {
    kvn::log::WriteFormatted(kvn::log::level::warning, where(__LINE__), "Failed to delete obsolete payload {} due to error: {}",
                             kvn::to_narrow(entry.path), static_cast<std::int32_t>(GetLastError()));
    result = false;
  }
  const std::wstring status = entry.path + L".status";
  const DWORD attributes = GetFileAttributesW(status.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
      !kvn::files::delete_file(status)) {
    kvn::log::WriteFormatted(kvn::log::level::warning, where(__LINE__), "Failed to delete payload status {} due to error: {}",
                             kvn::to_narrow(status), static_cast<std::int32_t>(GetLastError()));
    result = false;
  }
  return result;
}

}  // namespace kvn::crashguard
