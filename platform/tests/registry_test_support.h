// Small helpers shared by the registry tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_bytes.h"

namespace kvn::platform::testing {

// An open key closed at the end of the scope.
class scoped_key {
 public:
  scoped_key() = default;
  explicit scoped_key(HKEY key) : key_(key) {}
  ~scoped_key() { reset(); }
  scoped_key(const scoped_key&) = delete;
  scoped_key& operator=(const scoped_key&) = delete;
  HKEY get() const { return key_; }
  // The held key is closed before its slot is handed out, so the handle about to be written over
  // is not leaked.
  HKEY* out() {
    reset();
    return &key_;
  }
  void reset() {
    if (key_) RegCloseKey(key_);
    key_ = nullptr;
  }

 private:
  HKEY key_ = nullptr;
};

// `root` must not be the handle that `key` holds, since `key.out()` closes that one before the
// call runs.
inline LONG create(HKEY root, const std::wstring& path, scoped_key& key, REGSAM sam = KEY_ALL_ACCESS,
                   DWORD options = 0, DWORD* disposition = nullptr) {
  return RegCreateKeyExW(root, path.c_str(), 0, nullptr, options, sam, nullptr, key.out(), disposition);
}

inline LONG set_text(HKEY key, const std::wstring& name, const std::wstring& text, DWORD type = REG_SZ) {
  // The size is in bytes and counts the terminator: "ab" stores (2 + 1) * sizeof(WCHAR). Nulls
  // inside `text` are stored too, because the length comes from size().
  return RegSetValueExW(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

inline LONG set_dword(HKEY key, const std::wstring& name, DWORD value) {
  return RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

// A missing value reads as 0, just like a stored 0; only `status` tells them apart. The stored
// type is not checked.
inline DWORD get_dword(HKEY key, const std::wstring& name, LONG* status = nullptr) {
  DWORD value = 0, size = sizeof(value), type = 0;
  LONG s = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  if (status) *status = s;
  return value;
}

// The first query learns the size in bytes, the second fills the text. Trailing nulls are all
// dropped, so a list of strings loses its closing ones but keeps those between items.
inline std::wstring get_text(HKEY key, const std::wstring& name, LONG* status = nullptr) {
  DWORD size = 0, type = 0;
  LONG s = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
  std::wstring text(size / sizeof(WCHAR), L'\0');
  if (s == ERROR_SUCCESS)
    s = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
  if (status) *status = s;
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

inline std::wstring kernel_name(HKEY key) {
  alignas(8) BYTE buffer[1024];
  ULONG length = 0;
  NTSTATUS s = NtQueryKey(reinterpret_cast<HANDLE>(key), KeyNameInformation, buffer, sizeof(buffer), &length);
  // A failure comes back as text with the status in decimal, so a failed comparison shows it.
  if (s != 0) return L"<status " + std::to_wstring(static_cast<unsigned>(s)) + L">";
  auto* info = reinterpret_cast<KEY_NAME_INFORMATION*>(buffer);
  // NameLength counts bytes and the name has no terminator, hence the explicit length.
  return std::wstring(info->Name, info->NameLength / sizeof(WCHAR));
}

}  // namespace kvn::platform::testing
