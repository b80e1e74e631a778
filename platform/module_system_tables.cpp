// The pseudo modules of the system DLLs and the layer functions they export.
#include <algorithm>
#include <cstring>

#include "platform/case_fold.h"
#include "platform/debug_output.h"
#include "platform/detail/system_modules.h"
#include "platform/exception.h"
#include "platform/heap.h"
#include "platform/memory.h"
#include "platform/module.h"
#include "platform/ntdll.h"
#include "platform/system_info.h"

namespace kvn::platform::detail {

namespace {

// Erases a function's signature so that functions of different types fit one table column. The
// address goes out as a FARPROC, and a caller must cast it back to the function's real type before
// calling it.
template <typename F>
FARPROC fn(F* f) {
  return reinterpret_cast<FARPROC>(f);
}

// Functions that both kernel32 and kernelbase export.
#define KVN_BASE_EXPORTS                                                      \
  {"AddVectoredContinueHandler", fn(&AddVectoredContinueHandler)},            \
  {"AddVectoredExceptionHandler", fn(&AddVectoredExceptionHandler)},          \
  {"FreeLibrary", fn(&FreeLibrary)},                                          \
  {"GetErrorMode", fn(&GetErrorMode)},                                        \
  {"GetLogicalProcessorInformationEx", fn(&GetLogicalProcessorInformationEx)}, \
  {"GetModuleHandleExW", fn(&GetModuleHandleExW)},                            \
  {"GetModuleHandleW", fn(&GetModuleHandleW)},                                \
  {"GetNativeSystemInfo", fn(&GetNativeSystemInfo)},                          \
  {"GetProcAddress", fn(&GetProcAddress)},                                    \
  {"GetProcessHeap", fn(&GetProcessHeap)},                                    \
  {"GetProductInfo", fn(&GetProductInfo)},                                    \
  {"GetSystemInfo", fn(&GetSystemInfo)},                                      \
  {"GetSystemTimes", fn(&GetSystemTimes)},                                    \
  {"GetVersionExW", fn(&GetVersionExW)},                                      \
  {"GlobalMemoryStatusEx", fn(&GlobalMemoryStatusEx)},                        \
  {"HeapAlloc", fn(&HeapAlloc)},                                              \
  {"HeapFree", fn(&HeapFree)},                                                \
  {"IsDebuggerPresent", fn(&IsDebuggerPresent)},                              \
  {"LoadLibraryExW", fn(&LoadLibraryExW)},                                    \
  {"LoadLibraryW", fn(&LoadLibraryW)},                                        \
  {"LocalAlloc", fn(&LocalAlloc)},                                            \
  {"LocalFree", fn(&LocalFree)},                                              \
  {"OutputDebugStringA", fn(&OutputDebugStringA)},                            \
  {"OutputDebugStringW", fn(&OutputDebugStringW)},                            \
  {"RaiseException", fn(&RaiseException)},                                    \
  {"RemoveVectoredContinueHandler", fn(&RemoveVectoredContinueHandler)},      \
  {"RemoveVectoredExceptionHandler", fn(&RemoveVectoredExceptionHandler)},    \
  {"SetDefaultDllDirectories", fn(&SetDefaultDllDirectories)},                \
  {"SetErrorMode", fn(&SetErrorMode)},                                        \
  {"SetUnhandledExceptionFilter", fn(&SetUnhandledExceptionFilter)},          \
  {"UnhandledExceptionFilter", fn(&UnhandledExceptionFilter)},                \
  {"VirtualAlloc", fn(&VirtualAlloc)},                                        \
  {"VirtualFree", fn(&VirtualFree)},                                          \
  {"VirtualProtect", fn(&VirtualProtect)},                                    \
  {"VirtualQuery", fn(&VirtualQuery)}

// The kernel32 and kernelbase tables expand the same macro list, so an entry added there appears
// in both modules, and a name looked up in either gives the same function address. A function that
// only one of the two should export has to be written into that array by itself.
const system_export kernel32_exports[] = {KVN_BASE_EXPORTS};
const system_export kernelbase_exports[] = {KVN_BASE_EXPORTS};

#undef KVN_BASE_EXPORTS

// Searched only for the ntdll module. None of these names is in the two tables above, so asking
// kernel32 for RtlGetVersion finds nothing, and asking ntdll for HeapAlloc finds nothing either.
const system_export ntdll_exports[] = {
    {"LdrLockLoaderLock", fn(&LdrLockLoaderLock)},
    {"LdrUnlockLoaderLock", fn(&LdrUnlockLoaderLock)},
    {"NtClose", fn(&NtClose)},
    {"NtQuerySystemInformation", fn(&NtQuerySystemInformation)},
    {"RtlCaptureContext", fn(&RtlCaptureContext)},
    {"RtlDllShutdownInProgress", fn(&RtlDllShutdownInProgress)},
    {"RtlGetCurrentPeb", fn(&RtlGetCurrentPeb)},
    {"RtlGetNtGlobalFlags", fn(&RtlGetNtGlobalFlags)},
    {"RtlGetVersion", fn(&RtlGetVersion)},
    {"RtlInitUnicodeString", fn(&RtlInitUnicodeString)},
    {"RtlNtStatusToDosError", fn(&RtlNtStatusToDosError)},
    {"RtlPcToFileHeader", fn(&RtlPcToFileHeader)},
};

// Loadable, with no function of theirs looked up by name yet.
const system_export no_exports[] = {{"", nullptr}};

// The address of an element is what a module handle is made from, so this array must stay a single
// object with static lifetime: handles given out refer to its elements. The export counts come
// from std::size, except for the last three modules, where the explicit 0 keeps the placeholder
// entry of no_exports from being searched; std::size would give 1 there.
const system_module modules[] = {
    {L"ntdll.dll", ntdll_exports, std::size(ntdll_exports)},
    {L"kernel32.dll", kernel32_exports, std::size(kernel32_exports)},
    {L"kernelbase.dll", kernelbase_exports, std::size(kernelbase_exports)},
    {L"dbghelp.dll", no_exports, 0},
    {L"advapi32.dll", no_exports, 0},
    {L"user32.dll", no_exports, 0},
};

}  // namespace

// Compares the whole file name, extension included, so callers pass the bare name: "kernel32"
// without ".dll" or a name with a directory in front finds nothing. Null means that the name is
// not one of the layer's system modules.
const system_module* find_system_module(std::wstring_view file_name) {
  for (const system_module& m : modules)
    if (equal_folded(m.name, file_name)) return &m;
  return nullptr;
}

// Works by comparing the handle with the handle of each table element. The argument itself is
// never dereferenced here, so null or a handle of another module simply ends in a null result.
const system_module* system_module_from_handle(HMODULE module) {
  for (const system_module& m : modules)
    if (to_handle(&m) == module) return &m;
  return nullptr;
}

// Scans linearly, up to export_count entries, and compares the names exactly: "heapalloc" does not
// find "HeapAlloc". The name is a view with its own length and needs no terminator. A missing name
// gives null and leaves the last error alone.
FARPROC find_system_export(const system_module& module, std::string_view name) {
  for (std::size_t i = 0; i < module.export_count; ++i)
    if (name == module.exports[i].name) return module.exports[i].address;
  return nullptr;
}

}  // namespace kvn::platform::detail
