// An output stream that collects a response body in a byte vector, which the
// caller then takes over.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/net/streams.h"

namespace kvn::vw {

class BufferStealer final : public net::IOutputStream {
 public:
  // Largest size Reserve accepts (1 GiB), as for the other output streams.
  static constexpr std::int64_t max_reserve = 1073741824;

  // Raises the vector's capacity to at least `size`; above max_reserve throws
  // std::bad_alloc and changes nothing.
  void Reserve(std::int64_t size) override;
  void Write(const void* data, std::int64_t length) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(buffer_.size()); }
  // Hands the collected bytes over; the stream is empty afterwards.
  std::vector<std::uint8_t> Steal() { return std::move(buffer_); }

 private:
  std::vector<std::uint8_t> buffer_;
};

}  // namespace kvn::vw
