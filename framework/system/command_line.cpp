/*
 * Tokenizes text in a single pass over its characters, then parse sorts the tokens by prefix into
 * the program, options and arguments. Options go through set_option, so a name given twice keeps
 * its first place with its last value, and find_option compares names by the same folding. The
 * first token becomes the program even when it starts with '/'.
 */
#include "framework/system/command_line.h"

namespace kvn::systools {

namespace {

bool is_separator(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

// Folds A to Z and leaves other letters as they are, whatever the locale.
wchar_t fold(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool same_name(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<std::wstring> command_line::tokenize(std::wstring_view text) {
  std::vector<std::wstring> tokens;
  bool quoted = false;
  // Tokens come into being with their first kept character, so separators in a row add nothing and
  // no token is empty. `"a b"c` yields the one token `a bc`.
  bool start_new = true;  // the next character that is kept starts a token
  auto append = [&](wchar_t c) {
    if (start_new) {
      tokens.emplace_back();
      start_new = false;
    }
    tokens.back() += c;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c == L'"') {
      if (i + 1 < text.size() && text[i + 1] == L'"') {
        append(L'"');
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (!quoted && is_separator(c)) {
      start_new = true;
    } else {
      append(c);
    }
  }
  return tokens;
}

void command_line::clear() {
  program.reset();
  options.clear();
  arguments.clear();
}

void command_line::set_program(std::wstring text) { program = std::move(text); }

void command_line::set_option(std::wstring name, std::wstring value) {
  for (auto& option : options) {
    if (same_name(option.first, name)) {
      option.second = std::move(value);
      return;
    }
  }
  options.emplace_back(std::move(name), std::move(value));
}

const std::wstring* command_line::find_option(std::wstring_view name) const {
  for (const auto& option : options) {
    if (same_name(option.first, name)) return &option.second;
  }
  return nullptr;
}

void command_line::parse(std::wstring_view text) {
  clear();
  auto tokens = tokenize(text);
  if (tokens.empty()) return;
  program = std::move(tokens.front());
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    std::wstring_view token = tokens[i];
    std::size_t name_start;
    if (!token.empty() && token[0] == L'/')
      name_start = 1;
    else if (token.size() >= 2 && token[0] == L'-' && token[1] == L'-')
      name_start = 2;
    else {
      arguments.push_back(std::move(tokens[i]));
      continue;
    }
    std::wstring_view rest = token.substr(name_start);
    // The first '=' or ':' ends the name and later ones belong to the value: `/path:C:\x=1` gives
    // the name `path` and the value `C:\x=1`.
    const auto split = rest.find_first_of(L"=:");
    if (split == std::wstring_view::npos)
      set_option(std::wstring(rest), std::wstring());
    else
      set_option(std::wstring(rest.substr(0, split)), std::wstring(rest.substr(split + 1)));
  }
}

}  // namespace kvn::systools
