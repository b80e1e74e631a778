// Modules: GetModuleHandleW/ExW, GetProcAddress, LoadLibraryW/ExW and FreeLibrary
// over the dynamic loader. A module handle is the base address of the loaded ELF
// object (the main program, or a shared object of the project); the system DLL
// names (ntdll.dll, kernel32.dll, kernelbase.dll, dbghelp.dll, advapi32.dll, ...)
// resolve to pseudo modules whose exports are the layer's own implementations.
// Differences from Windows: the program exports only the symbols of its export
// list; a name without a folder matches a loaded object whose file name is the
// same, or whose stem is the same ("tasks.dll" matches libtasks.so and tasks.so);
// a name with a folder is matched on its file name only when looking up loaded
// modules; LoadLibraryExW's data-file and image-resource flags fail with
// ERROR_NOT_SUPPORTED; ordinals are not supported (ERROR_PROC_NOT_FOUND).
#pragma once

#include <string>
#include <string_view>

#include "platform/base/win_types.h"

constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x1;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x2;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x4;

constexpr DWORD DONT_RESOLVE_DLL_REFERENCES = 0x1;
constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x2;
constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x8;
constexpr DWORD LOAD_LIBRARY_AS_IMAGE_RESOURCE = 0x20;
constexpr DWORD LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE = 0x40;
constexpr DWORD LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR = 0x100;
constexpr DWORD LOAD_LIBRARY_SEARCH_APPLICATION_DIR = 0x200;
constexpr DWORD LOAD_LIBRARY_SEARCH_USER_DIRS = 0x400;
constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800;
constexpr DWORD LOAD_LIBRARY_SEARCH_DEFAULT_DIRS = 0x1000;

// The module of a loaded name (null: the main program), or null with ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleW(LPCWSTR module_name);
// As GetModuleHandleW, or the module containing an address (FROM_ADDRESS); adds a
// reference unless UNCHANGED_REFCOUNT; PIN keeps the module loaded for good.
// FALSE with ERROR_INVALID_PARAMETER (bad flags or no output), ERROR_MOD_NOT_FOUND.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR module_name, HMODULE* module);
// An exported function or variable of exactly that module, or null with
// ERROR_PROC_NOT_FOUND (ERROR_MOD_NOT_FOUND for an unknown module).
FARPROC GetProcAddress(HMODULE module, LPCSTR proc_name);
// Loads a module (a Windows path through the machine, a name searched in the
// program's folder and the DLL folder) or adds a reference to a loaded one; null
// with ERROR_MOD_NOT_FOUND when absent, ERROR_BAD_EXE_FORMAT when not loadable.
HMODULE LoadLibraryW(LPCWSTR file_name);
HMODULE LoadLibraryExW(LPCWSTR file_name, HANDLE file, DWORD flags);
// Drops a reference from LoadLibrary or GetModuleHandleExW; modules the program
// was linked with and the pseudo modules stay. FALSE with ERROR_MOD_NOT_FOUND.
BOOL FreeLibrary(HMODULE module);
// GetModuleFileNameW (platform/files/paths.h) in the ANSI code page (UTF-8 here): the
// length without terminator, or `size` with ERROR_INSUFFICIENT_BUFFER when cut
// (the cut text is terminated), or 0 with the last error set.
DWORD GetModuleFileNameA(HMODULE module, LPSTR file_name, DWORD size);
// The folder searched for DLL names after the program's own; empty or null resets it.
BOOL SetDllDirectoryW(LPCWSTR path);
// Records the default search folders (only LOAD_LIBRARY_SEARCH_* flags are accepted).
BOOL SetDefaultDllDirectories(DWORD directory_flags);

namespace kvn::platform {

// Host path of the file of a loaded module (not a pseudo module): empty when unknown.
std::string module_host_path(HMODULE module);
// The Windows path of a loaded module's file (a system DLL: in C:\Windows\System32); empty when unknown.
std::wstring module_windows_path(HMODULE module);
// True for the pseudo module of a system DLL.
bool is_system_module(HMODULE module);

}  // namespace kvn::platform
