/*
 * Opens or creates registry keys and reads their string values, handing the registry's own codes
 * back as DWORD. A key obtained from open_registry_key can be passed to read_registry_string.
 * Neither function closes a key, so that stays with the caller.
 */
#include "framework/root/root_registry.h"

#include <cwchar>
#include <new>
#include <vector>

#include "platform/registry/registry.h"

namespace kvn::root {

DWORD open_registry_key(const wchar_t* hive_name, const wchar_t* subkey, REGSAM access, HKEY* key, HKEY hive,
                        bool* created) {
  if (!key || !subkey) return 87;
  // A given hive wins and hive_name is then not looked at. The name comparison is case-sensitive.
  if (!hive) {
    if (!hive_name) return 87;
    static const struct {
      const wchar_t* name;
      HKEY hive;
    } hives[] = {{L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                 {L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                 {L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
                 {L"HKEY_USERS", HKEY_USERS}};
    for (const auto& h : hives) {
      if (std::wcscmp(hive_name, h.name) == 0) hive = h.hive;
    }
    if (!hive) return 87;
  }
  if (created) {
    DWORD disposition = 0;
    LONG r = RegCreateKeyExW(hive, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, key, &disposition);
    *created = r == 0 && disposition == REG_CREATED_NEW_KEY;
    return static_cast<DWORD>(r);
  }
  return static_cast<DWORD>(RegOpenKeyExW(hive, subkey, 0, access, key));
}

DWORD read_registry_string(HKEY key, const wchar_t* value_name, std::wstring& out) {
  out.clear();
  if (!key || !value_name) return 87;
  std::vector<BYTE> data;
  DWORD size = 520;
  try {
    data.resize(size);
    LONG r = RegQueryValueExW(key, value_name, nullptr, nullptr, data.data(), &size);
    // 234 means 520 bytes were too few, and size now holds the count needed. The retry happens
    // once; if the value grows in between, the code of the second call is returned.
    if (r == 234) {
      data.resize(size + 2);
      size = static_cast<DWORD>(data.size());
      r = RegQueryValueExW(key, value_name, nullptr, nullptr, data.data(), &size);
    }
    if (r != 0) return static_cast<DWORD>(r);
    // The division drops an odd last byte: 7 bytes give 3 characters. A stored value may carry no
    // terminator or several, hence the count instead of a search for zero.
    std::size_t count = size / sizeof(wchar_t);
    const auto* text = reinterpret_cast<const wchar_t*>(data.data());
    while (count > 0 && text[count - 1] == 0) --count;
    out.assign(text, count);
  } catch (const std::bad_alloc&) {
    return 8;
  }
  return 0;
}

}  // namespace kvn::root
