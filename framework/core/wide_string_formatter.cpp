#include "framework/core/wide_string_formatter.h"

#include <fmt/format.h>

#include "framework/core/text_conversion.h"

auto fmt::formatter<kvn::strings::wide_text, char>::format(const kvn::strings::wide_text& value,
                                                           fmt::format_context& ctx) const
    -> fmt::format_context::iterator {
  std::string utf8 = kvn::to_narrow(value.text);
  return spec.format(fmt::string_view(utf8), ctx);
}
