// The pseudo modules of the system DLLs and the layer functions they export.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/base/case_fold.h"
#include "platform/dbghelp/dbghelp.h"
#include "platform/exceptions/context_unwind.h"
#include "platform/system/debug_output.h"
#include "platform/loader/detail/system_modules.h"
#include "platform/exceptions/exception.h"
#include "platform/system/heap.h"
#include "platform/system/memory.h"
#include "platform/loader/module.h"
#include "platform/loader/ntdll.h"
#include "platform/loader/ntdll_file.h"
#include "platform/registry/registry.h"
#include "platform/security/signing_level.h"
#include "platform/system/debug_control.h"
#include "platform/system/shell_directory.h"
#include "platform/system/system_info.h"
#include "platform/system/system_metrics.h"
#include "platform/threads/thread.h"
#include "platform/system/firmware_table.h"
#include "platform/threads/thread_native.h"

namespace kvn::platform::detail {

namespace {

template <typename F>
FARPROC fn(F* f) {
  return reinterpret_cast<FARPROC>(f);
}

// Functions that both kernel32 and kernelbase export.
#define KVN_BASE_EXPORTS                                                      \
  {"AddVectoredContinueHandler", fn(&AddVectoredContinueHandler)},            \
  {"AddVectoredExceptionHandler", fn(&AddVectoredExceptionHandler)},          \
  {"CheckRemoteDebuggerPresent", fn(&CheckRemoteDebuggerPresent)},            \
  {"FreeLibrary", fn(&FreeLibrary)},                                          \
  {"GetErrorMode", fn(&GetErrorMode)},                                        \
  {"GetLogicalProcessorInformationEx", fn(&GetLogicalProcessorInformationEx)}, \
  {"GetModuleHandleExW", fn(&GetModuleHandleExW)},                            \
  {"GetModuleHandleW", fn(&GetModuleHandleW)},                                \
  {"GetNativeSystemInfo", fn(&GetNativeSystemInfo)},                          \
  {"GetProcAddress", fn(&GetProcAddress)},                                    \
  {"GetProcessHeap", fn(&GetProcessHeap)},                                    \
  {"GetProductInfo", fn(&GetProductInfo)},                                    \
  {"GetSystemFirmwareTable", fn(&GetSystemFirmwareTable)},                    \
  {"GetSystemInfo", fn(&GetSystemInfo)},                                      \
  {"GetSystemTimes", fn(&GetSystemTimes)},                                    \
  {"GetThreadDescription", fn(&GetThreadDescription)},                        \
  {"GetVersion", fn(&GetVersion)},                                            \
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
  {"QueryThreadCycleTime", fn(&QueryThreadCycleTime)},                        \
  {"RaiseException", fn(&RaiseException)},                                    \
  {"RemoveVectoredContinueHandler", fn(&RemoveVectoredContinueHandler)},      \
  {"RemoveVectoredExceptionHandler", fn(&RemoveVectoredExceptionHandler)},    \
  {"SetDefaultDllDirectories", fn(&SetDefaultDllDirectories)},                \
  {"SetErrorMode", fn(&SetErrorMode)},                                        \
  {"SetThreadDescription", fn(&SetThreadDescription)},                        \
  {"SetUnhandledExceptionFilter", fn(&SetUnhandledExceptionFilter)},          \
  {"UnhandledExceptionFilter", fn(&UnhandledExceptionFilter)},                \
  {"VirtualAlloc", fn(&VirtualAlloc)},                                        \
  {"VirtualFree", fn(&VirtualFree)},                                          \
  {"VirtualProtect", fn(&VirtualProtect)},                                    \
  {"VirtualQuery", fn(&VirtualQuery)}

// The tables are built on first use (their addresses are not constants), so that
// lookups from other static initializers never see them empty.
struct system_tables {
  std::vector<system_export> ntdll;
  std::vector<system_export> kernel32;
  std::vector<system_export> kernelbase;
  std::vector<system_export> dbghelp;
  std::vector<system_export> user32;
  std::vector<system_export> shell32;
  std::vector<system_module> modules;
};

const system_tables& tables() {
  static const system_tables* t = [] {
    auto* made = new system_tables;
    made->kernel32 = {KVN_BASE_EXPORTS};
    made->kernel32.insert(made->kernel32.end(), {{"GetCachedSigningLevel", fn(&GetCachedSigningLevel)},
                                                 {"SetCachedSigningLevel", fn(&SetCachedSigningLevel)}});
    made->kernelbase = {KVN_BASE_EXPORTS};
    made->ntdll = {
        {"LdrLockLoaderLock", fn(&LdrLockLoaderLock)},
        {"LdrUnlockLoaderLock", fn(&LdrUnlockLoaderLock)},
        {"NtClose", fn(&NtClose)},
        {"NtCreateFile", fn(&NtCreateFile)},
        {"NtDeleteKey", fn(&NtDeleteKey)},
        {"NtDeviceIoControlFile", fn(&NtDeviceIoControlFile)},
        {"NtFsControlFile", fn(&NtFsControlFile)},
        {"NtOpenFile", fn(&NtOpenFile)},
        {"NtOpenKey", fn(&NtOpenKey)},
        {"NtQueryInformationProcess", fn(&NtQueryInformationProcess)},
        {"NtQueryInformationFile", fn(&NtQueryInformationFile)},
        {"NtQueryKey", fn(&NtQueryKey)},
        {"NtQuerySystemInformation", fn(&NtQuerySystemInformation)},
        {"NtReadFile", fn(&NtReadFile)},
        {"NtSetInformationFile", fn(&NtSetInformationFile)},
        {"NtSetInformationThread", fn(&NtSetInformationThread)},
        {"NtSystemDebugControl", fn(&NtSystemDebugControl)},
        {"NtWriteFile", fn(&NtWriteFile)},
        {"RtlCaptureContext", fn(&RtlCaptureContext)},
        {"RtlDllShutdownInProgress", fn(&RtlDllShutdownInProgress)},
        {"RtlGetCurrentPeb", fn(&RtlGetCurrentPeb)},
        {"RtlGetNtGlobalFlags", fn(&RtlGetNtGlobalFlags)},
        {"RtlGetVersion", fn(&RtlGetVersion)},
        {"RtlInitUnicodeString", fn(&RtlInitUnicodeString)},
        {"RtlIsCriticalSectionLockedByThread", fn(&RtlIsCriticalSectionLockedByThread)},
        {"RtlLookupFunctionEntry", fn(&RtlLookupFunctionEntry)},
        {"RtlNtStatusToDosError", fn(&RtlNtStatusToDosError)},
        {"RtlPcToFileHeader", fn(&RtlPcToFileHeader)},
        {"RtlVirtualUnwind", fn(&RtlVirtualUnwind)},
    };
    made->dbghelp = {{"MiniDumpWriteDump", fn(&MiniDumpWriteDump)}};
    made->user32 = {{"GetSystemMetrics", fn(&GetSystemMetrics)}};
    made->shell32 = {{"SHCreateDirectory", fn(&SHCreateDirectory), 165},
                     {"SHCreateDirectoryExW", fn(&SHCreateDirectoryExW)}};
    // advapi32 loads, with no function of its own looked up by name yet.
    made->modules = {
        {L"ntdll.dll", made->ntdll.data(), made->ntdll.size()},
        {L"kernel32.dll", made->kernel32.data(), made->kernel32.size()},
        {L"kernelbase.dll", made->kernelbase.data(), made->kernelbase.size()},
        {L"dbghelp.dll", made->dbghelp.data(), made->dbghelp.size()},
        {L"advapi32.dll", nullptr, 0},
        {L"user32.dll", made->user32.data(), made->user32.size()},
        {L"shell32.dll", made->shell32.data(), made->shell32.size()},
    };
    return made;
  }();
  return *t;
}

#undef KVN_BASE_EXPORTS

}  // namespace

const system_module* find_system_module(std::wstring_view file_name) {
  for (const system_module& m : tables().modules)
    if (equal_folded(m.name, file_name)) return &m;
  return nullptr;
}

const system_module* system_module_from_handle(HMODULE module) {
  for (const system_module& m : tables().modules)
    if (to_handle(&m) == module) return &m;
  return nullptr;
}

bool overlaps_system_export(std::uintptr_t start, std::uintptr_t end) {
  struct extent {
    std::uintptr_t begin;
    std::uintptr_t end;
  };
  static const std::vector<extent>* extents = [] {
    auto* made = new std::vector<extent>;
    for (const system_module& m : tables().modules)
      for (std::size_t i = 0; i < m.export_count; ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(m.exports[i].address);
        DWORD64 image_base = 0;
        const RUNTIME_FUNCTION* entry = RtlLookupFunctionEntry(address, &image_base, nullptr);
        if (entry != nullptr && image_base + entry->BeginAddress <= address && address < image_base + entry->EndAddress)
          made->push_back({static_cast<std::uintptr_t>(image_base + entry->BeginAddress),
                           static_cast<std::uintptr_t>(image_base + entry->EndAddress)});
        else
          made->push_back({address, address + 16});
      }
    return made;
  }();
  for (const extent& e : *extents)
    if (start < e.end && e.begin < end) return true;
  return false;
}

FARPROC find_system_export(const system_module& module, WORD ordinal) {
  for (std::size_t i = 0; i < module.export_count; ++i)
    if (ordinal != 0 && module.exports[i].ordinal == ordinal) return module.exports[i].address;
  return nullptr;
}

FARPROC find_system_export(const system_module& module, std::string_view name) {
  for (std::size_t i = 0; i < module.export_count; ++i)
    if (name == module.exports[i].name) return module.exports[i].address;
  return nullptr;
}

}  // namespace kvn::platform::detail
