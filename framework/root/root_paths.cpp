/*
 * Finds where the root of a Windows path ends and builds names that carry the brand's prefix.
 * parse_path_root sorts a path by its opening characters into UNC, prefixed, drive or other forms,
 * records flags and offsets, and finishes with one common look at what follows the root. It works
 * on the text alone and never asks the file system. compose_prefixed_name shares the caseless
 * ASCII comparison and writes into the caller's buffer.
 */
#include "framework/root/root_paths.h"

#include <cwchar>

namespace kvn::root {
namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

wchar_t ascii_upper(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c; }

bool is_ascii_letter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

// True when `text` at `at` begins with `word` (ASCII, any case).
bool starts_nocase(const wchar_t* text, std::size_t at, const wchar_t* word) {
  // A shorter text mismatches at its terminator, so nothing beyond it is read, and after a match
  // the character following the word may be read too.
  for (std::size_t i = 0; word[i]; ++i) {
    if (ascii_upper(text[at + i]) != ascii_upper(word[i])) return false;
  }
  return true;
}

// True when the component at `at` equals `word` and ends at a separator or the end.
bool component_is(const wchar_t* text, std::size_t at, const wchar_t* word) {
  std::size_t n = std::wcslen(word);
  return starts_nocase(text, at, word) && (text[at + n] == 0 || is_separator(text[at + n]));
}

std::size_t skip_separators(const wchar_t* p, std::size_t i) {
  while (p[i] && is_separator(p[i])) ++i;
  return i;
}

std::size_t skip_component(const wchar_t* p, std::size_t i) {
  while (p[i] && !is_separator(p[i])) ++i;
  return i;
}

bool is_drive_at(const wchar_t* p, std::size_t i) { return is_ascii_letter(p[i]) && p[i + 1] == L':'; }

// The server and share part of a UNC root that begins at `i`.
void parse_unc(const wchar_t* p, std::size_t i, path_root_info* info) {
  // In "\\srv\share\x" the server ends at 5 and the share at 11, which becomes root_end. "\\srv\"
  // has no share, so its root ends at 5.
  std::size_t server_end = skip_component(p, i);
  std::size_t share_start = skip_separators(p, server_end);
  if (share_start > server_end && p[share_start] != 0) {
    info->flags |= root_share;
    info->root_end = static_cast<std::int32_t>(skip_component(p, share_start));
  } else {
    info->root_end = static_cast<std::int32_t>(server_end);
  }
}

}  // namespace

DWORD parse_path_root(const wchar_t* path, void*, path_root_info* info) {
  // 160 is ERROR_BAD_ARGUMENTS; an empty path gives 123, ERROR_INVALID_NAME, with info already
  // reset.
  if (!path || !info) return 160;
  *info = path_root_info{};
  if (path[0] == 0) return 123;
  const wchar_t* p = path;
  if (is_separator(p[0]) && is_separator(p[1])) {
    info->flags |= root_two_separators;
    bool prefixed = (p[2] == L'?' || p[2] == L'.') && is_separator(p[3]);
    if (!prefixed) {
      info->flags |= root_unc;
      info->prefix_length = 2;
      parse_unc(p, 2, info);
    } else {
      info->flags |= p[2] == L'?' ? root_win32_prefix : root_device_prefix;
      std::size_t i = skip_separators(p, 4);
      info->prefix_length = static_cast<std::int32_t>(i);
      if (starts_nocase(p, i, L"UNC") && is_separator(p[i + 3])) {
        info->flags |= root_unc_long | root_unc;
        // "UNC" and its separator count as prefix: "\\?\UNC\srv\share" has prefix_length 8, and
        // the server is parsed from there.
        info->prefix_length += 4;
        parse_unc(p, i + 4, info);
      } else if (starts_nocase(p, i, L"Volume{") && std::wcschr(p + i + 7, L'}')) {
        info->flags |= root_volume_guid;
        // The prefix stops at the brace and the root just after the closing one:
        // "\\?\Volume{ab}\x" has prefix_length 10 and root_end 14.
        info->prefix_length += 6;
        info->root_end = static_cast<std::int32_t>(std::wcschr(p + i + 7, L'}') - p + 1);
      } else if (is_drive_at(p, i)) {
        info->flags |= root_drive;
        info->drive_index = static_cast<std::int32_t>(i);
        info->root_end = static_cast<std::int32_t>(i + 2);
      } else {
        std::size_t j = i;
        // An optional GlobalRoot is stepped over: in "\\?\GlobalRoot\Device\HarddiskVolume1\x" the
        // device name starts at 22 and root_end is 37.
        if (component_is(p, j, L"GlobalRoot")) j = skip_separators(p, j + 10);
        if (starts_nocase(p, j, L"Device") && is_separator(p[j + 6])) {
          info->flags |= root_device;
          j = skip_separators(p, j + 6);
          // Under FileDisk the device's own name is one component further on, so the root takes
          // that in too.
          if (component_is(p, j, L"FileDisk")) j = skip_separators(p, j + 8);
          info->root_end = static_cast<std::int32_t>(skip_component(p, j));
        } else {
          // No known form, so the root is the prefix alone: "\\.\pipe\x" has root_end 4.
          info->root_end = static_cast<std::int32_t>(i);
        }
      }
    }
  } else if (is_drive_at(p, 0)) {
    info->flags |= root_drive;
    // Here the flag tells "C:" and "C:\x" from the drive-relative "C:x", which doesn't get it.
    if (p[2] == 0 || is_separator(p[2])) info->flags |= root_two_separators;
    info->root_end = 2;
  } else {
    // The first component serves as the root: "dir\x" gives 3, while "\x" gives 0 with separators
    // following.
    info->root_end = static_cast<std::int32_t>(skip_component(p, 0));
  }
  std::size_t end = static_cast<std::size_t>(info->root_end);
  std::size_t after = skip_separators(p, end);
  if (after > end) info->flags |= root_separators_follow;
  if (p[after] != 0) info->flags |= root_text_follows;
  return 0;
}

wchar_t* compose_prefixed_name(const wchar_t* prefix, wchar_t* output, std::size_t output_size,
                               const wchar_t* name) {
  if (!output || output_size == 0) return output;
  // Cleared before name is read, so name must not lie in the output buffer.
  output[0] = 0;
  if (!name) return output;
  if (!prefix) prefix = L"kvn";
  std::wstring lead;
  const wchar_t* rest = name;
  if (name[0] == L'\\' && name[1] == L'\\' && (name[2] == L'.' || name[2] == L'?') && name[3] == L'\\') {
    // No room for anything after the four-character device prefix, so the output stays empty.
    if (output_size <= 4) return output;
    lead.assign(name, 4);
    rest = name + 4;
  }
  std::wstring head(prefix);
  std::wstring tail;
  // A leading "kvn" is replaced by the prefix in the same style of case: with prefix "abc",
  // "kvnDrv" gives "abcDrv", "KvnDrv" gives "AbcDrv" and "KVNDrv" gives "ABCDrv".
  if (starts_nocase(rest, 0, L"kvn") && rest[0] && rest[1] && rest[2]) {
    tail = rest + 3;
    if (rest[0] >= L'A' && rest[0] <= L'Z' && !head.empty()) {
      auto lower = [](wchar_t c) { return c >= L'a' && c <= L'z'; };
      if (lower(rest[1]) || lower(rest[2])) {
        head[0] = ascii_upper(head[0]);
      } else {
        for (auto& c : head) c = ascii_upper(c);
      }
    }
  } else {
    tail = rest;
    // The default prefix isn't added to a name that lacks it: "Drv" stays "Drv" with "kvn" but
    // becomes "abcDrv" with "abc".
    if (head.size() == 3 && starts_nocase(head.c_str(), 0, L"kvn")) head.clear();
  }
  std::wstring text = lead + head + tail;
  // Text that is too long is cut to fit without any error, leaving room for the terminator.
  std::size_t n = text.size() < output_size ? text.size() : output_size - 1;
  text.copy(output, n);
  output[n] = 0;
  return output;
}

}  // namespace kvn::root
