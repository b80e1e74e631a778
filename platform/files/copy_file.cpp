/*
 * Copies a file through ordinary Win32-style calls: open and inspect the source, create the
 * target, move the data in blocks, then stamp the time and attributes. Failures before the target
 * is opened simply return, while later ones in the copy go through one lambda that removes the
 * partial target. Both handles sit in scope guards, so every return closes them.
 */
#include "platform/files/copy_file.h"

#include <vector>

#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"

namespace {

// INVALID_HANDLE_VALUE means nothing to close; code that closes the handle early must store it
// here to prevent a second close.
struct closer {
  HANDLE handle;
  ~closer() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

}  // namespace

BOOL CopyFileW(LPCWSTR existing, LPCWSTR new_name, BOOL fail_if_exists) {
  using kvn::platform::fail_with;
  if (existing == nullptr || new_name == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  closer source{CreateFileW(existing, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (source.handle == INVALID_HANDLE_VALUE) return FALSE;
  const DWORD attributes = GetFileAttributesW(existing);
  if (attributes == INVALID_FILE_ATTRIBUTES) return FALSE;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return fail_with(ERROR_ACCESS_DENIED, FALSE);
  FILETIME written{};
  if (!GetFileTime(source.handle, nullptr, nullptr, &written)) return FALSE;

  // Needed only for overwriting, since CREATE_NEW refuses any existing target by itself.
  if (!fail_if_exists) {
    const DWORD target = GetFileAttributesW(new_name);
    if (target != INVALID_FILE_ATTRIBUTES &&
        (target & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY)) != 0)
      return fail_with(ERROR_ACCESS_DENIED, FALSE);
  }
  closer copy{CreateFileW(new_name, GENERIC_WRITE, 0, nullptr, fail_if_exists ? CREATE_NEW : CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (copy.handle == INVALID_HANDLE_VALUE) return FALSE;

  // The error arrives by value, so the close and delete can't overwrite it. The close comes first
  // because the target was opened without sharing.
  auto abandon = [&](DWORD error) {
    CloseHandle(copy.handle);
    copy.handle = INVALID_HANDLE_VALUE;
    DeleteFileW(new_name);
    return fail_with(error, FALSE);
  };
  // Blocks of 64 KiB: a 150000-byte file takes reads of 65536, 65536 and 18928 bytes, then one of
  // 0 that ends the loop.
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(source.handle, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr))
      return abandon(GetLastError());
    if (read == 0) break;
    DWORD done = 0;
    if (!WriteFile(copy.handle, buffer.data(), read, &done, nullptr)) return abandon(GetLastError());
    if (done != read) return abandon(ERROR_DISK_FULL);
  }
  // Set after the last write, which would otherwise move the time forward again.
  if (!SetFileTime(copy.handle, nullptr, nullptr, &written)) return abandon(GetLastError());
  CloseHandle(copy.handle);
  copy.handle = INVALID_HANDLE_VALUE;
  // Like Windows, the copy gets the source's attributes (read-only included).
  SetFileAttributesW(new_name, attributes & ~FILE_ATTRIBUTE_DIRECTORY);
  return TRUE;
}
