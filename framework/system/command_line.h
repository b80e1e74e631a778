// A Windows command line split into the program, named options ("/name=value",
// "/name:value", "--name=value") and positional arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvn::systools {

class command_line {
 public:
  std::optional<std::wstring> program;
  std::vector<std::pair<std::wstring, std::wstring>> options;
  std::vector<std::wstring> arguments;

  // Replaces the content with the parse of `text`: the first token is the program
  // (none for an empty text), the others options or arguments. Never fails.
  void parse(std::wstring_view text);
  void clear();
  void set_program(std::wstring text);
  // Replaces the value of an option of that name (compared without regard to the
  // case of A-Z), which keeps its place; otherwise appends the option.
  void set_option(std::wstring name, std::wstring value);
  // The value of the option, or null.
  const std::wstring* find_option(std::wstring_view name) const;

  // The tokens of `text`: blanks, tabs and line ends outside double quotes separate
  // them; a single double quote switches quoting and is dropped; two double quotes
  // stand for one literal double quote.
  static std::vector<std::wstring> tokenize(std::wstring_view text);
};

}  // namespace kvn::systools
