/*
 * Splits and joins string lists in one pass per direction, with the same two escapes on both
 * sides.
 */
#include "framework/settings_accessor/string_list.h"

namespace kvn::settings {

std::vector<std::wstring> ParseStringList(std::wstring_view text) {
  std::vector<std::wstring> list;
  if (text.empty()) return list;
  std::wstring element;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c == L';') {
      list.push_back(std::move(element));
      // A moved-from string has unspecified content, so it is cleared before the next element.
      element.clear();
    } else if (c == L'\\') {
      // Steps onto the escaped character, so an escaped ";" never reaches the separator test.
      if (++i == text.size()) throw UnexpectedEndOfInput();
      if (text[i] != L'\\' && text[i] != L';') throw UnexpectedEscapeCharacter(text[i]);
      element.push_back(text[i]);
    } else {
      element.push_back(c);
    }
  }
  // The last element has no separator after it: "a;" gives "a" and "".
  list.push_back(std::move(element));
  return list;
}

std::wstring JoinStringList(const std::vector<std::wstring>& list) {
  std::wstring text;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) text.push_back(L';');
    for (const wchar_t c : list[i]) {
      if (c == L'\\' || c == L';') text.push_back(L'\\');
      text.push_back(c);
    }
  }
  return text;
}

}  // namespace kvn::settings
