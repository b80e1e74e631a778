// The test and repair of the framework's volatile key: "SOFTWARE\Halcyne_Volatile\"
// must be volatile so that its pending-reboot marks vanish at the next start.
#include <map>
#include <string>

#include "framework/core/format_guid.h"
#include "framework/instkit/halcyne_state.h"
#include "framework/log/log.h"
#include "framework/root/random.h"
#include "framework/system/registry.h"
#include "platform/base/errors.h"

namespace kvn::instkit {

namespace {

// Has a trailing backslash, so recreate_halcyne_volatile_keys can append a sub-key name directly
// to form a full path.
constexpr const wchar_t* volatile_key = L"SOFTWARE\\Halcyne_Volatile\\";

constexpr log::Location where(std::int32_t line) { return log::make_location("halcyne_fwk", "C2D4082D", line); }

// Builds a random version 4 GUID from two 64-bit draws. The masks force the version and variant
// bits: low bits 0xABCD of the first draw give Data3 = 0x4BCD, and a leading Data4 byte of 0xFF
// becomes 0xBF.
std::wstring random_guid_text() {
  const std::uint64_t first = root::generate_random();
  const std::uint64_t second = root::generate_random();
  GUID guid{};
  guid.Data1 = static_cast<std::uint32_t>(first >> 32);
  guid.Data2 = static_cast<std::uint16_t>(first >> 16);
  guid.Data3 = static_cast<std::uint16_t>((first & 0x0FFF) | 0x4000);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<std::uint8_t>(second >> (8 * (7 - i)));
  guid.Data4[0] = static_cast<std::uint8_t>((guid.Data4[0] & 0x3F) | 0x80);
  return format_guid(guid);
}

}  // namespace

// Finds out by experiment: Windows refuses a non-volatile child under a volatile key, so trying to
// create one reveals the parent's kind. If the key can't be opened, or creation fails with some
// other status, the result keeps its defaults.
volatile_test_result test_halcyne_volatile_key(HKEY root) {
  volatile_test_result result;
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, volatile_key, 0, KEY_CREATE_SUB_KEY, &opened) != ERROR_SUCCESS) return result;
  const std::wstring test_name = L"test-" + random_guid_text();
  HKEY created = nullptr;
  const LONG status = RegCreateKeyExW(opened, test_name.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_CREATE_SUB_KEY,
                                         nullptr, &created, nullptr);
  if (status == ERROR_CHILD_MUST_BE_VOLATILE) {
    log::Write(log::level::debug, where(699), L"Halcyne_Volatile is volatile");
    result = {true, true};
  } else if (status == ERROR_SUCCESS) {
    log::Write(log::level::error, where(705), L"Halcyne_Volatile is NOT volatile!!!");
    try {
      // Only a non-volatile parent lets the probe key come into being, so it is removed here. A
      // failed removal is logged and does not change the verdict.
      registry::delete_key(registry::key_vessel(opened, test_name), false);
    } catch (const std::exception& e) {
      log::LogException(where(705), e);
    }
    result = {false, true};
  } else {
    log::WriteFormatted(log::level::warning, where(710), "Could not create testing volatile key {}", status);
  }
  if (created != nullptr) registry::close_key(created);
  registry::close_key(opened);
  return result;
}

void ensure_halcyne_volatile_key(HKEY root) {
  const volatile_test_result result = test_halcyne_volatile_key(root);
  if (result.tested && !result.is_volatile) recreate_halcyne_volatile_keys(root);
}

// Reads the marks, deletes the key, then writes the marks back under volatile keys. A sub-key
// whose mark can't be read is not restored, and with no marks the key stays deleted.
void recreate_halcyne_volatile_keys(HKEY root) {
  // Each sub-key keeps the mark it had: a product not waiting for a reboot (0)
  // must not be reported as waiting after the repair.
  std::map<std::wstring, std::uint32_t> marks;
  try {
    registry::key_handle parent = registry::open_key(registry::key_vessel(root, volatile_key), KEY_ENUMERATE_SUB_KEYS);
    for (const std::wstring& name : registry::enum_subkeys(registry::key_vessel(parent.get()))) {
      try {
        registry::key_handle child = registry::open_key(registry::key_vessel(parent.get(), name), KEY_QUERY_VALUE);
        marks.emplace(name, registry::read_dword_value(registry::value_ref(child.get(), L"")));
      } catch (const registry::exceptions::registry_error&) {
      }
    }
  } catch (const registry::exceptions::registry_error&) {
    // Nothing has been deleted yet, so leaving here keeps the existing marks.
    return;
  }
  try {
    registry::delete_key(registry::key_vessel(root, volatile_key), false);
  } catch (const registry::exceptions::registry_error&) {
    log::Write(log::level::warning, where(743), L"Could not delete non-volatile halcyne key");
    return;
  }
  for (const auto& [name, mark] : marks) {
    // Tests again before each mark, because the key may have been created non-volatile since the
    // delete. With marks A=0 and B=1, the key is normally absent before A and is tested before B.
    // A nested repair collects and rewrites the marks already restored.
    ensure_halcyne_volatile_key(root);
    try {
      // The volatile option is required: under a volatile parent a non-volatile child would be
      // refused. A failure skips this mark and the loop continues.
      registry::key_handle created(
          registry::create_key(registry::key_path(root, std::wstring(volatile_key) + name,
                                                  KEY_SET_VALUE | KEY_CREATE_SUB_KEY, REG_OPTION_VOLATILE)),
          true);
      registry::set_value(registry::key_vessel(created.get()), L"", &mark, sizeof mark, REG_DWORD);
    } catch (const registry::exceptions::registry_error&) {
    }
  }
}

}  // namespace kvn::instkit
