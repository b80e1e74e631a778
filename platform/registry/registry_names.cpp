/*
 * Converts between the ways a registry key is named: predefined root handles, backslash-separated
 * sub-key strings and kernel names all become one vector of components, the store path. A full
 * path is the vector of its root with the split sub-key appended, and apply_32bit_view works on
 * that finished vector because it looks at the leading components. Names are matched through one
 * case fold, so equality and ordering agree. No state is kept between calls.
 */
#include "platform/registry/registry_names.h"

#include <algorithm>

#include "platform/base/case_fold.h"
#include "platform/base/errors.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_users.h"
#include "platform/base/utf16.h"

namespace kvn::platform {

char16_t registry_fold(char16_t c) { return static_cast<char16_t>(fold_case(static_cast<wchar_t>(c))); }

// When one name is a prefix of the other, the shorter sorts first: "Soft" comes before "SOFTWARE".
int registry_compare_names(std::u16string_view a, std::u16string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    char16_t x = registry_fold(a[i]), y = registry_fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool registry_names_equal(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && registry_compare_names(a, b) == 0;
}

std::optional<std::vector<std::u16string>> split_registry_path(std::u16string_view path, DWORD* error) {
  std::vector<std::u16string> parts;
  if (!path.empty() && path.front() == u'\\') {
    if (error) *error = ERROR_BAD_PATHNAME;
    return std::nullopt;
  }
  std::size_t start = 0;
  // The bound is inclusive so that an empty path or a trailing backslash ends in one empty pass:
  // "A\B\" yields A and B, then start is 4, equal to the size, and nothing is added.
  while (start <= path.size()) {
    std::size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > start) {
      // Counted in UTF-16 units: 255 pass, 256 fail the whole path, and the components gathered so
      // far are dropped.
      if (end - start > 255) {
        if (error) *error = ERROR_INVALID_PARAMETER;
        return std::nullopt;
      }
      parts.emplace_back(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return parts;
}

namespace {
constexpr std::intptr_t root_value(HKEY key) { return reinterpret_cast<std::intptr_t>(key); }
}  // namespace

std::optional<std::vector<std::u16string>> predefined_root_path(HKEY root) {
  auto value = root_value(root);
  if (value == root_value(HKEY_LOCAL_MACHINE)) return std::vector<std::u16string>{u"MACHINE"};
  if (value == root_value(HKEY_USERS)) return std::vector<std::u16string>{u"USER"};
  // The SID is worked out at each call, so a stored result would not follow a later change of the
  // effective user.
  if (value == root_value(HKEY_CURRENT_USER))
    return std::vector<std::u16string>{u"USER", to_utf16(sid_string_for_uid(registry_effective_uid()))};
  if (value == root_value(HKEY_CLASSES_ROOT)) return std::vector<std::u16string>{u"MACHINE", u"SOFTWARE", u"Classes"};
  if (value == root_value(HKEY_CURRENT_CONFIG))
    return std::vector<std::u16string>{u"MACHINE", u"SYSTEM", u"CurrentControlSet", u"Hardware Profiles", u"Current"};
  return std::nullopt;
}

// Tests only the range, sign-extended to 64 bits; predefined_root_path can still return nullopt
// for a handle that passes.
bool is_predefined_root(HKEY root) {
  auto value = static_cast<std::uint64_t>(root_value(root));
  return value >= 0xFFFFFFFF80000000ull && value <= 0xFFFFFFFF800000FFull;
}

void apply_32bit_view(std::vector<std::u16string>& path) {
  if (path.size() < 3) return;
  if (!registry_names_equal(path[0], u"MACHINE") || !registry_names_equal(path[1], u"SOFTWARE")) return;
  // Keeps the call idempotent: a path already in the 32-bit view gets no second WOW6432Node.
  if (registry_names_equal(path[2], u"WOW6432Node")) return;
  path.insert(path.begin() + 2, u"WOW6432Node");
}

std::u16string registry_kernel_name(const std::vector<std::u16string>& path) {
  std::u16string name = u"\\REGISTRY";
  for (const auto& part : path) {
    name += u'\\';
    name += part;
  }
  return name;
}

std::optional<std::vector<std::u16string>> registry_path_from_kernel_name(std::u16string_view name) {
  constexpr std::u16string_view prefix = u"\\REGISTRY";
  if (name.size() < prefix.size() || !registry_names_equal(name.substr(0, prefix.size()), prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  if (name.empty()) return std::vector<std::u16string>{};
  // The prefix must end at a component boundary, so "\REGISTRYX" is refused, while the bare
  // "\REGISTRY" above gives the empty path of the top.
  if (name.front() != u'\\') return std::nullopt;
  name.remove_prefix(1);
  return split_registry_path(name, nullptr);
}

}  // namespace kvn::platform
