// The well-known folders by CSIDL, with the fallbacks used when the shell can't
// answer, and the program files folders.
#include <string>

#include "framework/core/environment.h"
#include "framework/core/exceptions.h"
#include "framework/system/detail/known_folder_query.h"
#include "framework/system/files.h"
#include "framework/system/registry.h"
#include "platform/base/errors.h"
#include "platform/system/environment.h"

namespace kvn::files {

namespace detail {

// Hands out the pointer itself by reference, so an assignment to it replaces the shell call that
// get_known_folder makes.
folder_path_query& known_folder_query() {
  static folder_path_query query = &SHGetFolderPathW;
  return query;
}

}  // namespace detail

namespace {

constexpr DWORD path_chars = 260;
const wchar_t* const shell_folders_key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

// %VARIABLE% expanded into 260 characters; throws kvn::exceptions::error 234
// when longer, 3 when the variable is not set, the last error when it fails.
std::wstring expand_variable(const wchar_t* reference) {
  wchar_t buffer[path_chars];
  const DWORD length = ExpandEnvironmentStringsW(reference, buffer, path_chars);
  if (length == 0) throw exceptions::error(static_cast<int>(GetLastError()));
  // The returned length counts the terminating null, so 260 still fits and 261 is the first that
  // doesn't.
  if (length > path_chars) throw exceptions::error(static_cast<int>(ERROR_MORE_DATA));
  // An unset variable is left in the text as it stands, so a result that still begins with "%"
  // means nothing was expanded.
  if (buffer[0] == L'%') throw exceptions::error(static_cast<int>(ERROR_PATH_NOT_FOUND));
  return buffer;
}

std::wstring shell_folder_value(const wchar_t* name) {
  return registry::get_string(registry::key_vessel(HKEY_LOCAL_MACHINE, shell_folders_key), name);
}

std::wstring system_folder(UINT (*query)(LPWSTR, UINT)) {
  wchar_t buffer[path_chars];
  const UINT length = query(buffer, path_chars);
  // On success the length excludes the null; when the buffer is too small it is the size needed,
  // null included. Hence 260 is already a failure here, unlike in expand_variable.
  if (length == 0 || length >= path_chars) throw exceptions::error(static_cast<int>(GetLastError()));
  return std::wstring(buffer, length);
}

std::wstring fallback(int csidl, HRESULT shell_result) {
  // Flag bits such as CSIDL_FLAG_CREATE are masked off, since they would keep the value from
  // matching a case.
  switch (csidl & ~CSIDL_FLAG_MASK) {
    case CSIDL_APPDATA:
      try {
        // The registry value is tried first and the environment variable only when that throws; a
        // failure of the second goes to get_known_folder.
        return shell_folder_value(L"AppData");
      } catch (const exceptions::error&) {
        return expand_variable(L"%APPDATA%");
      }
    case CSIDL_LOCAL_APPDATA:
      try {
        return shell_folder_value(L"Local AppData");
      } catch (const exceptions::error&) {
        return expand_variable(L"%LOCALAPPDATA%");
      }
    case CSIDL_COMMON_APPDATA:
      return shell_folder_value(L"Common AppData");
    case CSIDL_WINDOWS:
      return system_folder(&GetWindowsDirectoryW);
    case CSIDL_SYSTEM:
      return system_folder(&GetSystemDirectoryW);
    case CSIDL_PROGRAM_FILES:
      return get_program_files_directory();
    case CSIDL_PROGRAM_FILES_COMMON:
      return get_common_program_files_directory();
    default:
      throw exceptions::error(static_cast<int>(shell_result));
  }
}

std::wstring program_folder(const wchar_t* variable, const wchar_t* value) {
  try {
    return environment::get_environment_variable(variable);
  } catch (const exceptions::error& e) {
    // Only an unset variable leads on to the registry; another failure is passed to the caller,
    // not hidden behind the registry's answer.
    if (e.code() != static_cast<int>(ERROR_ENVVAR_NOT_FOUND)) throw;
  }
  return registry::get_string(registry::key_vessel(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion"),
                              value);
}

}  // namespace

std::wstring get_known_folder(int csidl) {
  wchar_t buffer[path_chars] = {};
  const HRESULT result = detail::known_folder_query()(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer);
  if (result >= 0) return buffer;
  try {
    return fallback(csidl, result);
  } catch (const exceptions::error& e) {
    // The code comes from the last fallback that failed, not from the shell, except where
    // `fallback` had no substitute and threw the shell's result.
    throw exceptions::error(e.code(), "Unable to retrieve a path of the known folder ({})!", csidl);
  }
}

std::wstring get_program_files_directory() { return program_folder(L"ProgramFiles", L"ProgramFilesDir"); }

std::wstring get_common_program_files_directory() {
  return program_folder(L"CommonProgramFiles", L"CommonFilesDir");
}

}  // namespace kvn::files
