/*
 * Wraps a few Windows calls so that they report a result code instead of relying on GetLastError
 * at the caller: opening a device, asking for module and Windows paths, and allocating or freeing
 * pages. The path queries try a 260-character buffer first and a larger one when that is too
 * small. format_wide stands apart and returns a length or a negative number.
 */
#include "framework/root/root_device.h"

#include <cwchar>
#include <vector>

#include "platform/base/errors.h"
#include "platform/system/environment.h"
#include "platform/files/files.h"
#include "platform/system/memory.h"
#include "platform/files/paths.h"
#include "platform/files/short_path.h"

namespace kvn::root {

DWORD open_device(HANDLE* handle, const wchar_t* device_name) {
  if (!handle) return 87;
  *handle = nullptr;
  if (!device_name) return 87;
  wchar_t path[192];
  // The prefix and terminator take 5 of the 192 places, leaving 187 for the name; a longer one
  // gives 123, ERROR_INVALID_NAME.
  if (std::swprintf(path, 192, L"\\\\.\\%ls", device_name) < 0) return 123;
  HANDLE h = CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  // INVALID_HANDLE_VALUE isn't passed on, so callers can test the handle against null before
  // closing it.
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  *handle = h;
  return 0;
}

DWORD get_module_path(HMODULE module, std::wstring& out, bool short_form) {
  std::vector<wchar_t> buffer(260);
  DWORD n = GetModuleFileNameW(module, buffer.data(), 260);
  if (n == 0) return GetLastError();
  // A return equal to the buffer size means the path was cut off.
  if (n >= 260) {
    buffer.assign(32768, 0);
    n = GetModuleFileNameW(module, buffer.data(), 32768);
    if (n == 0) return GetLastError();
  }
  out.assign(buffer.data(), n);
  if (short_form) {
    std::vector<wchar_t> short_name(32768);
    DWORD s = GetShortPathNameW(out.c_str(), short_name.data(), 32768);
    // If no short form is available, the long path stays.
    if (s > 0 && s < 32768) out.assign(short_name.data(), s);
  }
  // out is already filled here, so it holds the path even when an error is returned.
  if (GetFileAttributesW(out.c_str()) == INVALID_FILE_ATTRIBUTES) return GetLastError();
  return 0;
}

DWORD get_system_windows_directory(std::wstring& out) {
  wchar_t buffer[260];
  UINT n = GetSystemWindowsDirectoryW(buffer, 260);
  if (n == 0) return GetLastError();
  // For a buffer too small, n is the size needed, terminator included.
  if (n >= 260) {
    std::vector<wchar_t> big(n + 1);
    UINT m = GetSystemWindowsDirectoryW(big.data(), n + 1);
    if (m == 0 || m > n) return m == 0 ? GetLastError() : 122;
    out.assign(big.data(), m);
    return 0;
  }
  out.assign(buffer, n);
  return 0;
}

int format_wide(wchar_t* buffer, std::size_t count, const wchar_t* format, ...) {
  if (!buffer || count == 0 || !format) return -1;
  va_list args;
  va_start(args, format);
  int n = std::vswprintf(buffer, count, format, args);
  va_end(args);
  // vswprintf fails on text that doesn't fit, so the terminator is set by hand.
  if (n < 0) buffer[count - 1] = 0;
  return n;
}

DWORD page_allocate(void** address, std::size_t size, DWORD allocation_type, DWORD protection) {
  if (!address || size == 0) return 87;
  // The incoming *address is the requested base, so the caller must set it to null to let the
  // system choose.
  void* p = VirtualAlloc(*address, size, allocation_type, protection);
  if (!p) return GetLastError();
  *address = p;
  return 0;
}

DWORD page_free(void* address, std::size_t size, DWORD free_type) {
  if (!address) return 87;
  // VirtualFree accepts MEM_RELEASE only with size 0, so the caller's size is ignored then.
  BOOL ok = (free_type & MEM_RELEASE) ? VirtualFree(address, 0, free_type) : VirtualFree(address, size, free_type);
  return ok ? 0 : GetLastError();
}

}  // namespace kvn::root
