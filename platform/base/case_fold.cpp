/*
 * Folds by range tests and fixed offsets, one character in and one out, so a folded name keeps its
 * length. The string form and the comparison both go through the single-character function, which
 * tries ASCII first and returns unchanged whatever no range claims. No state is kept between
 * calls.
 */
#include "platform/base/case_fold.h"

namespace kvn::platform {

namespace {

// Alternating upper/lower pairs: an odd (lower) character folds to the even one before it.
constexpr bool in_pair_range_even_upper(wchar_t c) {
  // The ranges leave out 0x130 and 0x131: clearing the low bit would fold dotless i (0x131) to
  // dotted capital I (0x130), a different letter.
  return (c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177) ||
         (c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF) || (c >= 0x460 && c <= 0x481) ||
         (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F) || (c >= 0x3D8 && c <= 0x3EF);
}

// Alternating pairs where the odd character is the upper one.
constexpr bool in_pair_range_odd_upper(wchar_t c) {
  return (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E) || (c >= 0x4C1 && c <= 0x4CE);
}

}  // namespace

wchar_t fold_case(wchar_t c) {
  if (c < 0x80) return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 0x20) : c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<wchar_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (in_pair_range_even_upper(c)) return (c & 1) ? static_cast<wchar_t>(c - 1) : c;
  // Here 0x13A folds to 0x139, while 0x139 is odd and stays.
  if (in_pair_range_odd_upper(c)) return (c & 1) ? c : static_cast<wchar_t>(c - 1);
  if (c == 0x17F) return L'S';
  // Greek.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<wchar_t>(c - 0x20);
  // Final sigma joins 0x3C3, which the offset above also takes to 0x3A3.
  if (c == 0x3C2) return 0x3A3;
  if (c == 0x3AC) return 0x386;
  if (c >= 0x3AD && c <= 0x3AF) return static_cast<wchar_t>(c - 0x25);
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return static_cast<wchar_t>(c - 0x3F);
  if (c == 0x3CA || c == 0x3CB) return static_cast<wchar_t>(c - 0x20);
  // Cyrillic.
  if (c >= 0x430 && c <= 0x44F) return static_cast<wchar_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<wchar_t>(c - 0x50);
  if (c == 0x4CF) return 0x4C0;
  // Armenian.
  if (c >= 0x561 && c <= 0x586) return static_cast<wchar_t>(c - 0x30);
  // Full-width Latin.
  if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<wchar_t>(c - 0x20);
  return c;
}

std::wstring fold_case(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = fold_case(c);
  return out;
}

bool equal_folded(std::wstring_view a, std::wstring_view b) {
  // Folding never changes a length, so unequal sizes can't match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && fold_case(a[i]) != fold_case(b[i])) return false;
  return true;
}

}  // namespace kvn::platform
