/*
 * Formats with fmt and turns a fmt::format_error into the returned text.
 */
#include "framework/core/safe_format.h"

#include <fmt/format.h>

#include "framework/core/fatal.h"
#include "framework/core/text_conversion.h"

namespace kvn::strings::detail {

std::string safe_vformat_args(std::string_view format, fmt::format_args args) {
  try {
    return fmt::vformat(fmt::string_view(format.data(), format.size()), args);
  } catch (const fmt::format_error& e) {
    std::string text =
        fmt::format("Failed to format message '{}' due to: {}", kvn::strings::acp_to_utf8(format), e.what());
    try {
      // Thrown for the dump request made through fatal and caught at once, so the caller still
      // gets the text.
      throw kvn::exceptions::fatal(text);
    } catch (const kvn::exceptions::fatal&) {
    }
    return text;
  }
}

}  // namespace kvn::strings::detail
