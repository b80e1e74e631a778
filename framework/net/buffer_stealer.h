// An output stream that collects a response body up to a limit, which the caller
// then takes over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/net/streams.h"

namespace kvn::vw {

class BufferStealer final : public net::IOutputStream {
 public:
  // Largest limit (1 GiB), as for the other output streams.
  static constexpr std::int64_t max_reserve = 1073741824;

  // Collects at most `limit` bytes (at most max_reserve).
  explicit BufferStealer(std::int64_t limit = 4194304);

  // Raises the capacity to `size` (the answer's "Content-Length"); a size past the
  // limit is a bad answer: kvn::exceptions::error 13, and nothing changes.
  void Reserve(std::int64_t size) override;
  // Appends the bytes; a body that would grow past the limit is a bad answer
  // (kvn::exceptions::error 13) and keeps what it held.
  void Write(const void* data, std::int64_t length) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(buffer_.size()); }
  std::int64_t Limit() const { return limit_; }
  // Hand the collected bytes over; the stream is empty afterwards.
  std::vector<std::uint8_t> Steal();
  std::string StealText() { return std::move(buffer_); }

 private:
  [[noreturn]] void too_large() const;
  std::int64_t limit_;
  std::string buffer_;
};

}  // namespace kvn::vw
