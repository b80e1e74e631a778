/*
 * Splits the specification at each ';' and tries the pieces in order against the whole name until
 * one matches. A piece is walked left to right with just the latest '*' remembered, so matching
 * needs no recursion.
 */
#include "platform/files/path_match_spec.h"

#include <string_view>

#include "platform/base/case_fold.h"

namespace {

bool same_letter(wchar_t a, wchar_t b) {
  return a == b || kvn::platform::equal_folded(std::wstring_view(&a, 1), std::wstring_view(&b, 1));
}

// Greedy-free wildcard match with backtracking over the last '*'.
bool matches(std::wstring_view spec, std::wstring_view name) {
  // Walked as a pattern, "*.*" would refuse a name without a dot, such as "README".
  if (spec == L"*.*" || spec == L"*") return true;
  std::size_t s = 0;
  std::size_t n = 0;
  std::size_t star = std::wstring_view::npos;
  std::size_t resume = 0;
  while (n < name.size()) {
    if (s < spec.size() && (spec[s] == L'?' || (spec[s] != L'*' && same_letter(spec[s], name[n])))) {
      ++s;
      ++n;
    } else if (s < spec.size() && spec[s] == L'*') {
      star = s++;
      resume = n;
    } else if (star != std::wstring_view::npos) {
      s = star + 1;
      // The latest '*' takes in one more character: "*ab" on "aab" fails at the second 'a',
      // restarts with n = 1 and matches.
      n = ++resume;
    } else {
      return false;
    }
  }
  while (s < spec.size() && spec[s] == L'*') ++s;
  return s == spec.size();
}

}  // namespace

BOOL PathMatchSpecW(LPCWSTR file, LPCWSTR spec) {
  if (file == nullptr || spec == nullptr) return FALSE;
  const std::wstring_view name(file);
  std::wstring_view specs(spec);
  while (!specs.empty()) {
    while (!specs.empty() && specs.front() == L' ') specs.remove_prefix(1);
    const std::size_t end = specs.find(L';');
    const std::wstring_view one = specs.substr(0, end);
    if (!one.empty() && matches(one, name)) return TRUE;
    // Without this stop, npos + 1 would wrap to 0 and the last piece be tried forever.
    if (end == std::wstring_view::npos) break;
    specs.remove_prefix(end + 1);
  }
  return FALSE;
}
