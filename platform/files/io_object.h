// The objects that ReadFile, WriteFile, FlushFileBuffers, GetOverlappedResult,
// CancelIoEx and GetFileType reach through a handle: files, pipes and devices
// implement io_object, and those functions dispatch on it.
// Differences from Windows: I/O completion ports are not part of this interface.
#pragma once

#include "platform/base/handle_table.h"
#include "platform/base/win_types.h"

constexpr DWORD FILE_TYPE_UNKNOWN = 0;
constexpr DWORD FILE_TYPE_DISK = 1;
constexpr DWORD FILE_TYPE_CHAR = 2;
constexpr DWORD FILE_TYPE_PIPE = 3;

// OVERLAPPED.Internal while an operation is in progress, and once it succeeded.
constexpr ULONG_PTR STATUS_PENDING = 0x103;
constexpr ULONG_PTR STATUS_SUCCESS_VALUE = 0;

namespace kvn::platform {

class io_object : public kernel_object {
 public:
  // read/write return ERROR_SUCCESS when the transfer is complete (`*transferred`
  // set, and for an overlapped call also OVERLAPPED.Internal = 0 and
  // InternalHigh = count); ERROR_IO_PENDING when an overlapped transfer was
  // started: the object then sets Internal/InternalHigh and signals hEvent when
  // it ends; any other value is the failure's Win32 code. `overlapped` is null
  // for a synchronous call; for a file it also carries the offset.
  virtual DWORD read(void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) = 0;
  virtual DWORD write(const void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) = 0;
  virtual DWORD flush() = 0;

  // GetOverlappedResult: ERROR_SUCCESS with the count of a finished transfer;
  // ERROR_IO_INCOMPLETE while it runs and `wait` is false; the transfer's own
  // code when it failed. The default serves objects that complete every call
  // at once: it reads the OVERLAPPED fields.
  virtual DWORD overlapped_result(OVERLAPPED* overlapped, DWORD* transferred, bool wait);

  // CancelIoEx: cancels the transfer of `overlapped`, or all when null, and
  // returns once the caller's buffers are free again. ERROR_NOT_FOUND when
  // nothing was in progress (the default).
  virtual DWORD cancel(OVERLAPPED* overlapped);

  // FILE_TYPE_DISK, FILE_TYPE_PIPE or FILE_TYPE_CHAR.
  virtual DWORD file_type() const = 0;
};

}  // namespace kvn::platform

// Dispatch to the io_object behind the handle; FALSE and the last error on failure
// (ERROR_INVALID_HANDLE when the handle names no such object).
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written, LPOVERLAPPED overlapped);
BOOL FlushFileBuffers(HANDLE file);
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait);
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);
BOOL CancelIo(HANDLE file);
DWORD GetFileType(HANDLE file);
