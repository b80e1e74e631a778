/*
 * Builds the shared log's path below the common application data folder, making missing folders on
 * the way and giving an empty string once a step fails.
 */
#include "pipelane/util/file_paths.h"

#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/system/known_folders.h"

namespace {

constexpr const wchar_t* kLogFolder = L"KORVANE Software\\Logs";
constexpr const wchar_t* kLogFile = L"Calvex.log";

bool EnsureFolder(const std::wstring& path) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return true;
  return GetLastError() == ERROR_ALREADY_EXISTS;
}

}  // namespace

std::wstring CFilePaths::GetLocationLogFile() {
  WCHAR common[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, common) != S_OK) return {};
  std::wstring folder = common;
  std::wstring rest = kLogFolder;
  // One level at a time: CreateDirectoryW makes only the last component.
  for (std::size_t start = 0; start <= rest.size();) {
    std::size_t end = rest.find(L'\\', start);
    // The last level has no separator after it: `end` becomes 21, `start` 22, and the loop stops.
    if (end == std::wstring::npos) end = rest.size();
    folder += L'\\';
    folder += rest.substr(start, end - start);
    if (!EnsureFolder(folder)) return {};
    start = end + 1;
  }
  return folder + L'\\' + kLogFile;
}
