/*
 * Looks the scrambling key up in the registry and falls back to the built-in one when opening,
 * querying or checking the value fails, so callers have no error to handle.
 */
#include "framework/log/detail/private_log_key.h"

#include <exception>

#include "framework/root/brand.h"
#include "platform/base/errors.h"
#include "platform/registry/registry.h"

namespace kvn::log::detail {

const private_log_key& default_private_log_key() noexcept {
  static constexpr private_log_key key = {0x5E, 0x3B, 0xA1, 0x07, 0xC4, 0x92, 0x6D, 0xF8,
                                          0x21, 0x8A, 0x4F, 0xE6, 0x19, 0xB0, 0x73, 0xDC};
  return key;
}

std::wstring private_log_key_location() {
  wchar_t product_key[260];
  kvn::root::detect_brand(product_key, sizeof product_key / sizeof product_key[0]);
  return std::wstring(product_key) + L"\\properties";
}

private_log_key read_private_log_key() noexcept {
  try {
    const std::wstring location = private_log_key_location();
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, location.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
      return default_private_log_key();
    private_log_key value{};
    DWORD type = 0;
    // Passes the capacity of 16 in and takes the stored size out. A longer value fails with
    // ERROR_MORE_DATA, but one of 5 bytes succeeds with size 5, so the size is compared again
    // below.
    DWORD size = static_cast<DWORD>(value.size());
    const LONG status = RegQueryValueExW(key, private_log_key_value_name, nullptr, &type, value.data(), &size);
    // Closed before the checks, so neither return below leaks the handle.
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_BINARY || size != value.size()) return default_private_log_key();
    return value;
  } catch (const std::exception&) {
    return default_private_log_key();
  }
}

}  // namespace kvn::log::detail
