/*
 * Works out where the product keeps its program, data, temporary and named folders and whether
 * settings come from an INI file or the registry. resolve_product_folders drives it and depends on
 * its order: the temporary folder, then program and data folders, then the INI path and named
 * folders built on the data folder. Each lookup goes through resolve_folder, which tries a
 * registry value and then paths under a base, testing them with check_folder. The results sit in
 * one process-wide record, while decisions taken once are kept apart from it and are reset
 * separately.
 */
#include "framework/root/product_folders.h"

#include <cwchar>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/root/brand.h"
#include "framework/root/file_open.h"
#include "framework/root/root_device.h"
#include "framework/root/root_paths.h"
#include "framework/root/root_registry.h"
#include "framework/root/utf8.h"
#include "platform/base/errors.h"
#include "platform/base/case_fold.h"
#include "platform/base/handle_table.h"
#include "platform/files/paths.h"
#include "platform/files/drop_folder.h"
#include "platform/files/private_folder.h"
#include "platform/registry/registry.h"

namespace kvn::root {
namespace {

// Users may add files to the log folder but neither change nor delete the files of
// others: they get list, add-file, add-folder and traverse on the folder, and the
// creator of a file gets full control over it.
constexpr const wchar_t* kProtected = L"O:BAG:BAD:P(A;CIOI;FA;;;SY)(A;CIOI;FA;;;BA)(A;CIOI;FR;;;BU)";
// create_folder also compares against this text to recognise the log folder's rule.
constexpr const wchar_t* kLogFolder = L"O:BAG:BAD:(A;;0x1200A7;;;BU)(A;OICIIO;FA;;;CO)";

// The order is fixed by the record's named array, and resolve_product_folders reads entry 0 as the
// journal folder.
const std::array<named_folder_row, named_folder_count> rows = {{
    {L"JournalFolder", L"journal", kProtected},
    {L"LogFolder", L"log", kLogFolder},
    {L"ReportFolder", L"report", kProtected},
    {L"CertificateFile", nullptr, nullptr},
    {L"ChestFolder", L"chest", kProtected},
    {L"MovedFolder", L"moved", kProtected},
    {L"FwDataFolder", L"fw", kProtected},
}};

constexpr const wchar_t* kLibraryFile = L"kvnCmnOS.dll";

// Outlives the folder record: freeing that record leaves these values in place.
// reset_folder_decisions clears the two settings fields, close_tracker_device the tracker handle
// and its probed mark.
struct decisions {
  std::mutex second_lock;  // the tracker probe
  bool tracker_probed = false;
  bool descriptors_apply = false;
  HANDLE tracker = nullptr;
  int settings_source = 0;  // 0 undecided, 1 INI, 2 registry
  bool settings_key_seen = false;
};

decisions& decided() {
  static decisions d;
  return d;
}

std::unique_ptr<product_folder_record>& record_slot() {
  // Never destroyed: the record is read and freed by exit code too.
  static std::unique_ptr<product_folder_record>& record = *new std::unique_ptr<product_folder_record>;
  return record;
}

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

// A null path or a key that can't be opened gives an empty string, which callers treat like a
// value that isn't set.
std::wstring read_value(const wchar_t* key_path, const wchar_t* value_name) {
  HKEY key = nullptr;
  if (!key_path || open_registry_key(nullptr, key_path, KEY_READ | KEY_WOW64_64KEY, &key, HKEY_LOCAL_MACHINE,
                                     nullptr) != 0) {
    return {};
  }
  std::wstring value;
  read_registry_string(key, value_name, value);
  RegCloseKey(key);
  return value;
}

// Asks for the short form of the executable's path and cuts off the file name. On failure it is
// empty, and resolve_folder then has no base to fall back on.
std::wstring executable_directory() {
  std::wstring exe;
  if (get_module_path(nullptr, exe, true) != 0) return {};
  PathBuffer dir(exe);
  dir.parent();
  return dir.str();
}

// Product key "SOFTWARE\P" with OEM name "N" gives "SOFTWARE\P\Oem\N". A result longer than 259
// characters gives an empty key.
std::wstring oem_key(const product_folder_record& r) {
  wchar_t buffer[260];
  if (format_wide(buffer, 260, L"%ls\\Oem\\%ls", r.product_key.c_str(), r.oem_name.c_str()) < 0) return {};
  return buffer;
}

// Tests for the library file itself, so an existing folder without it doesn't pass as the program
// folder.
bool holds_library(const std::wstring& folder) {
  const wchar_t* files[] = {kLibraryFile};
  return check_folder(folder, files, 1, nullptr);
}

// %TEMP%, %TMP% or the current directory with "_<brand word>_", made private to
// this program's account (a folder of another owner or a link in its place is refused).
void resolve_temp_folder(product_folder_record& r, const std::wstring& key) {
  // With no subfolder and an empty base, this takes the registry value without checking it or
  // leaves temp_folder empty.
  resolve_folder(r.temp_folder, L"TempFolder", key.c_str(), std::wstring(), nullptr, nullptr, 0, nullptr);
  if (!r.temp_folder.empty()) return;
  std::wstring base = r.temp_override.str();
  if (base.empty()) get_environment(L"TEMP", base);
  if (base.empty()) get_environment(L"TMP", base);
  if (base.empty()) get_current_directory(base);
  if (base.empty()) return;
  wchar_t component[32];
  // Fifteen characters, two underscores and the terminator need 18 places, well within the 32 of
  // component.
  std::wstring word = brand_word().substr(0, 15);
  format_wide(component, 32, L"_%ls_", word.c_str());
  PathBuffer folder(base);
  folder.append_component(component);
  // On failure temp_folder stays empty and temp_override keeps its old text.
  if (platform::ensure_private_folder(folder.str()) != 0) return;
  r.temp_folder.assign(folder.str());
  r.temp_override.assign(folder.str());
}

}  // namespace

const std::array<named_folder_row, named_folder_count>& named_folder_rows() { return rows; }

product_folder_record* product_folders() { return record_slot().get(); }

bool check_folder(const std::wstring& folder, const wchar_t* const* required_files, int count,
                  const wchar_t* security_descriptor) {
  if (folder.empty()) return false;
  if (count > 0) {
    for (int i = 0; i < count; ++i) {
      // Null entries, or a null list, are skipped rather than counted as missing.
      if (!required_files || !required_files[i]) continue;
      PathBuffer file(folder);
      file.append_component(required_files[i]);
      if (check_file(file.c_str(), check_directory_is_absent) != 1) return false;
    }
    return true;
  }
  int state = check_file(folder.c_str(), 0);
  if (state == -1 || state == -2) return true;
  // create_folder's -1 says only that the name is taken, perhaps by a plain file, so the state is
  // read again before the folder is accepted.
  if (count < 0 && create_folder(folder, security_descriptor) != 0) {
    state = check_file(folder.c_str(), 0);
    return state == -1 || state == -2;
  }
  return false;
}

int create_folder(const std::wstring& folder, const wchar_t* security_descriptor) {
  if (security_descriptor) {
    auto& d = decided();
    {
      std::lock_guard<std::mutex> lock(d.second_lock);
      // The probe's outcome is remembered even when the device doesn't open, so later calls don't
      // try again until close_tracker_device clears the mark.
      if (!d.tracker_probed) {
        d.tracker_probed = true;
        wchar_t name[64];
        compose_prefixed_name(brand_prefix().c_str(), name, 64, L"USNTracker");
        d.descriptors_apply = open_device(&d.tracker, name) == 0;
      }
    }
    // The machine keeps no security descriptors, so one that must apply can't be
    // built: that counts as a failed conversion and nothing is created.
    if (d.descriptors_apply) return 0;
  }
  // The log folder's rule is kept by the host as a folder where anyone may add files
  // and only a file's owner may rename or delete it.
  const bool log_rule = security_descriptor && std::wcscmp(security_descriptor, kLogFolder) == 0;
  DWORD r = log_rule ? platform::create_drop_folder(folder) : create_directory(folder.c_str(), nullptr);
  // 183 is ERROR_ALREADY_EXISTS.
  if (r == 183) return -1;
  return r == 0 ? 1 : 0;
}

DWORD resolve_folder(PathBuffer& result, const wchar_t* value_name, const wchar_t* key, const std::wstring& base,
                     const wchar_t* subfolder, const wchar_t* const* required_files, int count,
                     const wchar_t* security_descriptor) {
  // An empty subfolder name counts as none, which also turns off the check of the registry value
  // below.
  bool has_subfolder = subfolder && subfolder[0];
  std::wstring value = value_name ? read_value(key, value_name) : std::wstring();
  while (!value.empty() && is_blank(value.back())) value.pop_back();
  if (!value.empty()) {
    PathBuffer candidate(value);
    candidate.trim();
    // A value that fails the check isn't an error; the search goes on with the base folder.
    if (!has_subfolder || check_folder(candidate.str(), required_files, count, security_descriptor)) {
      result.assign(candidate.str());
      return 0;
    }
  }
  // Reached only without an accepted value. 3 is ERROR_PATH_NOT_FOUND.
  if (base.empty()) {
    result.clear();
    return 3;
  }
  PathBuffer with_sub(base);
  if (has_subfolder) with_sub.append_component(subfolder);
  with_sub.trim();
  // With base "C:\P" and subfolder "data", "C:\P\data" is tried here and "C:\P" after it. A
  // negative count may create the folder at this step.
  if (check_folder(with_sub.str(), required_files, count, security_descriptor)) {
    result.assign(with_sub.str());
    return 0;
  }
  PathBuffer plain(base);
  plain.trim();
  // The descriptor belongs to the subfolder, so the base is checked, or with a negative count
  // created, without one.
  if (check_folder(plain.str(), required_files, count, nullptr)) {
    result.assign(plain.str());
    return 0;
  }
  result.clear();
  return 3;
}

// On false, path holds the INI file's path; on true, the registry key under the product key's
// "properties". Works without a record too, using the default product key and the brand's INI
// name.
bool choose_settings_source(std::wstring& path) {
  auto& d = decided();
  product_folder_record* r = product_folders();
  std::wstring product_key = r ? r->product_key.str() : std::wstring(default_product_key);
  if (d.settings_source == 0) {
    // INI is set before the registry is asked, so a missing key, a failed query, a type other than
    // REG_DWORD or a zero value leaves it chosen, and later calls don't ask again.
    d.settings_source = 1;
    HKEY key = nullptr;
    std::wstring properties = product_key + L"\\properties";
    if (open_registry_key(nullptr, properties.c_str(), KEY_READ, &key, HKEY_LOCAL_MACHINE, nullptr) == 0) {
      DWORD value = 0, size = sizeof value, type = 0;
      if (RegQueryValueExW(key, L"UseRegistry", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == 0 &&
          type == REG_DWORD && value != 0) {
        d.settings_source = 2;
      }
      RegCloseKey(key);
    }
  }
  path = (r && !r->settings_ini.empty()) ? r->settings_ini.str() : brand_settings_ini();
  if (d.settings_source != 2) return false;
  std::wstring data = r ? r->data_folder.str() : std::wstring();
  std::wstring rest = path;
  if (!data.empty()) {
    // Only a path inside the data folder maps to a registry key. The test for '\' right after the
    // prefix keeps "C:\data2\x.ini" from matching "C:\data".
    if (path.size() <= data.size() + 1 || !platform::equal_folded(std::wstring_view(path).substr(0, data.size()), data) ||
        path[data.size()] != L'\\') {
      return false;
    }
    rest = path.substr(data.size() + 1);
  }
  std::wstring store;
  if (platform::equal_folded(rest, brand_settings_ini())) {
    store = L"settings";
  } else if (platform::equal_folded(rest, L"uefiscan.ini")) {
    return false;
  } else {
    // The last extension is dropped and at most 64 characters are kept: "extra.ini" gives the key
    // "extra". Without a dot the whole name is used.
    std::size_t dot = rest.find_last_of(L'.');
    store = rest.substr(0, dot).substr(0, 64);
  }
  std::wstring registry_path = product_key + L"\\properties\\" + store;
  // Only a found "settings" key is remembered; a missing one is looked for again on the next call.
  bool take = store == L"settings" && d.settings_key_seen;
  if (!take) {
    HKEY key = nullptr;
    if (open_registry_key(nullptr, registry_path.c_str(), KEY_READ, &key, HKEY_LOCAL_MACHINE, nullptr) == 0) {
      RegCloseKey(key);
      if (store == L"settings") d.settings_key_seen = true;
      take = true;
    }
  }
  // Without the key, an existing INI file wins; when neither exists, the registry is taken.
  if (!take) take = check_file(path.c_str(), check_directory_is_absent) != 1;
  if (!take) return false;
  path = registry_path;
  return true;
}

// Folders already set in the record are kept. A preset data folder skips the whole program and
// data step, so an empty program folder then stays empty.
void resolve_product_folders(product_folder_record& r) {
  bool oem = !r.oem_name.empty();
  std::wstring key = oem ? oem_key(r) : r.product_key.str();
  if (r.temp_folder.empty()) resolve_temp_folder(r, key);

  if (r.data_folder.empty()) {
    std::wstring exe_dir = executable_directory();
    if (oem) {
      if (r.program_folder.empty()) {
        PathBuffer folder(read_value(key.c_str(), L"ProgramFolder"));
        std::wstring text = folder.str();
        while (!text.empty() && (is_blank(text.back()) || text.back() == L'\\' || text.back() == L'/')) text.pop_back();
        // An OEM setup needs a folder holding the library, from the registry or beside the
        // executable.
        if (!text.empty() && holds_library(text)) {
          r.program_folder.assign(text);
        } else if (holds_library(exe_dir)) {
          r.program_folder.assign(exe_dir);
        } else {
          r.program_folder.clear();
          // Neither folder holds the library, so the OEM name is dropped and the rest of the work
          // uses the plain product key.
          r.oem_name.clear();
          oem = false;
          key = r.product_key.str();
        }
      }
      // The count of -1 lets the data folder be created if it is missing.
      if (oem) resolve_folder(r.data_folder, L"DataFolder", key.c_str(), exe_dir, L"data", nullptr, -1, nullptr);
    }
    // Tested anew instead of with an else, because the block above may have just given up the OEM
    // setup.
    if (!oem) {
      if (r.program_folder.empty()) {
        const wchar_t* files[] = {kLibraryFile};
        // Because the subfolder is empty, a registry value is taken as it stands; the library file
        // is required only of the executable's folder.
        resolve_folder(r.program_folder, L"ProgramFolder", key.c_str(), exe_dir, L"", files, 1, nullptr);
      }
      if (r.data_folder.empty()) {
        std::wstring ignored;
        // Settings in the registry need no INI file, so the count becomes 0 and an existing folder
        // is enough; otherwise the folder must hold the INI file.
        bool in_registry = choose_settings_source(ignored);
        const wchar_t* files[] = {brand_settings_ini().c_str()};
        resolve_folder(r.data_folder, L"DataFolder", key.c_str(), exe_dir, L"data", files, in_registry ? 0 : 1,
                       nullptr);
      }
    }
    if (r.program_folder.empty() || r.data_folder.empty()) {
      wchar_t exe[260];
      DWORD n = GetModuleFileNameW(nullptr, exe, 260);
      // A return of 260 means a truncated path and 0 a failure; both give an empty string, and the
      // folders stay unset.
      std::wstring dir(exe, n < 260 ? n : 0);
      std::size_t slash = dir.find_last_of(L'\\');
      if (slash != std::wstring::npos) {
        dir.erase(slash);
        if (r.program_folder.empty()) r.program_folder.assign(dir);
        // Last resort, with no check that the folder exists: "C:\P\app.exe" gives "C:\P" and
        // "C:\P\DATA".
        if (r.data_folder.empty()) r.data_folder.assign(dir + L"\\DATA");
      }
    }
  }
  if (r.settings_ini.empty() && !r.data_folder.empty()) {
    PathBuffer ini(r.data_folder.str());
    ini.append_component(brand_settings_ini().c_str());
    r.settings_ini.assign(ini.str());
  }

  // Read again because the OEM name may have been cleared above.
  bool oem_now = !r.oem_name.empty();
  std::wstring named_key = oem_now ? oem_key(r) : r.product_key.str();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const wchar_t* descriptor = oem_now ? nullptr : row.security_descriptor;
    // The count of 0 tests for existence and creates nothing. If "C:\P\data\log" is missing but
    // "C:\P\data" exists, the log folder becomes "C:\P\data".
    resolve_folder(r.named[i], row.value, named_key.c_str(), r.data_folder.str(), row.subfolder, nullptr, 0,
                   descriptor);
    // Empty here means that not even the data folder passed the check, so the path is composed
    // although nothing exists there yet.
    if (r.named[i].empty() && row.subfolder && !r.data_folder.empty()) {
      PathBuffer folder(r.data_folder.str());
      folder.append_component(row.subfolder);
      r.named[i].assign(folder.str());
    }
  }
  // Entry 0 is the journal folder. The string takes its own copy, so the converted buffer can go
  // at the end of the function; a failed conversion leaves an empty string.
  std::unique_ptr<char[]> journal(to_utf8_alloc(r.named[0].c_str()));
  r.journal_utf8 = journal ? journal.get() : "";
}

namespace detail {

// Replaces and frees an earlier record, so pointers got from product_folders before this call no
// longer hold. False means that memory ran out and the slot is null.
bool allocate_folder_record() {
  record_slot().reset(new (std::nothrow) product_folder_record);
  return record_slot() != nullptr;
}

void free_folder_record() { record_slot().reset(); }

void reset_folder_decisions() {
  auto& d = decided();
  d.settings_source = 0;
  d.settings_key_seen = false;
}

// Clearing the probed mark makes the next create_folder call with a descriptor open the device
// again.
void close_tracker_device() {
  auto& d = decided();
  std::lock_guard<std::mutex> lock(d.second_lock);
  if (d.tracker) CloseHandle(d.tracker);
  d.tracker = nullptr;
  d.tracker_probed = false;
}

}  // namespace detail
}  // namespace kvn::root
