// Little-endian pieces of expected binary forms, for tests of the records' byte layouts.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kvn::event_routing::testing {

struct Writer {
  std::vector<std::uint8_t> bytes;
  Writer& u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Writer& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Writer& i64(std::int64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
    return *this;
  }
  Writer& f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return i64(static_cast<std::int64_t>(bits));
  }
  // The length as u32, then the bytes.
  Writer& str(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  Writer& append(const std::vector<std::uint8_t>& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
};

}  // namespace kvn::event_routing::testing
