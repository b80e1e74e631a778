#include "framework/net/buffer_stealer.h"

#include <new>

namespace kvn::vw {

void BufferStealer::Reserve(std::int64_t size) {
  // The size comes from the peer's "Content-Length"; a claim above the limit is
  // refused before any memory is asked for.
  if (size > max_reserve) throw std::bad_alloc();
  if (size > 0 && static_cast<std::uint64_t>(size) > buffer_.capacity()) buffer_.reserve(static_cast<std::size_t>(size));
}

void BufferStealer::Write(const void* data, std::int64_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::int64_t i = 0; i < length; ++i) buffer_.push_back(bytes[i]);
}

}  // namespace kvn::vw
