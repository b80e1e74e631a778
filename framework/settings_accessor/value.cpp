/*
 * Converts a tagged value to the type a caller asks for, and compares two values through the same
 * conversions. Each conversion visits the held alternative and picks its branch at compile time;
 * the integer conversions share one template that leads to the text parser, the blob reader or the
 * range check. Failures end in fail_type when the source has no such conversion, or in fail when
 * its content does not parse or fit. Numbers are written to blobs low byte first and wide text as
 * UTF-16, so a blob does not depend on the width of wchar_t. Equality relies on the exceptions and
 * turns them into false.
 */
#include "framework/settings_accessor/value.h"

#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "framework/core/exceptions.h"
#include "framework/core/nocase.h"
#include "framework/core/text_conversion.h"
#include "platform/base/utf16.h"

namespace kvn::settings_lite {
namespace {

constexpr int kInvalidDatatype = 1804;  // ERROR_INVALID_DATATYPE

// Being [[noreturn]], it can stand as the last branch of a visitor that must return a value.
[[noreturn]] void fail_type() { throw kvn::exceptions::error(kInvalidDatatype); }

template <typename Arg>
[[noreturn]] void fail(const char* format, const Arg& value) {
  throw kvn::exceptions::error(format, value);
}

// The C runtime's white space in the classic locale.
template <typename Char>
bool is_space(Char c) {
  // Comparing with plain constants works for char and wchar_t alike, and a negative char needs no
  // cast as it would for std::isspace.
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A parser returns a value only with `ok`; the other two states choose between the parse and the
// range message in parse_text.
enum class parse_status { ok, no_digits, out_of_range };

// strtol/strtoul in base 10 over any character type: leading white space, an
// optional sign, decimal digits, the rest ignored. `magnitude` receives the
// digits' value; overflow past `limit` stops the scan as out of range.
template <typename Char>
parse_status parse_decimal(std::basic_string_view<Char> text, std::uint64_t limit, bool& negative,
                           std::uint64_t& magnitude) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Remembered so that a text without a digit after the optional sign, such as "-" or "abc", is
  // told apart from a real zero.
  const std::size_t first_digit = i;
  magnitude = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tested before multiplying, so `magnitude` cannot wrap. With a limit of 2147483648, the text
    // "2147483648" reaches 214748364 with digit 8 left and passes, since (2147483648 - 8) / 10 is
    // 214748364. With a final 9 the bound is 214748363 and the flag is set. `limit` must be at
    // least 9, or the subtraction itself would wrap.
    if (magnitude > (limit - digit) / 10) overflow = true;
    // After an overflow the remaining digits are still walked over but no longer added.
    if (!overflow) magnitude = magnitude * 10 + digit;
  }
  if (i == first_digit) return parse_status::no_digits;
  return overflow ? parse_status::out_of_range : parse_status::ok;
}

// Signed parse with the bounds of T (strtol / _strtoi64).
template <typename T, typename Char>
std::optional<T> parse_signed(std::basic_string_view<Char> text, parse_status& status) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  // The limit is one above the maximum because the lowest value of T has that magnitude:
  // 2147483648 is valid for int32 behind a minus sign, and without one the check below refuses it.
  status = parse_decimal(text, max + 1, negative, magnitude);
  if (status != parse_status::ok) return std::nullopt;
  if (!negative && magnitude > max) {
    status = parse_status::out_of_range;
    return std::nullopt;
  }
  // Negating in uint64 avoids the signed overflow of negating the lowest value in T. For
  // "-2147483648", 0 - 2147483648 wraps and the cast keeps the low 32 bits, which are exactly the
  // lowest int32.
  if (negative) return static_cast<T>(0 - magnitude);
  return static_cast<T>(magnitude);
}

// Unsigned parse with the bounds of T (strtoul / _strtoui64): a minus sign
// negates the value modulo 2^bits.
template <typename T, typename Char>
std::optional<T> parse_unsigned(std::basic_string_view<Char> text, parse_status& status) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  // The limit applies to the digits before the sign does: for uint32, "-4294967296" is out of
  // range while "-1" gives 4294967295.
  status = parse_decimal(text, std::numeric_limits<T>::max(), negative, magnitude);
  if (status != parse_status::ok) return std::nullopt;
  const T value = static_cast<T>(magnitude);
  return negative ? static_cast<T>(0 - value) : value;
}

// The text that failure messages show for a text source.
std::string shown(const std::string& text) { return text; }
std::string shown(const std::wstring& text) { return kvn::to_narrow(text); }

// Declared without a body, so an integer type other than the four specialised below does not
// compile.
template <typename T>
struct int_texts;
template <>
struct int_texts<std::int32_t> {
  static constexpr const char* parse = "cannot convert value '{}' to int32: parse error";
  static constexpr const char* range = "cannot convert value '{}' to int32: out of range";
  static constexpr const char* narrowing = "cannot convert value '{}' to int32: narrowing error";
};
template <>
struct int_texts<std::int64_t> {
  static constexpr const char* parse = "cannot convert value '{}' to int64: parse error";
  static constexpr const char* range = "cannot convert value '{}' to int64: out of range";
  static constexpr const char* narrowing = "cannot convert value '{}' to int64: narrowing error";
};
template <>
struct int_texts<std::uint32_t> {
  static constexpr const char* parse = "cannot convert value '{}' to uint32: parse error";
  static constexpr const char* range = "cannot convert value '{}' to uint32: out of range";
  static constexpr const char* narrowing = "cannot convert value '{}' to uint32: narrowing error";
};
template <>
struct int_texts<std::uint64_t> {
  static constexpr const char* parse = "cannot convert value '{}' to uint64: parse error";
  static constexpr const char* range = "cannot convert value '{}' to uint64: out of range";
  static constexpr const char* narrowing = "cannot convert value '{}' to uint64: narrowing error";
};

// Picks the parser by the signedness of T and turns its status into the matching message, which
// shows the whole source text and not just the digits.
template <typename T, typename S>
T parse_text(const S& text) {
  using Char = typename S::value_type;
  parse_status status = parse_status::ok;
  std::optional<T> result;
  if constexpr (std::is_signed_v<T>)
    result = parse_signed<T>(std::basic_string_view<Char>(text), status);
  else
    result = parse_unsigned<T>(std::basic_string_view<Char>(text), status);
  if (status == parse_status::no_digits) fail(int_texts<T>::parse, shown(text));
  if (status == parse_status::out_of_range) fail(int_texts<T>::range, shown(text));
  // The status is `ok` here, and both parsers return a value in that case.
  return *result;
}

template <typename T>
T from_blob(const std::vector<std::uint8_t>& blob) {
  // The size must match exactly; nothing is padded or cut off, so 3 bytes and 8 bytes both fail
  // for an int32.
  if (blob.size() != sizeof(T)) fail_type();
  T result = 0;
  // Byte 0 lands in the lowest bits: {0x01, 0x02, 0x00, 0x80} gives 0x80000201, which is negative
  // as an int32. Each byte is cast to T before the shift because a shift done in int could not
  // reach the upper half of a 64-bit result.
  for (std::size_t i = 0; i < sizeof(T); ++i) result |= static_cast<T>(static_cast<T>(blob[i]) << (8 * i));
  return result;
}

template <typename T>
void append_le(std::vector<std::uint8_t>& out, T value) {
  using U = std::make_unsigned_t<T>;
  // The lowest byte is written first, the order from_blob reads: 0x01020304 becomes 4, 3, 2, 1.
  const auto bits = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// Numeric narrowing between integer alternatives: the source when it lies in
// T's range, else the narrowing message with the source read as its own type.
template <typename T, typename S>
T narrow_number(S source) {
  // std::in_range compares mathematical values, so a negative source is never mistaken for a large
  // unsigned one, and a uint64 above the int64 maximum does not turn negative unnoticed.
  if (std::in_range<T>(source)) return static_cast<T>(source);
  fail(int_texts<T>::narrowing, source);
}

// Common body of the four integer conversions. The two unchecked number cases must be tested
// before narrow_number, which would refuse their negative sources. `data` must hold an
// alternative, which callers ensure by passing it through checked().
template <typename T>
T to_integer(const Value::Variant& data) {
  return std::visit(
      [](const auto& v) -> T {
        using S = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<S, bool>) {
          return v ? 1 : 0;
        } else if constexpr (std::is_same_v<S, std::int32_t> || std::is_same_v<S, std::int64_t> ||
                             std::is_same_v<S, std::uint32_t> || std::is_same_v<S, std::uint64_t>) {
          if constexpr (std::is_same_v<S, T>) {
            return v;
          } else if constexpr (std::is_same_v<T, std::uint32_t> && std::is_same_v<S, std::int32_t>) {
            return static_cast<std::uint32_t>(v);  // the bits unchanged
          } else if constexpr (std::is_same_v<T, std::uint64_t>) {
            // int32 is sign-extended; nothing is tested for narrowing.
            return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
          } else {
            // This also handles widening, such as int32 to int64, where the check cannot fail.
            return narrow_number<T>(v);
          }
        } else if constexpr (std::is_same_v<S, std::string> || std::is_same_v<S, std::wstring>) {
          return parse_text<T>(v);
        } else if constexpr (std::is_same_v<S, std::vector<std::uint8_t>>) {
          return from_blob<T>(v);
        } else {
          fail_type();
        }
      },
      data);
}

const Value::Variant& checked(const Value::Variant& data) {
  // std::visit would throw std::bad_variant_access for a valueless variant. Testing first gives
  // the caller the same 1804 error as for an empty value.
  if (data.valueless_by_exception()) fail_type();
  return data;
}

// The whole text must match: no white space is skipped and nothing after the word is ignored, so "
// 1" fails although the integer parse accepts it. `shown_text` serves only the error message.
bool text_to_bool(std::wstring_view text, const std::string& shown_text) {
  if (text == L"1") return true;
  if (text == L"0") return false;
  if (kvn::strings::icompare(text, L"true") == 0) return true;
  if (kvn::strings::icompare(text, L"false") == 0) return false;
  fail("cannot convert value '{}' to bool: parse error", shown_text);
}

bool text_to_bool(std::string_view text, const std::string& shown_text) {
  if (text == "1") return true;
  if (text == "0") return false;
  if (kvn::strings::nocase::compare(text, "true") == 0) return true;
  if (kvn::strings::nocase::compare(text, "false") == 0) return false;
  fail("cannot convert value '{}' to bool: parse error", shown_text);
}

// The UTF-16 units of a blob (an odd last byte ignored).
std::u16string blob_units(const std::vector<std::uint8_t>& blob) {
  std::u16string units(blob.size() / 2, u'\0');
  // The low byte comes first: 0x3D, 0xD8 gives the unit 0xD83D. Surrogates are left as separate
  // units.
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(blob[2 * i] | (blob[2 * i + 1] << 8));
  return units;
}

// Adds no terminator, so a plain wide text becomes its bare units, and ToBlob has to write the
// zeros of a list itself.
void append_units(std::vector<std::uint8_t>& out, std::wstring_view text) {
  const std::string bytes = kvn::platform::to_utf16le_bytes(text);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

bool Value::ToBool() const {
  return std::visit(
      [](const auto& v) -> bool {
        using S = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<S, bool>) {
          return v;
        } else if constexpr (std::is_integral_v<S>) {
          return v != 0;
        } else if constexpr (std::is_same_v<S, std::string>) {
          return text_to_bool(std::string_view(v), v);
        } else if constexpr (std::is_same_v<S, std::wstring>) {
          return text_to_bool(std::wstring_view(v), kvn::to_narrow(v));
        } else if constexpr (std::is_same_v<S, std::vector<std::uint8_t>>) {
          // A bool takes exactly one byte, so a four-byte blob that ToInt32 accepts is refused
          // here.
          if (v.size() != 1) fail_type();
          return v[0] != 0;
        } else {
          fail_type();
        }
      },
      checked(data_));
}

std::int32_t Value::ToInt32() const { return to_integer<std::int32_t>(checked(data_)); }
std::int64_t Value::ToInt64() const { return to_integer<std::int64_t>(checked(data_)); }
std::uint32_t Value::ToUInt32() const { return to_integer<std::uint32_t>(checked(data_)); }
std::uint64_t Value::ToUInt64() const { return to_integer<std::uint64_t>(checked(data_)); }

std::string Value::ToString() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using S = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<S, bool>) {
          return v ? "1" : "0";
        } else if constexpr (std::is_integral_v<S>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<S, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<S, std::wstring>) {
          return kvn::to_narrow(v);
        } else if constexpr (std::is_same_v<S, std::vector<std::uint8_t>>) {
          // The bytes are copied unchanged, zeros included, without checking that they form UTF-8.
          return std::string(v.begin(), v.end());
        } else {
          fail_type();
        }
      },
      checked(data_));
}

std::wstring Value::ToWString() const {
  return std::visit(
      [](const auto& v) -> std::wstring {
        using S = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<S, bool>) {
          return v ? L"1" : L"0";
        } else if constexpr (std::is_integral_v<S>) {
          return std::to_wstring(v);
        } else if constexpr (std::is_same_v<S, std::string>) {
          return kvn::to_wide(v, CP_UTF8);
        } else if constexpr (std::is_same_v<S, std::wstring>) {
          return v;
        } else if constexpr (std::is_same_v<S, std::vector<std::uint8_t>>) {
          return kvn::platform::from_utf16le_bytes(v.data(), v.size());
        } else {
          fail_type();
        }
      },
      checked(data_));
}

std::vector<std::wstring> Value::ToWStringList() const {
  return std::visit(
      [](const auto& v) -> std::vector<std::wstring> {
        using S = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<S, std::string>) {
          return {kvn::to_wide(v, CP_UTF8)};
        } else if constexpr (std::is_same_v<S, std::wstring>) {
          // The text is not split at semicolons, and an empty text gives a list of one empty
          // element, not an empty list.
          return {v};
        } else if constexpr (std::is_same_v<S, std::vector<std::wstring>>) {
          return v;
        } else if constexpr (std::is_same_v<S, std::vector<std::uint8_t>>) {
          // The multi-string layout: elements ended by a zero unit, the last unit
          // the terminator of the whole list.
          const std::u16string units = blob_units(v);
          std::vector<std::wstring> list;
          // Without this return, size() - 1 below would wrap to the largest size_t.
          if (units.empty()) return list;
          const std::size_t end = units.size() - 1;
          std::size_t start = 0;
          // Each zero unit before the last one closes an element. {L"a", L"b"} is stored as a, 0,
          // b, 0, 0, so `end` is 4 and the zeros at 1 and 3 close the two texts; the final zero
          // adds nothing.
          for (std::size_t i = 0; i < end; ++i) {
            if (units[i] == u'\0') {
              list.push_back(kvn::platform::from_utf16(std::u16string_view(units).substr(start, i - start)));
              start = i + 1;
            }
          }
          // With a nonzero last unit the pending element is still added, but without that unit: a,
          // 0, b gives {L"a", L""}.
          if (units[end] != u'\0')
            list.push_back(kvn::platform::from_utf16(std::u16string_view(units).substr(start, end - start)));
          return list;
        } else {
          fail_type();
        }
      },
      checked(data_));
}

std::vector<std::uint8_t> Value::ToBlob() const {
  return std::visit(
      [](const auto& v) -> std::vector<std::uint8_t> {
        using S = std::decay_t<decltype(v)>;
        std::vector<std::uint8_t> out;
        // bool has to come before the integral branch, because std::make_unsigned_t in append_le
        // is ill-formed for bool.
        if constexpr (std::is_same_v<S, bool>) {
          out.push_back(v ? 1 : 0);
        } else if constexpr (std::is_integral_v<S>) {
          append_le(out, v);
        } else if constexpr (std::is_same_v<S, std::string>) {
          out.assign(v.begin(), v.end());
        } else if constexpr (std::is_same_v<S, std::wstring>) {
          append_units(out, v);
        } else if constexpr (std::is_same_v<S, std::vector<std::wstring>>) {
          // A NUL inside an element would be written as a zero unit and split that element in two
          // when the blob is read back.
          for (const std::wstring& element : v) {
            append_units(out, element);
            out.push_back(0);
            out.push_back(0);
          }
          // Written for an empty list as well, which becomes two zero bytes and reads back as an
          // empty list.
          out.push_back(0);
          out.push_back(0);
        } else if constexpr (std::is_same_v<S, std::vector<std::uint8_t>>) {
          out = v;
        } else {
          fail_type();
        }
        return out;
      },
      checked(data_));
}

bool Value::operator==(const Value& other) const noexcept {
  // Comes first because IsEmpty also covers a valueless left side, on which std::visit would
  // throw.
  if (IsEmpty()) return other.IsEmpty();
  try {
    // The left alternative picks the conversion, so swapping the sides can change the result. A
    // uint32 of 4294967295 equals an int32 of -1, whose bits pass unchanged, but the other way
    // round the uint32 does not fit an int32 and the answer is false. Text after the digits is
    // ignored as in any parse, so an int32 of 12 equals L"12abc".
    return std::visit(
        [&other](const auto& v) -> bool {
          using S = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<S, std::monostate>) {
            return other.IsEmpty();
          } else if constexpr (std::is_same_v<S, bool>) {
            return other.ToBool() == v;
          } else if constexpr (std::is_same_v<S, std::int32_t>) {
            return other.ToInt32() == v;
          } else if constexpr (std::is_same_v<S, std::int64_t>) {
            return other.ToInt64() == v;
          } else if constexpr (std::is_same_v<S, std::uint32_t>) {
            return other.ToUInt32() == v;
          } else if constexpr (std::is_same_v<S, std::uint64_t>) {
            return other.ToUInt64() == v;
          } else if constexpr (std::is_same_v<S, std::string>) {
            return other.ToString() == v;
          } else if constexpr (std::is_same_v<S, std::wstring>) {
            return other.ToWString() == v;
          } else if constexpr (std::is_same_v<S, std::vector<std::wstring>>) {
            return other.ToWStringList() == v;
          } else {
            return other.ToBlob() == v;
          }
        },
        data_);
  } catch (...) {
    // The operator is noexcept, so an exception leaving it would end the program. Catching
    // everything means that running out of memory during a conversion also reads as unequal.
    return false;
  }
}

}  // namespace kvn::settings_lite
