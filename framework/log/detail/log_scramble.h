// The scrambled form of a private logger's message: "~" and the Base64 of the
// message (with a random prefix of 0 to 4 letters and a blank, and every line
// after the first indented by 64 blanks) XORed with the 16-byte key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/log/detail/private_log_key.h"

namespace kvn::log::detail {

// `draw` supplies the random values of the prefix. Throws std::bad_alloc.
std::string scramble_message(std::string_view text, const private_log_key& key, std::uint64_t (*draw)());

}  // namespace kvn::log::detail
