#include <unistd.h>

#include <new>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/path_mapper.h"
#include "platform/dbghelp/dbghelp.h"
#include "platform/dbghelp/detail/dump_helper.h"
#include "platform/dbghelp/detail/minidump_writer.h"
#include "platform/files/file_object.h"
#include "platform/files/files.h"
#include "platform/processes/waitable_process.h"

namespace {

// dbghelp reports its failures as HRESULTs in the last error.
BOOL fail_dump(DWORD code) {
  SetLastError(static_cast<DWORD>(HRESULT_FROM_WIN32(code)));
  return FALSE;
}

}  // namespace

BOOL MiniDumpWriteDump(HANDLE hProcess, DWORD ProcessId, HANDLE hFile, MINIDUMP_TYPE DumpType,
                       PMINIDUMP_EXCEPTION_INFORMATION ExceptionParam,
                       PMINIDUMP_USER_STREAM_INFORMATION UserStreamParam,
                       PMINIDUMP_CALLBACK_INFORMATION CallbackParam) {
  using namespace kvn::platform;
  if (CallbackParam != nullptr && CallbackParam->CallbackRoutine != nullptr) return fail_dump(ERROR_NOT_SUPPORTED);
  const DWORD type = static_cast<DWORD>(DumpType);
  if ((type & ~static_cast<DWORD>(MiniDumpValidTypeFlags)) != 0) return fail_dump(ERROR_INVALID_PARAMETER);
  if (ExceptionParam != nullptr && ExceptionParam->ExceptionPointers == nullptr) return fail_dump(ERROR_INVALID_PARAMETER);

  const bool self = is_current_process_handle(hProcess);
  pid_t pid = getpid();
  if (!self) {
    const auto process = handle_table::instance().get_as<process_object>(hProcess);
    if (!process) return fail_dump(ERROR_INVALID_HANDLE);
    if (process->ended()) return fail_dump(ERROR_INVALID_PARAMETER);
    pid = process->pid();
  }
  if (static_cast<DWORD>(pid) != ProcessId) return fail_dump(ERROR_INVALID_PARAMETER);
  const auto file = handle_table::instance().get_as<file_object>(hFile);
  if (!file || file->is_directory() || (file->access() & FILE_WRITE_DATA) == 0) return fail_dump(ERROR_INVALID_HANDLE);

  const std::string& machine_root = path_mapper::current().machine_root();
  DWORD result = ERROR_SUCCESS;
  if (self) {
    // Never read from inside: a helper process reads this one while this thread waits.
    result = detail::dump_self_through_helper(file->fd(), type, reinterpret_cast<std::uintptr_t>(ExceptionParam),
                                              reinterpret_cast<std::uintptr_t>(UserStreamParam), machine_root.c_str());
  } else {
    try {
      detail::minidump_request request;
      request.pid = pid;
      request.fd = file->fd();
      request.type = type;
      request.machine_root = machine_root;
      if (ExceptionParam != nullptr) {
        detail::minidump_exception exception;
        const pid_t holder = ExceptionParam->ClientPointers ? pid : getpid();
        if (!detail::read_exception_of(holder, ExceptionParam->ThreadId,
                                       reinterpret_cast<std::uintptr_t>(ExceptionParam->ExceptionPointers), exception))
          return fail_dump(ERROR_INVALID_PARAMETER);
        request.exception = exception;
      }
      if (UserStreamParam != nullptr &&
          !detail::read_user_streams_of(getpid(), reinterpret_cast<std::uintptr_t>(UserStreamParam),
                                        request.user_streams))
        return fail_dump(ERROR_INVALID_PARAMETER);
      result = detail::write_minidump(request);
    } catch (const std::bad_alloc&) {
      result = ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  if (result != ERROR_SUCCESS) return fail_dump(result);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
