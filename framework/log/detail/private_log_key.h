// The 16-byte key that private loggers scramble their messages with. It is a
// setting of the product: the REG_BINARY value "PrivateLogKey" under the product
// key's "properties" subkey (HKEY_LOCAL_MACHINE), read when a private logger is
// made; the program's built-in value is only its default.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kvn::log::detail {

using private_log_key = std::array<std::uint8_t, 16>;

inline constexpr const wchar_t* private_log_key_value_name = L"PrivateLogKey";

// The key used when the setting is absent or malformed.
const private_log_key& default_private_log_key() noexcept;

// The sub-key of HKEY_LOCAL_MACHINE holding the setting: the running brand's
// product key followed by "\properties".
std::wstring private_log_key_location();

// The setting when it is a REG_BINARY of exactly 16 bytes, else the default.
// Never throws.
private_log_key read_private_log_key() noexcept;

}  // namespace kvn::log::detail
