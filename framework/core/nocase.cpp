#include "framework/core/nocase.h"

#include "platform/base/utf16.h"

namespace kvn::strings {

namespace {

// Walks the UTF-16 units of a wide text one by one.
class utf16_cursor {
 public:
  explicit utf16_cursor(std::wstring_view text) : text_(text) {}

  // Next unit, or false at the end.
  bool next(char16_t& unit) {
    if (pending_ < count_) {
      unit = units_[pending_++];
      return true;
    }
    if (pos_ == text_.size()) return false;
    count_ = kvn::platform::utf16_units_of(text_[pos_++], units_);
    pending_ = 1;
    unit = units_[0];
    return true;
  }

 private:
  std::wstring_view text_;
  std::size_t pos_ = 0;
  char16_t units_[2] = {};
  std::size_t count_ = 0;
  std::size_t pending_ = 0;
};

char16_t ascii_lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// A wide character below U+10000 is one UTF-16 unit equal to itself; wchar_t is
// signed here, so the test is on the unsigned value (negative values stand for
// characters above U+10FFFF, which become U+FFFD).
constexpr std::uint32_t kFirstPairedCharacter = 0x10000;

std::uint32_t unit_value(wchar_t c) { return static_cast<std::uint32_t>(c); }

std::uint32_t ascii_lower32(std::uint32_t c) { return c - u'A' < 26u ? c + 32 : c; }

// The unit-by-unit comparison over the UTF-16 forms, folding each unit with
// `fold`. Used from the first character that is not a single unit on.
template <typename Fold>
int compare_units(std::wstring_view a, std::wstring_view b, std::size_t n, Fold fold) {
  utf16_cursor ca(a), cb(b);
  for (std::size_t i = 0; i < n; ++i) {
    char16_t ua = 0, ub = 0;
    const bool has_a = ca.next(ua);
    const bool has_b = cb.next(ub);
    if (!has_a || !has_b) return has_a == has_b ? 0 : (has_a ? 1 : -1);
    const char16_t fa = fold(ua);
    const char16_t fb = fold(ub);
    if (fa != fb) return fa < fb ? -1 : 1;
  }
  return 0;
}

// icompare_n under the classic locale (ASCII letters folded to lower case). While
// both texts hold characters below U+10000, character i is unit i and the texts
// are compared in place; from the first other character on, over UTF-16 units.
int compare_classic(std::wstring_view a, std::wstring_view b, std::size_t n) {
  // Equal characters give equal units.
  if (a.size() == b.size() && a == b) return 0;
  std::size_t m = a.size() < b.size() ? a.size() : b.size();
  if (n < m) m = n;
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint32_t x = unit_value(a[i]);
    const std::uint32_t y = unit_value(b[i]);
    if ((x | y) >= kFirstPairedCharacter) return compare_units(a.substr(i), b.substr(i), n - i, ascii_lower);
    if (x == y) continue;
    const std::uint32_t fx = ascii_lower32(x);
    const std::uint32_t fy = ascii_lower32(y);
    if (fx != fy) return fx < fy ? -1 : 1;
  }
  if (m == n) return 0;
  // One text ended after m units equal to the other's.
  const bool has_a = a.size() > m;
  const bool has_b = b.size() > m;
  return has_a == has_b ? 0 : (has_a ? 1 : -1);
}

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

std::uint64_t hash_unit(std::uint64_t state, std::uint32_t unit) {
  if (unit - u'a' < 26u) unit &= ~0x20u;
  return (state ^ unit) * kFnvPrime;
}

}  // namespace

const std::locale& classic_locale() {
  // Never destroyed: names are compared until the process ends.
  static const std::locale& locale = *new std::locale(std::locale::classic());
  return locale;
}

int icompare_n(std::wstring_view a, std::wstring_view b, std::size_t n, const std::locale& locale) {
  // The classic locale folds A-Z alone, without asking its facet.
  if (&locale == &classic_locale() || locale == std::locale::classic()) return compare_classic(a, b, n);
  const auto& ctype = std::use_facet<std::ctype<wchar_t>>(locale);
  return compare_units(a, b, n, [&ctype](char16_t unit) {
    return static_cast<char16_t>(ctype.tolower(static_cast<wchar_t>(unit)));
  });
}

int icompare(std::wstring_view a, std::wstring_view b, std::size_t n, const std::locale& locale) {
  return icompare_n(a, b, n, locale);
}

namespace nocase {

int compare(std::string_view a, std::string_view b, const std::locale& locale) {
  const bool classic = locale == std::locale::classic();
  const auto& ctype = std::use_facet<std::ctype<char>>(locale);
  const std::size_t m = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < m; ++i) {
    char x = a[i], y = b[i];
    if (classic) {
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    } else {
      x = ctype.tolower(x);
      y = ctype.tolower(y);
    }
    auto sx = static_cast<signed char>(x), sy = static_cast<signed char>(y);
    if (sx != sy) return sx < sy ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool string_view_equal::operator()(std::wstring_view a, std::wstring_view b) const {
  return compare_classic(a, b, std::numeric_limits<std::size_t>::max()) == 0;
}

bool equals(std::wstring_view a, std::wstring_view b) { return string_view_equal()(a, b); }

std::uint64_t string_view_hasher::operator()(std::wstring_view text) const {
  std::uint64_t state = kFnvOffset;
  for (const wchar_t c : text) {
    const std::uint32_t value = unit_value(c);
    if (value < kFirstPairedCharacter) {
      state = hash_unit(state, value);
      continue;
    }
    char16_t units[2];
    const std::size_t count = kvn::platform::utf16_units_of(c, units);
    for (std::size_t i = 0; i < count; ++i) state = hash_unit(state, units[i]);
  }
  return state;
}

}  // namespace nocase
}  // namespace kvn::strings
