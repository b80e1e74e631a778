// Names and paths of registry keys: the layer's fixed case fold (platform/base/case_fold.h)
// over UTF-16 units, which makes key and value names case-insensitive, the split of a sub-key path, the
// mapping of the predefined root keys onto the machine's hives, and the 32-bit
// view (WOW6432Node). Differences from Windows: the fold table is the layer's
// (see case_fold.h); HKEY_CLASSES_ROOT is HKLM\SOFTWARE\Classes alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace kvn::platform {

// Upper-case form of one UTF-16 unit under the layer's fold table.
char16_t registry_fold(char16_t unit);
// True when two names are equal under the fold.
bool registry_names_equal(std::u16string_view a, std::u16string_view b);
// Ordinal comparison of the folded names (<0, 0, >0).
int registry_compare_names(std::u16string_view a, std::u16string_view b);

// Splits a sub-key path at backslashes. A trailing backslash and empty inner
// components are ignored. Returns nullopt (ERROR_BAD_PATHNAME) for a leading
// backslash and for a component longer than 255 units.
std::optional<std::vector<std::u16string>> split_registry_path(std::u16string_view path, DWORD* error);

// The store path of a predefined root key ({"MACHINE"}, {"USER", sid}, ...), or
// nullopt for a handle that is no supported predefined key.
std::optional<std::vector<std::u16string>> predefined_root_path(HKEY root);
bool is_predefined_root(HKEY root);

// Applies the 32-bit view to a full store path: MACHINE\SOFTWARE\X becomes
// MACHINE\SOFTWARE\WOW6432Node\X; other paths are unchanged.
void apply_32bit_view(std::vector<std::u16string>& path);

// The kernel name of a store path: \REGISTRY\MACHINE\..., \REGISTRY\USER\...
std::u16string registry_kernel_name(const std::vector<std::u16string>& path);
// The store path of a kernel name, or nullopt when it does not start with \REGISTRY\.
std::optional<std::vector<std::u16string>> registry_path_from_kernel_name(std::u16string_view name);

}  // namespace kvn::platform
