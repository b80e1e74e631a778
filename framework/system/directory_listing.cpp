/*
 * Enumerates folders through one recursive walker, walk, which reports matching entries to a
 * callback; the two public functions differ in what that callback builds and in how they treat a
 * failed search. enum_directory gathers paths and swallows the error, keeping what it has, while
 * enum_directory_detailed lets it reach the caller. A search that fails in a subfolder unwinds
 * through the folders above it, so the rest of the tree is not visited.
 */
#include "framework/system/directory_listing.h"

#include <functional>

#include "framework/core/environment.h"
#include "framework/core/exceptions.h"
#include "framework/core/handle_wrappers.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/files/find.h"
#include "platform/files/path_match_spec.h"

namespace kvn::files {
namespace {

using entry_callback = std::function<void(const std::wstring& directory, const WIN32_FIND_DATAW& entry)>;

FINDEX_INFO_LEVELS search_level() {
  const auto version = environment::os_version::instance();
  const bool basic = version->major() > 6 || (version->major() == 6 && version->minor() >= 1);
  return basic ? FindExInfoBasic : FindExInfoStandard;
}

bool is_dots(const wchar_t* name) {
  return (name[0] == L'.' && name[1] == L'\0') || (name[0] == L'.' && name[1] == L'.' && name[2] == L'\0');
}

// Walks one directory (and, when recursive, its subdirectories depth first).
// Throws kvn::exceptions::error when a search fails other than by finding nothing.
void walk(const std::wstring& directory, const std::wstring& mask, const entry_callback& callback, bool recursive,
          bool files_only, FINDEX_INFO_LEVELS level) {
  // With recursion the search asks for `*` and the mask is applied to the names below; a mask of
  // `*.dll` given to the search would hide the subfolders still to be entered.
  const std::wstring pattern = directory + L"\\" + (recursive ? std::wstring(L"*") : mask);
  WIN32_FIND_DATAW entry{};
  const find_handle_holder search(FindFirstFileExW(pattern.c_str(), level, &entry, FindExSearchNameMatch, nullptr, 0));
  if (!search.valid()) {
    const DWORD error = GetLastError();
    // A pattern without a match ends here as an empty result; a missing folder gives
    // ERROR_PATH_NOT_FOUND and so throws.
    if (error == ERROR_FILE_NOT_FOUND) return;
    throw exceptions::error(static_cast<int>(error), L"Unable to enumerate directory '{}'!", pattern);
  }
  do {
    // `continue` in a do loop still evaluates FindNextFileW, so the walk moves on; entering `.`
    // would revisit the same folder without end.
    if (is_dots(entry.cFileName)) continue;
    const bool is_directory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if ((!is_directory || !files_only) && (!recursive || PathMatchSpecW(entry.cFileName, mask.c_str())))
      callback(directory, entry);
    // A folder link (symbolic link or junction) is an entry of its folder but is not
    // entered: a link back up the tree would walk without end, and one to a folder
    // elsewhere would list files that are not in the walked folder.
    const bool is_link = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (recursive && is_directory && !is_link)
      walk(directory + L"\\" + entry.cFileName, mask, callback, recursive, files_only, level);
  } while (FindNextFileW(search.get(), &entry));
  const DWORD error = GetLastError();
  if (error != ERROR_NO_MORE_FILES)
    throw exceptions::error(static_cast<int>(error), L"Unable to enumerate directory '{}'!", pattern);
}

bool ends_with_exactly(const std::wstring& path, std::wstring_view suffix) {
  return path.size() >= suffix.size() && std::wstring_view(path).substr(path.size() - suffix.size()) == suffix;
}

}  // namespace

std::vector<std::wstring> enum_directory(const std::wstring& directory, const std::wstring& mask, bool recursive,
                                         bool files_only) {
  std::vector<std::wstring> paths;
  try {
    walk(directory, mask,
         [&](const std::wstring& folder, const WIN32_FIND_DATAW& entry) {
           paths.push_back(join_path(folder, entry.cFileName));
         },
         recursive, files_only, search_level());
  } catch (const exceptions::error&) {
    // A failed search ends the listing; what was found so far is the answer.
  }
  return paths;
}

std::vector<FileEntry> enum_directory_detailed(std::wstring directory, const std::wstring& mask, bool recursive) {
  // `C:\` becomes `C:` here and walk adds the separator back, giving `C:\*`.
  if (!directory.empty() && directory.back() == L'\\') directory.pop_back();
  std::vector<FileEntry> entries;
  if (directory.empty()) return entries;
  walk(directory, mask,
       [&](const std::wstring& folder, const WIN32_FIND_DATAW& found) {
         FileEntry entry;
         entry.path = join_path(folder, found.cFileName);
         entry.attributes = found.dwFileAttributes;
         // Details are read one by one under their own try, so a file that can't be read stays in
         // the list with the defaults of FileEntry.
         try {
           entry.size = get_file_size(entry.path);
         } catch (const exceptions::error&) {
         }
         if (ends_with_exactly(entry.path, L".dll") || ends_with_exactly(entry.path, L".exe") ||
             ends_with_exactly(entry.path, L".sys")) {
           try {
             entry.version = get_file_version(entry.path);
           } catch (const exceptions::error&) {
           }
           try {
             entry.platform = static_cast<std::uint32_t>(environment::read_image_file_header(entry.path));
           } catch (const exceptions::error&) {
           }
         }
         entries.push_back(std::move(entry));
       },
       recursive, true, search_level());
  return entries;
}

}  // namespace kvn::files
