// Lets narrow "{}" formats print wide text as UTF-8. A wide argument is passed as
// `kvn::strings::wide_text` (format_arg does that for std::wstring and wide C
// strings), whose formatter applies the field's fill, alignment, width and
// precision to the UTF-8 form.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace kvn::strings {

// A wide text argument of a narrow format (non-owning).
struct wide_text {
  std::wstring_view text;
};

// Maps an argument of a narrow format: wide text becomes wide_text, anything else
// passes through unchanged.
inline wide_text format_arg(const std::wstring& text) { return {text}; }
inline wide_text format_arg(std::wstring_view text) { return {text}; }
inline wide_text format_arg(const wchar_t* text) { return {text == nullptr ? std::wstring_view() : std::wstring_view(text)}; }
inline wide_text format_arg(wchar_t* text) { return format_arg(static_cast<const wchar_t*>(text)); }
template <typename T>
  requires(!std::is_convertible_v<const T&, std::wstring_view>)
const T& format_arg(const T& value) {
  return value;
}

}  // namespace kvn::strings

// The formatter of wide text in narrow formats. Throws fmt::format_error
// "Missing '}' in format string." for a specification it cannot read.
template <>
struct fmt::formatter<kvn::strings::wide_text, char> {
  constexpr auto parse(fmt::format_parse_context& ctx) -> fmt::format_parse_context::iterator {
    auto it = spec.parse(ctx);
    if (it != ctx.end() && *it != '}') ctx.on_error("Missing '}' in format string.");
    return it;
  }
  auto format(const kvn::strings::wide_text& value, fmt::format_context& ctx) const -> fmt::format_context::iterator;

 private:
  fmt::formatter<fmt::string_view, char> spec;
};
