#include "platform/processes/process_memory.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/errors.h"
#include "platform/processes/waitable_process.h"

BOOL ReadProcessMemory(HANDLE process, LPCVOID base_address, LPVOID buffer, SIZE_T size, SIZE_T* bytes_read) {
  if (bytes_read != nullptr) *bytes_read = 0;
  const DWORD process_id = GetProcessId(process);
  if (process_id == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (size == 0) return TRUE;
  iovec local{buffer, size};
  iovec remote{const_cast<void*>(base_address), size};
  const ssize_t copied = process_vm_readv(static_cast<pid_t>(process_id), &local, 1, &remote, 1, 0);
  if (copied < 0) {
    SetLastError(errno == EFAULT ? ERROR_NOACCESS : kvn::platform::win32_error_from_errno(errno));
    return FALSE;
  }
  if (bytes_read != nullptr) *bytes_read = static_cast<SIZE_T>(copied);
  if (static_cast<SIZE_T>(copied) < size) {
    SetLastError(ERROR_PARTIAL_COPY);
    return FALSE;
  }
  return TRUE;
}
