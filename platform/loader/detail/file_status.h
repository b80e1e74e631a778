// The native file functions' statuses for the Win32 codes of the layer's file
// functions they run over.
#pragma once

#include "platform/base/errors.h"
#include "platform/base/ntstatus.h"
#include "platform/base/win_types.h"

namespace kvn::platform::detail {

// The status of a Win32 code; codes without a status of their own travel as a
// status of facility 7, which RtlNtStatusToDosError gives back.
inline NTSTATUS status_from_file_error(DWORD error) {
  struct mapping {
    DWORD error;
    NTSTATUS status;
  };
  static constexpr mapping table[] = {
      {ERROR_SUCCESS, STATUS_SUCCESS},
      {ERROR_FILE_NOT_FOUND, STATUS_OBJECT_NAME_NOT_FOUND},
      {ERROR_PATH_NOT_FOUND, STATUS_OBJECT_PATH_NOT_FOUND},
      {ERROR_ACCESS_DENIED, STATUS_ACCESS_DENIED},
      {ERROR_INVALID_HANDLE, STATUS_INVALID_HANDLE},
      {ERROR_NOT_SAME_DEVICE, STATUS_NOT_SAME_DEVICE},
      {ERROR_FILE_EXISTS, STATUS_OBJECT_NAME_COLLISION},
      {ERROR_ALREADY_EXISTS, STATUS_OBJECT_NAME_COLLISION},
      {ERROR_SHARING_VIOLATION, STATUS_SHARING_VIOLATION},
      {ERROR_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
      {ERROR_INVALID_NAME, STATUS_OBJECT_NAME_INVALID},
      {ERROR_BAD_PATHNAME, STATUS_OBJECT_PATH_SYNTAX_BAD},
      {ERROR_DIR_NOT_EMPTY, STATUS_DIRECTORY_NOT_EMPTY},
      {ERROR_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
      {ERROR_LOCK_VIOLATION, STATUS_FILE_LOCK_CONFLICT},
      {ERROR_HANDLE_EOF, STATUS_END_OF_FILE},
      {ERROR_INVALID_FUNCTION, STATUS_INVALID_DEVICE_REQUEST},
      {ERROR_DISK_FULL, STATUS_DISK_FULL},
      {ERROR_HANDLE_DISK_FULL, STATUS_DISK_FULL},
      {ERROR_NOT_ENOUGH_MEMORY, STATUS_NO_MEMORY},
      {ERROR_NOACCESS, STATUS_ACCESS_VIOLATION},
      {ERROR_BROKEN_PIPE, STATUS_PIPE_BROKEN},
      {ERROR_DIRECTORY, STATUS_NOT_A_DIRECTORY},
      {ERROR_BAD_NETPATH, STATUS_BAD_NETWORK_PATH},
      {ERROR_WRITE_PROTECT, STATUS_MEDIA_WRITE_PROTECTED},
      {ERROR_DELETE_PENDING, STATUS_DELETE_PENDING},
      {ERROR_OPERATION_ABORTED, STATUS_CANCELLED},
  };
  for (const mapping& m : table)
    if (m.error == error) return m.status;
  return static_cast<NTSTATUS>(0xC0070000u | (error & 0xFFFFu));
}

// Runs a Win32 call and gives its outcome as a status, keeping the caller's last error.
template <typename Call>
NTSTATUS as_status(Call call) {
  const DWORD saved = GetLastError();
  const NTSTATUS status = call() ? STATUS_SUCCESS : status_from_file_error(GetLastError());
  SetLastError(saved);
  return status;
}

}  // namespace kvn::platform::detail
