/*
 * Exchanges settings data between the modules of a process through named entries in process-wide
 * storage. Store paths are read from and published to such entries as text. Plug-in functions
 * travel as a text list of addresses under a name that contains this module's load address;
 * loading parses the list, drops entries that fail the checks and makes the last remaining one
 * current. One critical section, also kept in that storage, is shared by the modules, and each
 * caches its pointer after the first lookup.
 */
#include "framework/settings_accessor/settings_config.h"

#include <atomic>
#include <cstdint>

#include "framework/core/hex.h"
#include "framework/core/process_storage.h"
#include "framework/core/split.h"
#include "framework/log/log.h"
#include "platform/loader/module.h"

namespace kvn::settings {
namespace {

constexpr std::string_view kLoadFnName = "kvn::settings::SettingsConfig::ProductPluginLoadFn";
constexpr std::string_view kUnloadFnName = "kvn::settings::SettingsConfig::ProductPluginUnloadFn";
// Two digits for each byte of a pointer, so 16 in a 64-bit build.
constexpr std::size_t kAddressDigits = 2 * sizeof(void*);

// This module's copy of the process-wide lock, once it has one.
std::atomic<CRITICAL_SECTION*> module_lock{nullptr};

// The load address of the module that contains this code.
const void* this_module_base() {
  static const void* const base = [] {
    HMODULE module = nullptr;
    // Looking up the address of this very function finds the module the code was linked into, even
    // when that is a DLL. The reference count stays unchanged, so no FreeLibrary is due.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&this_module_base), &module);
    return static_cast<const void*>(module);
  }();
  return base;
}

std::wstring read_text(std::string_view name) {
  // A null entry reads as empty text.
  const wchar_t* text = kvn::storage::get_value<wchar_t*>(name);
  return text == nullptr ? std::wstring() : std::wstring(text);
}

void publish_text(std::string_view name, const std::wstring& text) {
  wchar_t* copy = kvn::storage::detail::heap_string::copy_wide(text);
  // The storage keeps the new copy, and the pointer that set_value hands back is freed here, so
  // the text must come from the matching heap_string functions.
  kvn::storage::detail::heap_string::free_wide(kvn::storage::set_value<wchar_t*>(name, copy));
}

// Whether `address` lies inside an image loaded in the process: an address taken
// from shared storage is called only when it points into code of some module.
bool inside_loaded_image(const void* address) {
  // Null is ruled out first, because GetModuleHandleExW takes a null name as a request for the
  // executable itself. The handle is not used, only the success of the lookup.
  HMODULE module = nullptr;
  return address != nullptr &&
         GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module) != FALSE;
}

void refuse(const std::wstring& entry, const char* reason) {
  constexpr auto where = kvn::log::make_location("settings", "5E7C0F19", __LINE__);
  kvn::log::WriteFormatted(kvn::log::level::warning, where, "Refusing product plug-in function entry '{}': {}",
                           entry, reason);
}

template <typename Fn>
void load_list(std::string_view name, std::vector<Fn>& list, Fn& current) {
  // Filled separately, so an exception while parsing leaves the old list and current function in
  // place.
  std::vector<Fn> loaded;
  for (void* address : ParseProductPluginFunctionList(read_text(name)))
    loaded.push_back(reinterpret_cast<Fn>(address));
  list = std::move(loaded);
  current = list.empty() ? nullptr : list.back();
}

}  // namespace

// Fetches the lock early, so that it exists once an object of this class does.
SettingsConfig::SettingsConfig() { (void)Lock(); }

SettingsConfig::~SettingsConfig() = default;

CRITICAL_SECTION* SettingsConfig::Lock() {
  CRITICAL_SECTION* lock = module_lock.load(std::memory_order_acquire);
  if (lock != nullptr) return lock;
  // Looked up or created under the storage's own lock, so that every module of
  // the process ends up with the one lock stored first.
  lock = kvn::storage::get_shared_critical_section(kvn::storage::settings_config_lock_name);
  // Two threads may both get here, but they store the same pointer. The release store pairs with
  // the acquire load above.
  module_lock.store(lock, std::memory_order_release);
  return lock;
}

void SettingsConfig::LoadStorePaths() {
  StorePathIni = read_text(kvn::storage::settings_store_path_ini_name);
  StorePathDef = read_text(kvn::storage::settings_store_path_def_name);
}

void SettingsConfig::PublishStorePaths() {
  // Held until both entries are stored.
  Guard guard;
  publish_text(kvn::storage::settings_store_path_ini_name, StorePathIni);
  publish_text(kvn::storage::settings_store_path_def_name, StorePathDef);
}

void SettingsConfig::LoadProductPluginFns() {
  load_list(ProductPluginLoadFnEntryName(), ProductPluginLoadFns, ProductPluginLoad);
  load_list(ProductPluginUnloadFnEntryName(), ProductPluginUnloadFns, ProductPluginUnload);
}

// Writes the address lowest byte first: on 64-bit, a base of 0x180000000 gives
// "_0000008001000000".
std::string ModuleSuffix(const void* module_base) {
  const auto address = reinterpret_cast<std::uintptr_t>(module_base);
  std::uint8_t bytes[sizeof(address)];
  for (std::size_t i = 0; i < sizeof(address); ++i) bytes[i] = static_cast<std::uint8_t>(address >> (8 * i));
  return "_" + kvn::bytes_to_hex(bytes, sizeof(bytes));
}

// The suffix gives each loaded module an entry of its own, as no two images share a load address.
std::string ProductPluginLoadFnEntryName() { return std::string(kLoadFnName) + ModuleSuffix(this_module_base()); }

std::string ProductPluginUnloadFnEntryName() {
  return std::string(kUnloadFnName) + ModuleSuffix(this_module_base());
}

std::vector<void*> ParseProductPluginFunctionList(std::wstring_view text) {
  std::vector<void*> addresses;
  for (const std::wstring& entry : kvn::split(text, L";", false, true)) {
    // The length check bounds the shifts below: 16 digits make 8 bytes, so the largest shift is
    // 56. A refused entry is skipped, and the others keep their order, which decides the current
    // function.
    if (entry.size() != kAddressDigits) {
      refuse(entry, "not 16 hexadecimal digits");
      continue;
    }
    const std::vector<std::uint8_t> bytes = kvn::hex_to_bytes(entry);
    std::uintptr_t value = 0;
    // Reverses the byte order of ModuleSuffix: "0000008001000000" becomes 0x180000000.
    for (std::size_t i = 0; i < bytes.size(); ++i) value |= static_cast<std::uintptr_t>(bytes[i]) << (8 * i);
    void* address = reinterpret_cast<void*>(value);
    // Also refuses an entry of all zeros, since null lies in no image.
    if (!inside_loaded_image(address)) {
      refuse(entry, "no loaded image holds the address");
      continue;
    }
    addresses.push_back(address);
  }
  return addresses;
}

}  // namespace kvn::settings
