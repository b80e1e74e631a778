/*
 * Answers Windows wildcard searches over a host folder. FindFirstFileExW splits the path into
 * folder and pattern, maps the folder, reads it once to the end and keeps the matching names with
 * their metadata, sorted, in a find_object behind a handle. FindNextFileW then hands out that
 * snapshot entry by entry without touching the disk, so files created or deleted after the first
 * call do not change a running search. FindClose ends it.
 */
#include "platform/files/find.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/case_fold.h"
#include "platform/files/detail/file_metadata.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/base/handle_table.h"
#include "platform/base/path_mapper.h"
#include "platform/system/system_time.h"
#include "platform/base/utf16.h"
#include "platform/base/beneath.h"
#include "platform/base/no_magic_links.h"
#include "platform/base/owners_rights.h"

namespace kvn::platform {

namespace {

// Matches by recursion, consuming the pattern from the left; both strings must run out together,
// save for the wildcard and dot rules below. Letters compare case-folded.
bool match_from(std::wstring_view pattern, std::wstring_view name) {
  if (pattern.empty()) return name.empty();
  wchar_t p = pattern[0];
  if (p == L'*') {
    // Tries each length for the star, from nothing up to the whole rest of the name.
    for (std::size_t skip = 0; skip <= name.size(); ++skip)
      if (match_from(pattern.substr(1), name.substr(skip))) return true;
    return false;
  }
  if (p == L'?') {
    // One character, or none at the end of the name or before a dot.
    if (!name.empty() && match_from(pattern.substr(1), name.substr(1))) return true;
    // The empty match lets "a?.txt" find "a.txt": taking the dot for the question mark leaves
    // ".txt" against "txt", which fails, so the mark matches nothing and ".txt" meets ".txt".
    return (name.empty() || name[0] == L'.') && match_from(pattern.substr(1), name);
  }
  if (p == L'.' && name.empty()) {
    // A dot may match the end of a name when only wildcards follow it.
    return pattern.substr(1).find_first_not_of(L"*?.") == std::wstring_view::npos;
  }
  if (name.empty() || fold_case(p) != fold_case(name[0])) return false;
  return match_from(pattern.substr(1), name.substr(1));
}

struct found_entry {
  std::wstring name;
  detail::file_metadata meta;
};

// The entries do not change after construction; only position_ moves. lock_ guards it, so two
// threads stepping through one handle get different entries.
class find_object final : public kernel_object {
 public:
  explicit find_object(std::vector<found_entry> entries) : entries_(std::move(entries)) {}
  object_kind kind() const override { return object_kind::find; }

  // Fills the next entry; false when none is left.
  bool next(WIN32_FIND_DATAW& data) {
    std::lock_guard guard(lock_);
    if (position_ >= entries_.size()) return false;
    const found_entry& entry = entries_[position_++];
    // Clears the fields that are not set below, so the caller never reads leftovers from its own
    // buffer.
    std::memset(&data, 0, sizeof data);
    data.dwFileAttributes = entry.meta.attributes;
    data.ftCreationTime = make_filetime(entry.meta.creation);
    data.ftLastAccessTime = make_filetime(entry.meta.last_access);
    data.ftLastWriteTime = make_filetime(entry.meta.last_write);
    // The 64-bit size is split in two: 0x100000005 gives high 1 and low 5.
    data.nFileSizeHigh = static_cast<DWORD>(entry.meta.size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(entry.meta.size);
    // Copies the terminator too. It fits cFileName because names of MAX_PATH characters or more
    // were left out when the folder was read.
    std::wmemcpy(data.cFileName, entry.name.c_str(), entry.name.size() + 1);
    return true;
  }

 private:
  std::mutex lock_;
  std::vector<found_entry> entries_;
  std::size_t position_ = 0;
};

}  // namespace

bool match_wildcard(std::wstring_view pattern, std::wstring_view name) {
  if (pattern == L"*" || pattern == L"*.*") return true;
  // A final dot asks for names without a dot: "*." finds "makefile" but not "a.txt". The dot is
  // then removed, as it has done its work. Patterns made of dots alone skip this and are matched
  // as they stand.
  if (pattern.size() > 1 && pattern.back() == L'.' && pattern.find_first_not_of(L'.') != std::wstring_view::npos) {
    if (name.find(L'.') != std::wstring_view::npos) return false;
    pattern.remove_suffix(1);
  }
  return match_from(pattern, name);
}

}  // namespace kvn::platform

using namespace kvn::platform;

HANDLE FindFirstFileExW(LPCWSTR file_name, FINDEX_INFO_LEVELS info_level, LPVOID find_data,
                        FINDEX_SEARCH_OPS search_op, LPVOID search_filter, DWORD additional_flags) {
  if (!file_name || !find_data || search_filter) return fail_with(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  if (info_level != FindExInfoStandard && info_level != FindExInfoBasic)
    return fail_with(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  // Tested before the general flag mask below, which would otherwise answer
  // ERROR_INVALID_PARAMETER for the case-sensitive flag.
  if (search_op == FindExSearchLimitToDevices || (additional_flags & FIND_FIRST_EX_CASE_SENSITIVE))
    return fail_with(ERROR_NOT_SUPPORTED, INVALID_HANDLE_VALUE);
  if (search_op != FindExSearchNameMatch && search_op != FindExSearchLimitToDirectories)
    return fail_with(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  if (additional_flags & ~(FIND_FIRST_EX_LARGE_FETCH | FIND_FIRST_EX_ON_DISK_ENTRIES_ONLY))
    return fail_with(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);

  std::wstring path(file_name);
  for (auto& c : path)
    if (c == L'/') c = L'\\';
  // "C:\logs\*.txt" gives folder "C:\logs\" and pattern "*.txt"; without a slash the current
  // folder is searched. A path ending in a slash leaves no pattern and fails.
  std::size_t slash = path.rfind(L'\\');
  std::wstring folder = slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash + 1);
  std::wstring pattern = slash == std::wstring::npos ? path : path.substr(slash + 1);
  if (folder.size() == 2 && folder[1] == L':') folder += L'\\';
  if (pattern.empty()) return fail_with(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  for (wchar_t c : pattern)
    if (c != L'*' && c != L'?' && is_invalid_name_char(c)) return fail_with(ERROR_INVALID_NAME, INVALID_HANDLE_VALUE);
  // Win32 trims trailing spaces of the pattern, and trailing dots of a name without wildcards.
  while (!pattern.empty() && pattern.back() == L' ') pattern.pop_back();
  // "readme. " ends up as "readme". With a wildcard the dots stay, since match_wildcard gives a
  // final dot its own meaning. The patterns "." and ".." become empty here and find nothing.
  if (pattern.find_first_of(L"*?") == std::wstring::npos) {
    while (!pattern.empty() && pattern.back() == L'.') pattern.pop_back();
    if (pattern.empty()) return fail_with(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  }

  mapped_path mapped;
  if (DWORD code = path_mapper::current().map(folder, mapped); code != ERROR_SUCCESS)
    return fail_with(code, INVALID_HANDLE_VALUE);
  // A missing folder is told apart from a folder without matches, which gives ERROR_FILE_NOT_FOUND
  // further down.
  if (!mapped.exists || !mapped.is_directory) return fail_with(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);

  std::vector<found_entry> entries;
  const owners_rights rights(rights_path(mapped));
  if (rights.refused()) return fail_with(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  // Listed, and each entry looked at, through the held machine folder (mapped.reach).
  DIR* dir = opendir_reached(mapped.reach);
  if (!dir) return fail_with(win32_error_from_errno(errno, true), INVALID_HANDLE_VALUE);
  // A root such as "C:\" is three characters long; its listing leaves out "." and "..".
  bool drive_root = mapped.windows.size() <= 3;
  // Empty for the host root, so that joining gives "/name" and not "//name".
  std::string base = mapped.reach == "/" ? std::string() : mapped.reach;
  while (dirent* entry = readdir(dir)) {
    std::string_view host_name(entry->d_name);
    bool dots = host_name == "." || host_name == "..";
    if (dots && drive_root) continue;
    std::wstring name = from_utf8(host_name);
    if (name.size() >= MAX_PATH || !match_wildcard(pattern, name)) continue;
    found_entry found{name, {}};
    const std::string host_path = base + "/" + std::string(host_name);
    // An entry whose metadata can't be read, for instance one deleted since readdir returned it,
    // is dropped without failing the search.
    if (detail::read_metadata(host_path, found.meta) != 0) continue;
    // As on Windows, a link's entry carries FILE_ATTRIBUTE_REPARSE_POINT (beside what it
    // links to: a folder link is a directory), so that walkers can tell it and stay out.
    struct stat link_stat {};
    // Some file systems report DT_UNKNOWN for every entry; only then is the extra stat on the link
    // itself needed.
    if (entry->d_type == DT_LNK || (entry->d_type == DT_UNKNOWN && stat_reached(host_path, link_stat, false) == 0 &&
                                    S_ISLNK(link_stat.st_mode)))
      found.meta.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    entries.push_back(std::move(found));
  }
  closedir(dir);
  if (entries.empty()) return fail_with(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  // readdir promises no order. The dot entries come first, then names regardless of case; names
  // that differ only in case may come in either order.
  std::sort(entries.begin(), entries.end(), [](const found_entry& a, const found_entry& b) {
    bool a_dots = a.name == L"." || a.name == L"..";
    bool b_dots = b.name == L"." || b.name == L"..";
    if (a_dots != b_dots) return a_dots;
    return fold_case(a.name) < fold_case(b.name);
  });

  auto object = std::make_shared<find_object>(std::move(entries));
  // Takes the first entry, which exists because an empty list has already failed, so FindNextFileW
  // starts at the second.
  object->next(*static_cast<WIN32_FIND_DATAW*>(find_data));
  HANDLE handle = handle_table::instance().insert(object);
  SetLastError(ERROR_SUCCESS);
  return handle;
}

HANDLE FindFirstFileW(LPCWSTR file_name, LPWIN32_FIND_DATAW find_data) {
  return FindFirstFileExW(file_name, FindExInfoStandard, find_data, FindExSearchNameMatch, nullptr, 0);
}

BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW find_data) {
  auto object = handle_table::instance().get_as<find_object>(find);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  // Checked before next(), so a null buffer doesn't use up an entry.
  if (!find_data) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  // The position stays at the end, so further calls give ERROR_NO_MORE_FILES again and leave the
  // buffer as it was.
  if (!object->next(*find_data)) return fail_with(ERROR_NO_MORE_FILES, FALSE);
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  // The type check keeps a handle of another kind, such as a file's, from being closed here.
  if (!handle_table::instance().get_as<find_object>(find)) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  handle_table::instance().remove(find);
  return TRUE;
}
