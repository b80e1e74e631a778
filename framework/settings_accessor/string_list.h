// The text form of string lists: elements separated by ";", and inside an
// element "\\" stands for a backslash and "\;" for a semicolon.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kvn::settings {

// A "\" followed by a character other than "\" or ";".
class UnexpectedEscapeCharacter : public std::invalid_argument {
 public:
  explicit UnexpectedEscapeCharacter(wchar_t character)
      : std::invalid_argument("unexpected escape character"), character_(character) {}
  wchar_t character() const noexcept { return character_; }

 private:
  wchar_t character_;
};

// A text that ends with a lone "\".
class UnexpectedEndOfInput : public std::invalid_argument {
 public:
  UnexpectedEndOfInput() : std::invalid_argument("unexpected end of input") {}
};

// The elements of `text`: an empty text gives no elements, any other text one
// element more than it has unescaped ";". Throws UnexpectedEscapeCharacter or
// UnexpectedEndOfInput for a malformed escape.
std::vector<std::wstring> ParseStringList(std::wstring_view text);

// The elements joined with ";", each "\" and ";" inside an element escaped, so
// that ParseStringList gives back every list that has at least one non-empty
// text (an empty list and a list of one empty element both give "").
std::wstring JoinStringList(const std::vector<std::wstring>& list);

}  // namespace kvn::settings
