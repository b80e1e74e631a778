#include "diagnostics/ip_address.h"

#include <algorithm>
#include <cstdio>

namespace kvn::net_diag {
namespace {

// The text is built in a buffer of this many characters; a longer one (none exists)
// would become empty.
constexpr std::size_t text_capacity = 50;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Drops surrounding blanks and a "/bits" suffix (bits: decimal digits, at most
// `max_bits`); empty optional when the suffix is malformed.
std::optional<std::string_view> strip_blanks_and_bits(std::string_view text, int max_bits) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return text;
  const std::string_view bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return std::nullopt;
  int value = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max_bits) return std::nullopt;
  return text.substr(0, slash);
}

}  // namespace

ip_address make_ipv4(const std::uint8_t (&bytes)[4]) {
  ip_address address;
  address.family = family_ipv4;
  for (int i = 0; i < 4; ++i) address.bytes[i] = bytes[i];
  return address;
}

ip_address make_ipv6(const std::uint8_t (&bytes)[16]) {
  ip_address address;
  address.family = family_ipv6;
  for (int i = 0; i < 16; ++i) address.bytes[i] = bytes[i];
  return address;
}

std::string to_text(const ip_address& address) {
  char buffer[text_capacity];
  int length = -1;
  const auto& b = address.bytes;
  if (address.family == family_ipv4) {
    length = std::snprintf(buffer, sizeof(buffer), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  } else if (address.family == family_ipv6) {
    unsigned groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = (b[2 * i] << 8) | b[2 * i + 1];
    // The longest run of zero groups; the first wins among equal ones.
    int best_start = -1, best_length = 0;
    for (int i = 0; i < 8;) {
      if (groups[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && groups[j] == 0) ++j;
      if (j - i > best_length) {
        best_start = i;
        best_length = j - i;
      }
      i = j;
    }
    const bool mapped = best_start == 0 && best_length == 5 && groups[5] == 0xffff;
    std::string text;
    if (mapped) {
      char tail[24];
      std::snprintf(tail, sizeof(tail), "::ffff:%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
      text = tail;
    } else {
      for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
          text += "::";
          i += best_length - 1;
          continue;
        }
        if (!text.empty() && text.back() != ':') text += ':';
        char group[8];
        std::snprintf(group, sizeof(group), "%x", groups[i]);
        text += group;
      }
    }
    if (text.size() >= sizeof(buffer)) return {};
    return text;
  }
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof(buffer)) return {};
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::wstring to_wtext(const ip_address& address) {
  const std::string text = to_text(address);
  return std::wstring(text.begin(), text.end());  // the text is ASCII
}

std::optional<ip_address> parse_ipv4(std::string_view input) {
  const auto stripped = strip_blanks_and_bits(input, 32);
  if (!stripped || stripped->empty()) return std::nullopt;
  std::string_view text = *stripped;
  std::uint8_t bytes[4] = {};
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // Hexadecimal: digits pair into bytes; an odd count makes the first digit a byte.
    text.remove_prefix(2);
    std::size_t digits = text.size();
    if (digits > 8) return std::nullopt;
    std::size_t index = 0, i = 0;
    if (digits % 2 == 1) {
      const int v = hex_value(text[0]);
      if (v < 0) return std::nullopt;
      bytes[index++] = static_cast<std::uint8_t>(v);
      i = 1;
    }
    for (; i < digits; i += 2) {
      const int high = hex_value(text[i]), low = hex_value(text[i + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      bytes[index++] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return make_ipv4(bytes);
  }
  std::size_t index = 0;
  std::size_t position = 0;
  while (true) {
    if (index == 4) return std::nullopt;
    std::size_t digits = 0;
    unsigned value = 0;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[position] - '0');
      if (value > 255 || ++digits > 3) return std::nullopt;
      ++position;
    }
    if (digits == 0) return std::nullopt;
    bytes[index++] = static_cast<std::uint8_t>(value);
    if (position == text.size()) break;
    if (text[position] != '.') return std::nullopt;
    ++position;
  }
  return make_ipv4(bytes);
}

std::optional<ip_address> parse_ipv6(std::string_view input) {
  const auto stripped = strip_blanks_and_bits(input, 128);
  if (!stripped || stripped->empty()) return std::nullopt;
  const std::string_view text = *stripped;
  std::uint8_t bytes[16] = {};
  std::size_t count = 0;       // bytes filled
  int gap = -1;                // byte index of "::"
  std::size_t position = 0;
  if (text.substr(0, 2) == "::") {
    gap = 0;
    position = 2;
  } else if (text[0] == ':') {
    return std::nullopt;
  }
  while (position < text.size()) {
    // A dotted IPv4 tail takes the last four bytes.
    const std::size_t end = text.find(':', position);
    const std::string_view part = text.substr(position, end == std::string_view::npos ? end : end - position);
    if (end == std::string_view::npos && part.find('.') != std::string_view::npos) {
      if (count + 4 > 16) return std::nullopt;
      const auto v4 = parse_ipv4(part);
      if (!v4 || part.find("0x") != std::string_view::npos || part.find("0X") != std::string_view::npos ||
          std::count(part.begin(), part.end(), '.') != 3)
        return std::nullopt;
      for (int i = 0; i < 4; ++i) bytes[count++] = v4->bytes[i];
      position = text.size();
      break;
    }
    if (part.empty() || part.size() > 4 || count + 2 > 16) return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
      const int v = hex_value(c);
      if (v < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(v);
    }
    bytes[count++] = static_cast<std::uint8_t>(value >> 8);
    bytes[count++] = static_cast<std::uint8_t>(value & 0xff);
    if (end == std::string_view::npos) {
      position = text.size();
      break;
    }
    position = end + 1;
    if (position < text.size() && text[position] == ':') {
      if (gap >= 0) return std::nullopt;
      gap = static_cast<int>(count);
      ++position;
    } else if (position == text.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  if (gap >= 0) {
    if (count == 16) return std::nullopt;
    const std::size_t tail = count - static_cast<std::size_t>(gap);
    std::uint8_t result[16] = {};
    for (std::size_t i = 0; i < static_cast<std::size_t>(gap); ++i) result[i] = bytes[i];
    for (std::size_t i = 0; i < tail; ++i) result[16 - tail + i] = bytes[gap + i];
    return make_ipv6(result);
  }
  if (count != 16) return std::nullopt;
  return make_ipv6(bytes);
}

ip_address parse_address(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) return *v4;
  if (auto v6 = parse_ipv6(text)) return *v6;
  return ip_address{};
}

}  // namespace kvn::net_diag
