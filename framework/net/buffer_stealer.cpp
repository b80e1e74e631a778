#include "framework/net/buffer_stealer.h"

#include <fmt/format.h>

#include <algorithm>

#include "framework/core/exceptions.h"

namespace kvn::vw {

namespace {

constexpr int error_invalid_data = 13;

}  // namespace

BufferStealer::BufferStealer(std::int64_t limit) : limit_(std::clamp<std::int64_t>(limit, 0, max_reserve)) {}

void BufferStealer::too_large() const {
  throw exceptions::error(error_invalid_data,
                          fmt::format("The backend's answer is larger than the limit of {} bytes", limit_));
}

void BufferStealer::Reserve(std::int64_t size) {
  // The size comes from the peer's "Content-Length": a claim past the limit is a
  // bad answer before any memory is asked for.
  if (size > limit_) too_large();
  if (size > 0 && static_cast<std::uint64_t>(size) > buffer_.capacity()) buffer_.reserve(static_cast<std::size_t>(size));
}

void BufferStealer::Write(const void* data, std::int64_t length) {
  if (length <= 0) return;
  if (length > limit_ - static_cast<std::int64_t>(buffer_.size())) too_large();
  buffer_.append(static_cast<const char*>(data), static_cast<std::size_t>(length));
}

std::vector<std::uint8_t> BufferStealer::Steal() {
  std::vector<std::uint8_t> bytes(buffer_.begin(), buffer_.end());
  buffer_.clear();
  buffer_.shrink_to_fit();
  return bytes;
}

}  // namespace kvn::vw
