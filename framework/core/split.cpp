/*
 * Cuts text into owned strings at single delimiter characters, so two adjacent delimiters enclose
 * an empty piece. The wide form searches for the next delimiter and filters pieces against the
 * output; the narrow form looks each character up in a table instead.
 */
#include "framework/core/split.h"

#include <algorithm>
#include <array>

namespace kvn {

void split_into(std::wstring_view text, std::wstring_view delimiters, std::vector<std::wstring>& out,
                bool keep_empty, bool unique) {
  auto collect = [&](std::wstring_view piece) {
    if (piece.empty() && !keep_empty) return;
    // A linear search through all of `out`, so the cost of `unique` grows with the pieces already
    // held.
    if (unique && std::find(out.begin(), out.end(), piece) != out.end()) return;
    out.emplace_back(piece);
  };
  std::size_t pos = 0;
  for (;;) {
    std::size_t found = text.find_first_of(delimiters, pos);
    if (found == std::wstring_view::npos) {
      collect(text.substr(pos));
      return;
    }
    collect(text.substr(pos, found - pos));
    // May equal `text.size()`: "a," continues at 2, where `substr` still yields the empty last
    // piece.
    pos = found + 1;
  }
}

std::vector<std::wstring> split(std::wstring_view text, std::wstring_view delimiters, bool keep_empty,
                                bool unique) {
  std::vector<std::wstring> out;
  split_into(text, delimiters, out, keep_empty, unique);
  return out;
}

std::vector<std::string> split(std::string_view text, std::string_view delimiters, bool keep_empty) {
  std::array<bool, 256> is_delimiter{};
  // The cast keeps characters above 127 from becoming negative indexes.
  for (char c : delimiters) is_delimiter[static_cast<unsigned char>(c)] = true;
  std::vector<std::string> out;
  auto collect = [&](std::string_view piece) {
    if (!piece.empty() || keep_empty) out.emplace_back(piece);
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_delimiter[static_cast<unsigned char>(text[i])]) {
      collect(text.substr(start, i - start));
      start = i + 1;
    }
  }
  collect(text.substr(start));
  return out;
}

}  // namespace kvn
