// Small file helpers over the Win32 file functions: path splitting and joining,
// creation of a folder with its parents, and rename and size by open handle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"

namespace kvn::files {

// The text before the last '\' or '/' of `path` (one trailing separator is
// ignored first); empty when there is no separator. Never fails.
std::wstring get_directory(std::wstring_view path);

// `a` and `b` with exactly one separator between them ('\' when neither brings
// one); an empty part is skipped. Never fails.
std::wstring join_path(std::wstring_view a, std::wstring_view b);

// Creates the folder `path` and its missing parents. True when the folder
// exists afterwards; false with the last error set otherwise.
bool create_directories(const std::wstring& path);

// Gives the open file `file` the full path `new_path`; an existing file of that
// name is not replaced. False with the last error set on failure. Throws
// kvn::exceptions::error (87) for an invalid handle or an empty name, and
// gsl::narrowing_error for a name too long for a 32-bit byte count.
bool rename_by_handle(HANDLE file, std::wstring_view new_path);

// The size of the open file `file`; throws kvn::exceptions::error with the
// system code and "Unable to get file size!" on failure.
std::int64_t get_handle_file_size(HANDLE file);

}  // namespace kvn::files
