/*
 * Appends formatted lines to a log file that several processes share. A call opens the named
 * mutex, waits for it, takes the in-process lock, rotates an oversized file, then writes its line
 * and closes the file again, so the file isn't held open between lines. The path, the rotation
 * setting and the two name columns are worked out on first use and cached for later lines.
 */
#include "pipelane/impl/ipc_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "pipelane/impl/product_registry.h"
#include "pipelane/impl/sec_attrib.h"
#include "pipelane/util/file_paths.h"
#include "pipelane/util/registry_calvex.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/files/io_object.h"
#include "platform/files/files.h"
#include "platform/sync/mutex.h"
#include "platform/files/paths.h"
#include "platform/security/user_name.h"
#include "platform/base/utf16.h"
#include "platform/sync/wait.h"
#include "platform/files/wide_stdio.h"

namespace pipelane {
namespace {

constexpr const wchar_t* kLogMutexName = L"Global\\Calvex_Log";
constexpr DWORD kLogMutexWaitMs = 2000;
constexpr ULONGLONG kRotationSize = 5242880;
constexpr ULONGLONG kDebugRotationSize = 10485760;
constexpr std::size_t kNameColumn = 8;
constexpr REGSAM kReadAccess = 0x20019;

// Process-wide state of the log writer; filled under the log mutex.
struct LogState {
  std::wstring path;
  // Empty until the first line is logged; the registry is then asked once, so a later change of
  // the value goes unnoticed by this process.
  std::optional<bool> debugRotation;
  std::wstring userName;
  std::wstring moduleName;
};

LogState& State() {
  static LogState* state = new LogState();
  return *state;
}

// Guards the state between the threads of this process; the named mutex orders processes.
std::mutex& StateLock() {
  static std::mutex lock;
  return lock;
}

// Pads or cuts to eight characters: "SYSTEM" gains two spaces, "Administrator" becomes "Administ".
// Even an empty name turns into eight spaces, which is what lets FillNames see it as done.
std::wstring FitColumn(std::wstring text) {
  text.resize(kNameColumn, L' ');
  return text;
}

bool ReadDebugRotation() {
  CRegistryCalvex key;
  DWORD value = 0;
  if (key.Open(HKEY_LOCAL_MACHINE, RuntimeKeyPath().c_str(), kReadAccess) == ERROR_SUCCESS &&
      key.QueryDWORDValue(L"EnableLogLevelDebug", value) == ERROR_SUCCESS)
    return value != 0;
  return false;
}

// Moves a log file that grew over the limit to path + ".old.log".
void RotateIfTooLarge(const std::wstring& path, bool debugRotation) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return;
  // Widened before the shift, because shifting a 32-bit value by 32 is undefined.
  const ULONGLONG size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  if (size <= (debugRotation ? kDebugRotationSize : kRotationSize)) return;
  const std::wstring old = path + L".old.log";
  // MoveFileW refuses an existing target, so the previous old log has to go first; one old
  // generation is kept.
  DeleteFileW(old.c_str());
  MoveFileW(path.c_str(), old.c_str());
}

FILE* OpenLogFile(LogState& state) {
  if (!state.debugRotation) state.debugRotation = ReadDebugRotation();
  if (state.path.empty()) state.path = CFilePaths::GetLocationLogFile();
  if (state.path.empty()) return nullptr;
  RotateIfTooLarge(state.path, *state.debugRotation);
  FILE* file = nullptr;
  if (_wfopen_s(&file, state.path.c_str(), L"at") == 0) return file;
  // The log's folder may have gone since the path was made (it is made with the path):
  // make it again and try once more.
  state.path = CFilePaths::GetLocationLogFile();
  if (state.path.empty() || _wfopen_s(&file, state.path.c_str(), L"at") != 0) return nullptr;
  return file;
}

void FillNames(LogState& state) {
  if (!state.userName.empty() && !state.moduleName.empty()) return;
  WCHAR user[MAX_PATH] = {};
  DWORD userChars = MAX_PATH;
  if (!GetUserNameW(user, &userChars)) user[0] = L'\0';
  state.userName = FitColumn(user);
  WCHAR module[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
  // A result of MAX_PATH means the path was cut off, and the name is then left blank.
  std::wstring name(module, length < MAX_PATH ? length : 0);
  // Keeps what lies between the last backslash and the last dot: "C:\Apps\Tool.v2.exe" gives
  // "Tool.v2".
  if (const auto slash = name.rfind(L'\\'); slash != std::wstring::npos) name.erase(0, slash + 1);
  if (const auto dot = name.rfind(L'.'); dot != std::wstring::npos) name.resize(dot);
  state.moduleName = FitColumn(name);
}

}  // namespace

bool WriteIpcLog(const char* format, ...) {
  CSecAttrib attributes;
  // Created unowned: ownership comes from the wait below, whether the mutex is new or already
  // existed.
  HANDLE mutex = CreateMutexW(attributes.SecurityAttributes(), FALSE, kLogMutexName);
  if (mutex == nullptr) return false;
  bool written = false;
  const DWORD wait = WaitForSingleObject(mutex, kLogMutexWaitMs);
  if (wait == WAIT_OBJECT_0) {
    std::lock_guard guard(StateLock());
    LogState& state = State();
    if (FILE* file = OpenLogFile(state)) {
      FillNames(state);
      char time[64] = {};
      const std::time_t now = std::time(nullptr);
      std::tm utc{};
      gmtime_r(&now, &utc);
      // The clock gives whole seconds, so the milliseconds are a fixed .000; the time is UTC.
      std::strftime(time, sizeof time, "%Y-%m-%d %X.000", &utc);
      std::fprintf(file, "[%s] [info   ] [%s] [%s] %s", time, kvn::platform::to_utf8(state.userName).c_str(),
                   kvn::platform::to_utf8(state.moduleName).c_str(), "IPC > ");
      va_list arguments;
      va_start(arguments, format);
      std::vfprintf(file, format, arguments);
      va_end(arguments);
      std::fputc('\n', file);
      std::fflush(file);
      // Closed before the mutex is released, so that the next writer meets a file it can rename.
      std::fclose(file);
      written = true;
    }
  }
  // Also after a failed wait: releasing a mutex this thread doesn't own just fails.
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  return written;
}

}  // namespace pipelane
