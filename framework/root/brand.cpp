#include "framework/root/brand.h"

#include <cwchar>
#include <mutex>

#include "framework/root/nt_table.h"
#include "framework/root/root_device.h"
#include "framework/root/root_registry.h"
#include "platform/base/errors.h"
#include "platform/base/case_fold.h"
#include "platform/loader/module.h"
#include "platform/registry/registry.h"

namespace kvn::root {
namespace {

const brand_row rows[brand_count] = {
    {L"Software\\KORVANE Software\\Korvane", L"ProgramFolder", L"kvn", L"korvane", L"korvane5.ini"},
    {L"Software\\OSTREL\\Antivirus", L"ProgramFolder", L"ostrel", L"ostrel", L"settings.ini"},
    {L"Software\\Pellior\\Antivirus", L"ProgramFolder", L"pel", L"pellior", L"settings.ini"},
    {L"Software\\Graybeck\\Antivirus", L"ProgramFolder", L"qrt", L"graybeck", L"settings.ini"},
};

struct detected {
  std::mutex lock;
  bool done = false;
  int number_plus_one = 0;
  std::wstring prefix = L"kvn";
  std::wstring word = L"korvane";
  std::wstring ini = L"korvane5.ini";
};

detected& stored() {
  // Never destroyed: the brand's prefix names objects and files until the process ends.
  static detected& d = *new detected;
  return d;
}

bool starts_folded(const std::wstring& text, const std::wstring& head) {
  return text.size() >= head.size() && platform::equal_folded(std::wstring_view(text).substr(0, head.size()), head);
}

std::wstring file_name_of(const std::wstring& path) {
  std::size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring module_of_library() {
  void* base = nullptr;
  if (nt().RtlPcToFileHeader) {
    nt().RtlPcToFileHeader(reinterpret_cast<void*>(&detect_brand), &base);
  } else if (HMODULE ntdll = GetModuleHandleW(L"NTDLL.DLL")) {
    using pc_to_header = void* (*)(void*, void**);
    if (auto f = reinterpret_cast<pc_to_header>(GetProcAddress(ntdll, "RtlPcToFileHeader"))) {
      f(reinterpret_cast<void*>(&detect_brand), &base);
    }
  }
  std::wstring path;
  if (base) get_module_path(static_cast<HMODULE>(base), path, false);
  return path;
}

}  // namespace

const brand_row& brand(int number) { return rows[number]; }

namespace detail {

int brand_by_program_folder(const std::wstring& path) {
  if (path.empty()) return -1;
  for (int i = 0; i < brand_count; ++i) {
    HKEY key = nullptr;
    if (open_registry_key(nullptr, rows[i].registry_key, KEY_READ | KEY_WOW64_64KEY, &key, HKEY_LOCAL_MACHINE,
                          nullptr) != 0) {
      continue;
    }
    std::wstring folder;
    DWORD r = read_registry_string(key, rows[i].value, folder);
    RegCloseKey(key);
    if (r != 0 || folder.empty() || !starts_folded(path, folder)) continue;
    if (folder.back() == L'\\' || (path.size() > folder.size() && path[folder.size()] == L'\\')) return i;
  }
  return -1;
}

int brand_by_file_name(const std::wstring& path) {
  std::wstring name = file_name_of(path);
  if (name.empty()) return -1;
  static const struct {
    const wchar_t* head;
    int brand;
  } names[] = {{L"ostrel", 1}, {L"korvane", 0}, {L"kvn", 0},      {L"krv", 0}, {L"pellior", 2},
               {L"pel", 2},    {L"graybeck", 3}, {L"qrt", 3}, {L"gbk", 3}};
  for (const auto& n : names) {
    if (starts_folded(name, n.head)) return n.brand;
  }
  return -1;
}

int classify_brand(const std::wstring& executable, const std::wstring& module) {
  int found = brand_by_program_folder(executable);
  if (found < 0) found = brand_by_program_folder(module);
  if (found < 0) found = brand_by_file_name(executable);
  if (found < 0) found = brand_by_file_name(module);
  return found;
}

void reset_detected_brand() {
  auto& d = stored();
  std::lock_guard<std::mutex> lock(d.lock);
  d.done = false;
  d.number_plus_one = 0;
  d.prefix = L"kvn";
  d.word = L"korvane";
  d.ini = L"korvane5.ini";
}

}  // namespace detail

int detect_brand(wchar_t* buffer, std::size_t size) {
  auto& d = stored();
  {
    std::lock_guard<std::mutex> lock(d.lock);
    if (!d.done) {
      d.done = true;
      std::wstring executable;
      get_module_path(nullptr, executable, false);
      int found = detail::classify_brand(executable, module_of_library());
      if (found >= 0) {
        d.number_plus_one = found + 1;
        d.prefix = rows[found].prefix;
        d.word = rows[found].word;
        d.ini = rows[found].settings_ini;
      }
    }
  }
  const wchar_t* key = d.number_plus_one ? rows[d.number_plus_one - 1].registry_key : default_product_key;
  if (buffer && size > 0) {
    std::size_t n = std::wcslen(key);
    if (n >= size) n = size - 1;
    std::wmemcpy(buffer, key, n);
    buffer[n] = 0;
  }
  return d.number_plus_one ? 1 : 0;
}

int detected_brand_number() { return stored().number_plus_one; }
const std::wstring& brand_prefix() { return stored().prefix; }
const std::wstring& brand_word() { return stored().word; }
const std::wstring& brand_settings_ini() { return stored().ini; }

}  // namespace kvn::root
