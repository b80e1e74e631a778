/*
 * Reads the product's registry settings from the 32-bit view of HKLM. The root and product paths
 * go through StoredPath, which keeps the first value it manages to read and hands out a default
 * until then. The runtime path is put together once from the root path. The product name and the
 * brand id are read afresh on each call, and the brand id is looked up under whatever product path
 * is current.
 */
#include "pipelane/impl/product_registry.h"

#include <mutex>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/files/io_object.h"
#include "platform/registry/registry.h"

namespace pipelane {
namespace {

constexpr const wchar_t* kProductClassKey = L"SOFTWARE\\Classes\\CLSID\\{874799D2-87CC-451D-9BE5-898AD2B92071}\\164";
constexpr const wchar_t* kDefaultRootKey = L"SOFTWARE\\KORVANE Software";
constexpr const wchar_t* kDefaultProductKey = L"SOFTWARE\\KORVANE Software\\Fleetward";
constexpr DWORD kKeyPathChars = 128;
constexpr DWORD kProductNameChars = 80;

// Reads at most `maxChars` wide characters (terminator included) of a string value from
// the 32-bit view of HKLM.
std::optional<std::wstring> ReadString(const wchar_t* keyPath, const wchar_t* valueName, DWORD maxChars) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_WOW64_32KEY | KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring buffer(maxChars, L'\0');
  DWORD type = 0;
  DWORD bytes = maxChars * sizeof(WCHAR);
  const LONG status =
      RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes);
  RegCloseKey(key);
  // A text longer than the buffer makes the query fail with ERROR_MORE_DATA, so it counts as
  // unreadable and is not cut short.
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
  // A registry string need not end with a terminator, so the text is first cut to the bytes
  // received, then at the first null: "ab" stored with its terminator gives 3 characters, then 2.
  buffer.resize(std::min<std::size_t>(bytes / sizeof(WCHAR), maxChars));
  if (const auto end = buffer.find(L'\0'); end != std::wstring::npos) buffer.resize(end);
  // A text that fills the whole buffer has no room for its terminator.
  if (buffer.size() >= maxChars) buffer.resize(maxChars - 1);
  return buffer;
}

struct StoredPath {
  std::mutex lock;
  std::optional<std::wstring> value;

  std::wstring Get(const wchar_t* valueName, const wchar_t* fallback) {
    std::lock_guard guard(lock);
    // A failed read leaves the value unset, so the next call tries again; a successful one, even
    // of an empty text, stays until the process ends.
    if (!value) value = ReadString(kProductClassKey, valueName, kKeyPathChars);
    return value ? *value : fallback;
  }
};

}  // namespace

// The stored paths are never destroyed: the library logs and reads its keys
// until the process ends, also from exit handlers.
std::wstring ProductRootKeyPath() {
  static StoredPath& stored = *new StoredPath;
  return stored.Get(L"RR", kDefaultRootKey);
}

std::wstring ProductKeyPath() {
  static StoredPath& stored = *new StoredPath;
  return stored.Get(L"RK", kDefaultProductKey);
}

std::wstring RuntimeKeyPath() {
  // The root path is taken at the first call, default or not, and later changes to it don't reach
  // this value. The default root gives SOFTWARE\KORVANE Software\Wardrun.
  static const std::wstring& path = *new std::wstring([] {
    std::wstring root = ProductRootKeyPath();
    if (root.empty() || root.back() != L'\\') root += L'\\';
    return root + L"Wardrun";
  }());
  return path;
}

std::optional<std::wstring> ProductName() { return ReadString(kProductClassKey, L"PN", kProductNameChars); }

std::optional<std::uint32_t> BrandId() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ProductKeyPath().c_str(), 0, KEY_WOW64_32KEY | KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS)
    return std::nullopt;
  DWORD value = 0;
  DWORD bytes = sizeof value;
  const LONG status = RegQueryValueExW(key, L"BID", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &bytes);
  RegCloseKey(key);
  // The value must fill exactly four bytes; a shorter one would leave part of the number unset by
  // the registry.
  if (status != ERROR_SUCCESS || bytes != sizeof value) return std::nullopt;
  return value;
}

}  // namespace pipelane
