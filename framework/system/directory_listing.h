// Listing directory trees by a wildcard mask: full paths, or detailed records of
// the files with size, attributes, version and image platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/system/files.h"

namespace kvn::files {

struct FileEntry {
  std::wstring path;
  std::uint64_t size = 0xFFFFFFFFFFFFFFFFull;  // all ones when it can't be read
  std::uint32_t attributes = 0;
  file_version version;       // zero when not read
  std::uint32_t platform = 0;  // 1 x86, 2 x64, 3 ia64, 4 arm, 5 arm64; 0 when not read
};

// The full paths of the entries of `directory` matching `mask` (with
// `recursive`, of the whole tree, depth first), files only with `files_only`.
// A failure ends the listing with what was found so far (a missing directory
// gives an empty list). Never throws kvn::exceptions::error.
std::vector<std::wstring> enum_directory(const std::wstring& directory, const std::wstring& mask, bool recursive,
                                         bool files_only);
// The files of `directory` (one trailing '\' ignored) matching `mask`, with
// details; ".dll", ".exe" and ".sys" files get their version and platform. Throws
// kvn::exceptions::error with the system code and "Unable to enumerate directory
// '<pattern>'!" when a search fails (a missing directory included).
std::vector<FileEntry> enum_directory_detailed(std::wstring directory, const std::wstring& mask, bool recursive);

}  // namespace kvn::files
