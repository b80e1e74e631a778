/*
 * Keeps a Win32-style last-error code for each thread and translates errno values into such codes.
 * The translation touches no state; set_last_error_from_errno passes its result through
 * SetLastError into the calling thread's slot, where GetLastError finds it until the next store.
 */
#include "platform/base/errors.h"

#include <cerrno>

namespace {
thread_local DWORD t_last_error = ERROR_SUCCESS;
}

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

namespace kvn::platform {

// Several errno values share one code, so the errno can't be recovered from the result. `for_path`
// matters to ENOENT alone: true gives ERROR_PATH_NOT_FOUND, false ERROR_FILE_NOT_FOUND.
DWORD win32_error_from_errno(int e, bool for_path) {
  switch (e) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return for_path ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: return ERROR_BUSY;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    // On Linux EWOULDBLOCK has this same value, so it lands here too, and a case of its own would
    // not compile.
    case EAGAIN: return ERROR_LOCK_VIOLATION;
    case EPIPE: return ERROR_NO_DATA;
    case ECONNRESET: return ERROR_BROKEN_PIPE;
    case ECONNREFUSED: return ERROR_CONNECTION_REFUSED;
    case ENOTCONN: return ERROR_PIPE_NOT_CONNECTED;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case EIO: return ERROR_GEN_FAILURE;
    case EFBIG: return ERROR_DISK_FULL;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case ESPIPE: return ERROR_SEEK_ON_DEVICE;
    case EINTR: return ERROR_OPERATION_ABORTED;
    case EFAULT: return ERROR_NOACCESS;
    case ENXIO:
    case ENODEV: return ERROR_FILE_NOT_FOUND;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case ENETUNREACH: return ERROR_NETWORK_UNREACHABLE;
    case EHOSTUNREACH: return ERROR_HOST_UNREACHABLE;
    // An unlisted value still reads as a failure, never as ERROR_SUCCESS.
    default: return ERROR_GEN_FAILURE;
  }
}

// An `errno_value` of 0 stores ERROR_SUCCESS, overwriting the thread's earlier error.
DWORD set_last_error_from_errno(int errno_value, bool for_path) {
  DWORD code = win32_error_from_errno(errno_value, for_path);
  SetLastError(code);
  return code;
}

}  // namespace kvn::platform
