// Path composition, the temporary directory, unique names and the program's
// own path.
#include <cwctype>
#include <memory>
#include <new>
#include <vector>

#include <fmt/xchar.h>

#include "framework/core/exceptions.h"
#include "framework/root/random.h"
#include "framework/system/files.h"
#include "framework/system/path_conversion.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/loader/module.h"
#include "platform/processes/process_queries.h"
#include "platform/processes/waitable_process.h"
#include "platform/system/environment.h"
#include "platform/system/known_folders.h"

namespace kvn::files {
namespace {

// Counts wide characters with the terminating zero, as ExpandEnvironmentStringsW counts them, so
// the longest text that fits has 259.
constexpr DWORD path_chars = 260;

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// A drive path ("C:\...") or a UNC path ("\\server\..."): not relative to the
// current directory.
bool is_absolute(const std::wstring& path) {
  // The separator after the colon is required: "C:\Temp" passes, while "C:Temp" depends on the
  // drive's current directory and is refused.
  if (path.size() >= 3 && std::iswalpha(path[0]) && path[1] == L':' && is_separator(path[2])) return true;
  return path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
}

// The candidate is created when missing and must open for writing.
DWORD test_candidate(const std::wstring& candidate) {
  // GetLastError has to be read at once here, before another system call can replace the code the
  // caller reports.
  if (!create_directories(candidate)) return GetLastError();
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory. On a directory the two
  // access bits mean the right to add files and to add subfolders, so the open tests the
  // permission without leaving a file behind.
  const HANDLE directory =
      CreateFileW(candidate.c_str(), FILE_WRITE_DATA | FILE_APPEND_DATA,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (directory == INVALID_HANDLE_VALUE) return GetLastError();
  CloseHandle(directory);
  return ERROR_SUCCESS;
}

// An environment reference expanded; empty when the expansion fails, is too
// long, or leaves no absolute path (a variable that is not set keeps its
// reference, which would name a folder below the current directory).
std::wstring expanded_candidate(const wchar_t* reference) {
  wchar_t buffer[path_chars];
  const DWORD length = ExpandEnvironmentStringsW(reference, buffer, path_chars);
  // A result above path_chars is the size that would have been needed, and the buffer then holds
  // no usable text. A result equal to path_chars still fits, because it includes the terminator.
  if (length == 0 || length > path_chars) return {};
  std::wstring candidate(buffer);
  return is_absolute(candidate) ? candidate : std::wstring();
}

}  // namespace

std::wstring combine_path(std::wstring_view base, std::wstring_view relative) {
  const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  while (!base.empty() && blank(base.front())) base.remove_prefix(1);
  while (!base.empty() && blank(base.back())) base.remove_suffix(1);
  // The size check keeps a lone quote from counting as both the opening and the closing one. For
  // example, the base "C:\Data" in quotes joined with logs gives "C:\Data\logs" in one pair of
  // quotes.
  const bool quoted = base.size() >= 2 && base.front() == L'"' && base.back() == L'"';
  if (quoted) base = base.substr(1, base.size() - 2);
  std::wstring combined;
  // With no base, the relative part is taken unchanged and gets no leading separator.
  if (base.empty()) {
    combined = relative;
  } else {
    combined = base;
    if (!relative.empty()) {
      if (!is_separator(base.back()) && !is_separator(relative.front())) combined += L'\\';
      combined += relative;
    }
  }
  if (quoted) combined = L"\"" + combined + L"\"";
  return combined;
}

std::wstring get_temp_directory() {
  for (const wchar_t* reference : {L"%TMP%", L"%TEMP%"}) {
    const std::wstring candidate = expanded_candidate(reference);
    if (!candidate.empty() && test_candidate(candidate) == ERROR_SUCCESS) return candidate;
  }
  // A failed folder lookup is swallowed here so that the drive's own \Temp still gets its turn.
  // The lookup after this block is unguarded, and its exception reaches the caller.
  try {
    const std::wstring candidate = get_known_folder(CSIDL_WINDOWS) + L"\\Temp";
    if (test_candidate(candidate) == ERROR_SUCCESS) return candidate;
  } catch (const exceptions::error&) {
  }
  const std::wstring windows = get_known_folder(CSIDL_WINDOWS);
  if (windows.size() < 4 || windows[1] != L':' || !std::iswalpha(windows[0]))
    throw exceptions::error(static_cast<int>(ERROR_INVALID_DATA), "Unable to retrieve the system drive letter!");
  // Keeps just the drive letter and colon, so "C:\Windows" leads to "C:\Temp".
  const std::wstring candidate = windows.substr(0, 2) + L"\\Temp";
  if (!create_directories(candidate))
    throw exceptions::error(static_cast<int>(GetLastError()), L"Unable to create directory '{}'!", candidate);
  // The directory exists by now, so a failure here is about opening it and gets its own message.
  const DWORD opened = test_candidate(candidate);
  if (opened != ERROR_SUCCESS)
    throw exceptions::error(static_cast<int>(opened), L"Unable to open directory '{}' for writing!", candidate);
  return candidate;
}

std::wstring make_unique_file_name(std::wstring_view directory, std::wstring_view prefix, std::wstring_view extension) {
  // Draws a new random number until the attributes of the name can't be read, which is taken to
  // mean that the name is free. The number is padded with zeros to 16 digits.
  for (;;) {
    std::wstring name = fmt::format(L"{}\\{}{:016x}.{}", directory, prefix, root::generate_random(), extension);
    if (GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES) return name;
  }
}

std::wstring get_module_path() {
  std::vector<wchar_t> buffer;
  try {
    buffer.resize(32768);
  } catch (const std::bad_alloc&) {
    // The failed resize left the vector empty, so a smaller buffer can be tried; a second failure
    // goes to the caller.
    buffer.resize(324);
  }
  const auto size = static_cast<DWORD>(buffer.size());
  // Asks for the file behind the mapped image. The answer is a device path of the form
  // \Device\HarddiskVolume1\..., which has to be converted to a drive path before use.
  const DWORD mapped = K32GetMappedFileNameW(GetCurrentProcess(), GetModuleHandleW(nullptr), buffer.data(), size);
  if (mapped != 0) {
    try {
      return nt_path_to_dos_path(std::wstring(buffer.data(), mapped));
    } catch (const exceptions::error&) {
    }
  }
  // Reached when the mapped name is unavailable or can't be converted; the loader's own record of
  // the path is used instead.
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), size);
  if (length == 0) throw exceptions::error(static_cast<int>(GetLastError()), "Unable to get the path of the module!");
  // A length equal to the buffer size means that the path was cut, so it is refused rather than
  // returned incomplete.
  if (length == size) throw exceptions::error(static_cast<int>(GetLastError()), "Unable to store the path of the module!");
  return std::wstring(buffer.data(), length);
}

}  // namespace kvn::files
