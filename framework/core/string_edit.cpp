/*
 * Edits strings in place and returns the same reference, so calls can be chained. Both replacement
 * overloads share one template that, when the text will grow, counts the matches first and
 * reserves once. The suffix test and the right trim accept a null pointer as an empty string.
 */
#include "framework/core/string_edit.h"

#include <cwchar>
#include <limits>

namespace kvn {

namespace {

// Neither view may point into `text`, whose buffer is rewritten while they are still being read.
template <typename Char>
std::basic_string<Char>& replace_all_impl(std::basic_string<Char>& text, std::basic_string_view<Char> find,
                                          std::basic_string_view<Char> put) {
  using size_type = typename std::basic_string<Char>::size_type;
  constexpr size_type npos = std::basic_string<Char>::npos;
  if (find.empty()) return text;
  if (put.size() > find.size()) {
    size_type count = 0;
    for (size_type pos = text.find(find); pos != npos; pos = text.find(find, pos + find.size())) ++count;
    if (count == 0) return text;
    const size_type growth = put.size() - find.size();
    const size_type max = std::numeric_limits<size_type>::max();
    // Saturates instead of wrapping: replacing "a" by "abc" in "aa" gives 2 + 2 * 2 = 6, while an
    // overflowing product gives `max`, which skips the reservation below.
    const size_type final_size = count > (max - text.size()) / growth ? max : text.size() + count * growth;
    if (final_size <= text.max_size()) text.reserve(final_size);
  }
  // Resuming after the inserted text makes the loop end even when `put` contains `find`.
  for (size_type pos = text.find(find); pos != npos; pos = text.find(find, pos + put.size()))
    text.replace(pos, find.size(), put);
  return text;
}

}  // namespace

std::string& replace_all(std::string& text, std::string_view find, std::string_view put) {
  return replace_all_impl(text, find, put);
}

std::wstring& replace_all(std::wstring& text, std::wstring_view find, std::wstring_view put) {
  return replace_all_impl(text, find, put);
}

bool ends_with(const std::wstring& text, const wchar_t* suffix) {
  std::wstring_view s = suffix == nullptr ? std::wstring_view() : std::wstring_view(suffix);
  return s.size() <= text.size() && text.compare(text.size() - s.size(), s.size(), s.data(), s.size()) == 0;
}

namespace strings {

std::wstring& trim_right(std::wstring& text, const wchar_t* set, std::ptrdiff_t set_length) {
  std::wstring_view chars;
  if (set != nullptr)
    chars = set_length < 0 ? std::wstring_view(set) : std::wstring_view(set, static_cast<std::size_t>(set_length));
  std::size_t last = text.find_last_not_of(chars);
  // An empty set finds the last character and cuts nothing; when only set characters remain,
  // `npos` empties the text.
  text.erase(last == std::wstring::npos ? 0 : last + 1);
  return text;
}

}  // namespace strings
}  // namespace kvn
