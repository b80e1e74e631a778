// The pseudo modules of system DLL names and their export tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/base/win_types.h"

namespace kvn::platform::detail {

struct system_export {
  const char* name;
  FARPROC address;
  WORD ordinal = 0;  // 0: exported by name only
};

struct system_module {
  const wchar_t* name;  // lower case, with extension
  const system_export* exports;
  std::size_t export_count;
};

// The pseudo module named by a bare file name ("NTDLL.dll", "kernel32"), or null.
const system_module* find_system_module(std::wstring_view file_name);
// The pseudo module behind a handle, or null.
const system_module* system_module_from_handle(HMODULE module);
// The export of a pseudo module, or null.
FARPROC find_system_export(const system_module& module, std::string_view name);
// The export of a pseudo module with that ordinal, or null.
FARPROC find_system_export(const system_module& module, WORD ordinal);

// True when [start, end) overlaps the code of a function that a pseudo module
// exports (its extent from its unwind description, else its first 16 bytes).
bool overlaps_system_export(std::uintptr_t start, std::uintptr_t end);

inline HMODULE to_handle(const system_module* module) {
  return reinterpret_cast<HMODULE>(const_cast<system_module*>(module));
}

}  // namespace kvn::platform::detail
