// Formatting that cannot fail: a "{}" format whose arguments don't fit it gives a
// text describing the failure (and a dump request) instead of an exception.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>

#include "framework/core/wide_string_formatter.h"

namespace kvn::strings {

namespace detail {
std::string safe_vformat_args(std::string_view format, fmt::format_args args);
}  // namespace detail

// Formats `format` with `args` (wide text is written as UTF-8). On a format error
// returns "Failed to format message '<format>' due to: <error>" and requests a
// dump through kvn::exceptions::fatal.
template <typename... Args>
std::string safe_vformat(std::string_view format, const Args&... args) {
  return detail::safe_vformat_args(format, fmt::make_format_args(format_arg(args)...));
}

}  // namespace kvn::strings
