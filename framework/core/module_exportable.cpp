/*
 * Supports interfaces shared between loaded modules: it counts objects in one packed atomic word,
 * finds the module that holds a given address, and compares the interface versions an object
 * reports with the ones compiled in here. The module lookups also feed the text of
 * WrongIfcVersion, which names both the module of this code and the module of the implementation.
 */
#include "framework/core/module_exportable.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/core/demangle.hpp>
#include <vector>

#include "framework/core/text_conversion.h"
#include "platform/files/paths.h"

namespace kvn::mi {
namespace {
std::uint64_t counters_word = 0;
}

namespace detail {
// Adds to two 32-bit counters packed in one word. The halves are summed separately so that a carry
// from the low one can't reach the high one: with low 5 and a low delta of 0xFFFFFFFF the sum
// wraps to 4, a decrement, and high stays as it was.
void UpdateObjectCounters(std::uint64_t delta) noexcept {
  std::atomic_ref<std::uint64_t> word(counters_word);
  std::uint64_t old = word.load();
  for (;;) {
    std::uint32_t low = static_cast<std::uint32_t>(old) + static_cast<std::uint32_t>(delta);
    std::uint32_t high = static_cast<std::uint32_t>(old >> 32) + static_cast<std::uint32_t>(delta >> 32);
    std::uint64_t next = (static_cast<std::uint64_t>(high) << 32) | low;
    // A failed exchange refreshes old, and both halves are computed again from it.
    if (word.compare_exchange_weak(old, next)) return;
  }
}

std::uint64_t ObjectCounters() noexcept { return std::atomic_ref<std::uint64_t>(counters_word).load(); }

std::string type_name(const std::type_info& type) { return boost::core::demangle(type.name()); }
}  // namespace detail

std::uint8_t* IModule::GetModuleMarker() const noexcept {
  // The result is the static's address, which stays the same for every call within one image; an
  // image linked with its own copy of this function returns a different one.
  static std::uint8_t marker = 0;
  return &marker;
}

HMODULE get_module_handle(const void* address) noexcept {
  // Null selects the module that contains this very function.
  if (address == nullptr) address = reinterpret_cast<const void*>(&get_module_handle);
  HMODULE module = nullptr;
  // The reference count is left unchanged, so the caller must not free the returned handle.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module))
    return nullptr;
  return module;
}

std::string module_file_name(HMODULE module) {
  std::vector<char> buffer(256);
  for (;;) {
    DWORD length = GetModuleFileNameA(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    // A truncated name returns the full buffer size, so only a smaller length is complete.
    // Otherwise the buffer doubles from 256 up to 131072 characters, after which the result is
    // empty.
    if (length < buffer.size()) return std::string(buffer.data(), length);
    if (buffer.size() > 65536) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::string GetModuleDescription(const char* name) {
  if (name != nullptr && *name != '\0') return name;
  wchar_t path[261] = {};
  DWORD length = GetModuleFileNameW(nullptr, path, 261);
  // A return of 261 means the path was cut to 260 characters plus the terminator, which must stay
  // out of the view.
  if (length >= 261) length = 260;
  return "Module: " + kvn::to_narrow(std::wstring_view(path, length));
}

}  // namespace kvn::mi

namespace kvn {

WrongIfcVersion::WrongIfcVersion(const char* expected_type, int expected_version, int actual_version,
                                 const char* actual_type, const void* actual_module_address) {
  std::string here = fmt::format("Module: {}\n", mi::module_file_name(mi::get_module_handle(nullptr)));
  std::string there = fmt::format("Module: {}\n", mi::module_file_name(mi::get_module_handle(actual_module_address)));
  message_ = fmt::format("Wrong interface version implemented.\n{}:\n\tInterface: {}\n\tVersion: {}\n{}:\n\tImplementation: {}\n\tVersion: {}",
                         here, expected_type, expected_version, there, actual_type, actual_version);
}

void CheckInterfaceVersion(const InterfaceBase& object) {
  // The match must be exact, so a newer version is refused just like an older one.
  if (int v = object.GetVersionCheckVersion(); v != 1)
    mi::detail::throw_wrong_version("kvn::IVersionCheck<kvn::mi::IExportable>", 1, v, object);
  if (int v = object.GetInterfaceBaseVersion(); v != 2)
    mi::detail::throw_wrong_version("kvn::InterfaceBase", 2, v, object);
}

void CheckInterfaceVersion(const ModuleInterfaceBase& module) {
  if (int v = module.GetVersionCheckVersion(); v != 1)
    mi::detail::throw_wrong_version("kvn::IVersionCheck<kvn::mi::IModule>", 1, v, module);
  if (int v = module.GetModuleInterfaceBaseVersion(); v != 3)
    mi::detail::throw_wrong_version("kvn::ModuleInterfaceBase", 3, v, module);
}

}  // namespace kvn
