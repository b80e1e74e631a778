/*
 * Wraps Win32 path, directory and environment calls so that they return a Win32 code and put text
 * in a std::wstring. The three readers let the system write into a vector and copy out the length
 * it reports; get_full_path and get_environment start at 260 characters and retry once with the
 * size asked for, while the current directory is read in one call. create_directory resolves its
 * path with get_full_path and creates through NtCreateFile when the table from nt() offers it,
 * else through CreateDirectoryW.
 */
#include <cwchar>
#include <new>
#include <vector>

#include "framework/root/nt_table.h"
#include "framework/root/root_paths.h"
#include "platform/base/errors.h"
#include "platform/system/environment.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"

namespace kvn::root {
namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The tests stop at the first mismatch, so a short string is not read past its terminator. "C:/x"
// passes; "C:x" does not, since it depends on the drive's current directory.
bool is_absolute_drive(const wchar_t* p) {
  return ((p[0] >= L'a' && p[0] <= L'z') || (p[0] >= L'A' && p[0] <= L'Z')) && p[1] == L':' && is_separator(p[2]);
}

constexpr ULONG kFileOpenIf = 3;
constexpr ULONG kFileDirectoryFile = 0x1;
constexpr ULONG kFileSynchronousIoNonalert = 0x20;
constexpr ULONG_PTR kFileOpened = 1;

}  // namespace

DWORD get_full_path(const wchar_t* path, std::wstring& out) {
  if (!path) return 87;
  if ((path[0] == L'\\' && path[1] == L'\\') || is_absolute_drive(path)) {
    out = path;
    return 0;
  }
  std::vector<wchar_t> buffer(260);
  DWORD n = GetFullPathNameW(path, 260, buffer.data(), nullptr);
  // A buffer that is too small makes the call return the size needed with the terminator; success
  // returns the length without it. So 260 or more means no usable text yet.
  if (n >= 260) {
    try {
      buffer.assign(n, 0);
    } catch (const std::bad_alloc&) {
      out = path;
      return 8;
    }
    DWORD needed = n;
    n = GetFullPathNameW(path, needed, buffer.data(), nullptr);
    // The current directory can change between the two calls, so a second shortfall ends with 122
    // instead of looping.
    if (n >= needed) {
      out = path;
      return 122;
    }
  }
  if (n == 0) {
    out = path;
    return GetLastError();
  }
  out.assign(buffer.data(), n);
  return 0;
}

DWORD create_directory(const wchar_t* path, SECURITY_ATTRIBUTES* security) {
  if (!path) return 87;
  auto& t = nt();
  if (t.NtCreateFile && t.NtClose) {
    std::wstring full;
    if (path[0] == L'\\' && path[1] == L'\\' && path[2] == L'?' && path[3] == L'\\') {
      full = path + 4;
    } else {
      DWORD r = get_full_path(path, full);
      if (r) return r;
      if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) full.erase(0, 4);
    }
    std::wstring nt_name = full.rfind(L"\\??\\", 0) == 0 ? full : L"\\??\\" + full;
    UNICODE_STRING name{static_cast<USHORT>(nt_name.size() * sizeof(wchar_t)),
                        static_cast<USHORT>((nt_name.size() + 1) * sizeof(wchar_t)), nt_name.data()};
    OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), nullptr, &name,
                                 OBJ_CASE_INSENSITIVE | ((security && security->bInheritHandle) ? OBJ_INHERIT : 0u),
                                 security ? security->lpSecurityDescriptor : nullptr, nullptr};
    HANDLE handle = nullptr;
    io_status_block io{};
    // Open-if creates or opens in one call, and io.information then tells which happened.
    // Synchronous I/O requires SYNCHRONIZE in the access mask.
    NTSTATUS status = t.NtCreateFile(&handle, FILE_LIST_DIRECTORY | SYNCHRONIZE, &attributes, &io, nullptr,
                                     FILE_ATTRIBUTE_DIRECTORY, 0, kFileOpenIf,
                                     kFileDirectoryFile | kFileSynchronousIoNonalert, nullptr, 0);
    if (status < 0) return nt_status_to_win32(status);
    t.NtClose(handle);
    return io.information == kFileOpened ? 183 : 0;
  }
  if (!CreateDirectoryW(path, security)) return GetLastError();
  return 0;
}

DWORD get_current_directory(std::wstring& out) {
  std::vector<wchar_t> buffer(32768);
  DWORD n = GetCurrentDirectoryW(32768, buffer.data());
  if (n == 0) return GetLastError();
  if (n >= 32768) return 122;
  out.assign(buffer.data(), n);
  return 0;
}

DWORD get_environment(const wchar_t* name, std::wstring& out) {
  if (!name || !name[0]) return 87;
  std::vector<wchar_t> buffer(260);
  DWORD n = GetEnvironmentVariableW(name, buffer.data(), 260);
  if (n >= 260) {
    try {
      buffer.assign(n, 0);
    } catch (const std::bad_alloc&) {
      return 8;
    }
    // Kept because n is overwritten by the retry and must be compared with the size offered. On
    // the error returns, out keeps its old text.
    DWORD needed = n;
    n = GetEnvironmentVariableW(name, buffer.data(), needed);
    if (n >= needed) return 122;
  }
  if (n == 0) {
    DWORD error = GetLastError();
    if (error != 0) return error;
  }
  out.assign(buffer.data(), n);
  return 0;
}

}  // namespace kvn::root
