// Little-endian byte writing and version-resource nodes for tests that build PE
// images and version blocks byte by byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kvn::testing::pe_bytes {

inline void put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
  std::memcpy(bytes.data() + at, &value, 2);
}
inline void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  std::memcpy(bytes.data() + at, &value, 4);
}
inline void pad4(std::vector<std::uint8_t>& bytes) {
  while (bytes.size() % 4 != 0) bytes.push_back(0);
}
// UTF-16LE units and a terminating NUL unit.
inline void append_text(std::vector<std::uint8_t>& bytes, const std::u16string& text) {
  for (char16_t unit : text) {
    bytes.push_back(static_cast<std::uint8_t>(unit));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
}

// One version node: length, value length, type (1 text), key, value, children,
// each part on a 4-byte boundary.
inline std::vector<std::uint8_t> version_node(const std::u16string& key, const std::vector<std::uint8_t>& value,
                                              std::uint16_t value_length, bool text,
                                              const std::vector<std::vector<std::uint8_t>>& children) {
  std::vector<std::uint8_t> out(6, 0);
  put16(out, 2, value_length);
  put16(out, 4, text ? 1 : 0);
  append_text(out, key);
  pad4(out);
  out.insert(out.end(), value.begin(), value.end());
  for (const auto& child : children) {
    pad4(out);
    out.insert(out.end(), child.begin(), child.end());
  }
  put16(out, 0, static_cast<std::uint16_t>(out.size()));
  return out;
}

}  // namespace kvn::testing::pe_bytes
