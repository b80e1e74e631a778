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

}  // namespace

const std::locale& classic_locale() {
  static const std::locale locale = std::locale::classic();
  return locale;
}

int icompare_n(std::wstring_view a, std::wstring_view b, std::size_t n, const std::locale& locale) {
  const bool classic = locale == std::locale::classic();
  const auto& ctype = std::use_facet<std::ctype<wchar_t>>(locale);
  utf16_cursor ca(a), cb(b);
  for (std::size_t i = 0; i < n; ++i) {
    char16_t ua = 0, ub = 0;
    const bool has_a = ca.next(ua);
    const bool has_b = cb.next(ub);
    if (!has_a || !has_b) return has_a == has_b ? 0 : (has_a ? 1 : -1);
    char16_t fa, fb;
    if (classic) {
      fa = ascii_lower(ua);
      fb = ascii_lower(ub);
    } else {
      fa = static_cast<char16_t>(ctype.tolower(static_cast<wchar_t>(ua)));
      fb = static_cast<char16_t>(ctype.tolower(static_cast<wchar_t>(ub)));
    }
    if (fa != fb) return fa < fb ? -1 : 1;
  }
  return 0;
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
  return icompare_n(a, b, std::numeric_limits<std::size_t>::max(), classic_locale()) == 0;
}

bool equals(std::wstring_view a, std::wstring_view b) { return string_view_equal()(a, b); }

std::uint64_t string_view_hasher::operator()(std::wstring_view text) const {
  std::uint64_t state = 0xcbf29ce484222325ULL;
  utf16_cursor cursor(text);
  char16_t unit;
  while (cursor.next(unit)) {
    std::uint32_t u = unit;
    if (u >= u'a' && u <= u'z') u &= ~0x20u;
    state ^= u;
    state *= 0x100000001b3ULL;
  }
  return state;
}

}  // namespace nocase
}  // namespace kvn::strings
