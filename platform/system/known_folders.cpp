#include "platform/system/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/base/utf16.h"

namespace kvn::platform {

const std::wstring& machine_user_name() {
  // Never destroyed: exit actions and exit handlers still name known folders.
  static const std::wstring& name = *new std::wstring([] {
    std::string host;
    if (passwd* entry = getpwuid(getuid()); entry && entry->pw_name && *entry->pw_name) host = entry->pw_name;
    // An account without a name on the host is named by its number, as GetUserNameW
    // names it: two such accounts of one machine never share a profile.
    std::wstring wide = from_utf8(host.empty() ? std::to_string(getuid()) : host);
    // A user name is one path component on Windows.
    for (auto& c : wide)
      if (c == L'\\' || c == L'/' || c == L':') c = L'_';
    return wide;
  }());
  return name;
}

// As machine_user_name names this process's account (which it keeps for the process's
// life), for any account.
std::wstring user_name_of(uid_t uid) {
  std::string host;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
      *found->pw_name)
    host = found->pw_name;
  std::wstring wide = from_utf8(host.empty() ? std::to_string(uid) : host);
  for (auto& c : wide)
    if (c == L'\\' || c == L'/' || c == L':') c = L'_';
  return wide;
}

std::wstring known_folder_path(known_folder folder) {
  const std::wstring profile = L"C:\\Users\\" + machine_user_name();
  switch (folder) {
    case known_folder::windows: return L"C:\\Windows";
    case known_folder::system: return L"C:\\Windows\\System32";
    case known_folder::system_x86: return L"C:\\Windows\\SysWOW64";
    case known_folder::windows_temp: return L"C:\\Windows\\Temp";
    case known_folder::program_data: return L"C:\\ProgramData";
    case known_folder::program_files: return L"C:\\Program Files";
    case known_folder::program_files_x86: return L"C:\\Program Files (x86)";
    case known_folder::program_files_common: return L"C:\\Program Files\\Common Files";
    case known_folder::program_files_common_x86: return L"C:\\Program Files (x86)\\Common Files";
    case known_folder::user_profiles: return L"C:\\Users";
    case known_folder::public_profile: return L"C:\\Users\\Public";
    case known_folder::user_profile: return profile;
    case known_folder::roaming_app_data: return profile + L"\\AppData\\Roaming";
    case known_folder::local_app_data: return profile + L"\\AppData\\Local";
    case known_folder::local_app_data_low: return profile + L"\\AppData\\LocalLow";
    case known_folder::local_temp: return profile + L"\\AppData\\Local\\Temp";
    case known_folder::desktop: return profile + L"\\Desktop";
    case known_folder::documents: return profile + L"\\Documents";
  }
  return {};
}

namespace {

// A constant table: nothing to destroy at exit, so a machine's first use on any thread
// reads it whenever it comes, while the process ends too.
constexpr known_folder known_folders_in_order[] = {
    known_folder::windows,          known_folder::system,          known_folder::system_x86,
    known_folder::windows_temp,     known_folder::program_data,    known_folder::program_files,
    known_folder::program_files_x86, known_folder::program_files_common, known_folder::program_files_common_x86,
    known_folder::user_profiles,    known_folder::public_profile,  known_folder::user_profile,
    known_folder::roaming_app_data, known_folder::local_app_data,  known_folder::local_app_data_low,
    known_folder::local_temp,       known_folder::desktop,         known_folder::documents,
};

struct folder_id {
  const GUID* id;
  int csidl;
  known_folder folder;
};

constexpr folder_id folder_ids[] = {
    {&FOLDERID_Windows, CSIDL_WINDOWS, known_folder::windows},
    {&FOLDERID_System, CSIDL_SYSTEM, known_folder::system},
    {&FOLDERID_SystemX86, CSIDL_SYSTEMX86, known_folder::system_x86},
    {&FOLDERID_ProgramData, CSIDL_COMMON_APPDATA, known_folder::program_data},
    {&FOLDERID_ProgramFiles, CSIDL_PROGRAM_FILES, known_folder::program_files},
    {&FOLDERID_ProgramFilesX86, CSIDL_PROGRAM_FILESX86, known_folder::program_files_x86},
    {&FOLDERID_ProgramFilesCommon, CSIDL_PROGRAM_FILES_COMMON, known_folder::program_files_common},
    {&FOLDERID_ProgramFilesCommonX86, CSIDL_PROGRAM_FILES_COMMONX86, known_folder::program_files_common_x86},
    {&FOLDERID_UserProfiles, -1, known_folder::user_profiles},
    {&FOLDERID_Public, -1, known_folder::public_profile},
    {&FOLDERID_Profile, CSIDL_PROFILE, known_folder::user_profile},
    {&FOLDERID_RoamingAppData, CSIDL_APPDATA, known_folder::roaming_app_data},
    {&FOLDERID_LocalAppData, CSIDL_LOCAL_APPDATA, known_folder::local_app_data},
    {&FOLDERID_LocalAppDataLow, -1, known_folder::local_app_data_low},
    {&FOLDERID_Desktop, CSIDL_DESKTOPDIRECTORY, known_folder::desktop},
    {&FOLDERID_Documents, CSIDL_PERSONAL, known_folder::documents},
};

// Creates the folder and its missing parents when `create`; S_OK when it exists afterwards.
HRESULT ensure_folder(const std::wstring& path, bool create, bool verify) {
  if (!verify) return S_OK;
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return S_OK;
  if (!create) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  for (std::size_t pos = 3; pos != std::wstring::npos;) {
    pos = path.find(L'\\', pos + 1);
    std::wstring partial = path.substr(0, pos);
    if (!CreateDirectoryW(partial.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return HRESULT_FROM_WIN32(GetLastError());
  }
  return S_OK;
}

}  // namespace

std::span<const known_folder> all_known_folders() { return known_folders_in_order; }

}  // namespace kvn::platform

using namespace kvn::platform;

HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID folder_id, DWORD flags, HANDLE, PWSTR* path) {
  if (!path) return E_INVALIDARG;
  *path = nullptr;
  for (const auto& entry : folder_ids) {
    if (!(*entry.id == folder_id)) continue;
    std::wstring value = known_folder_path(entry.folder);
    if (HRESULT hr = ensure_folder(value, flags & KF_FLAG_CREATE, !(flags & KF_FLAG_DONT_VERIFY)); FAILED(hr))
      return hr;
    auto* memory = static_cast<PWSTR>(CoTaskMemAlloc((value.size() + 1) * sizeof(WCHAR)));
    if (!memory) return E_OUTOFMEMORY;
    std::wmemcpy(memory, value.c_str(), value.size() + 1);
    *path = memory;
    return S_OK;
  }
  return E_INVALIDARG;
}

HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD flags, LPWSTR path) {
  if (!path) return E_INVALIDARG;
  if (flags != SHGFP_TYPE_CURRENT && flags != SHGFP_TYPE_DEFAULT) return E_INVALIDARG;
  int id = csidl & ~CSIDL_FLAG_MASK;
  for (const auto& entry : folder_ids) {
    if (entry.csidl != id) continue;
    std::wstring value = known_folder_path(entry.folder);
    if (value.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    if (HRESULT hr = ensure_folder(value, csidl & CSIDL_FLAG_CREATE, !(csidl & CSIDL_FLAG_DONT_VERIFY)); FAILED(hr))
      return hr;
    std::wmemcpy(path, value.c_str(), value.size() + 1);
    return S_OK;
  }
  return E_INVALIDARG;
}

LPVOID CoTaskMemAlloc(SIZE_T size) { return std::malloc(size ? size : 1); }

void CoTaskMemFree(LPVOID memory) { std::free(memory); }
