/*
 * Gathers small writes into blocks before they reach the output vector, and copies input bytes out
 * behind a bounds check. Staged bytes reach the vector only when a later write does not fit or
 * finish() runs.
 */
#include "framework/serialization/blob_stream.h"

#include <cstring>
#include <stdexcept>

namespace kvn::serialization {

void out_blob_stream::flush_staging() {
  target_.insert(target_.end(), staging_, staging_ + staged_);
  staged_ = 0;
}

void out_blob_stream::write(const void* data, std::size_t count) {
  if (count == 0) return;
  if (count <= staging_size - staged_) {
    std::memcpy(staging_ + staged_, data, count);
    staged_ += count;
    return;
  }
  // Older bytes must go out first to keep the order: with 200 staged, a write of 100 flushes the
  // 200, then stages the 100.
  flush_staging();
  if (count <= staging_size) {
    std::memcpy(staging_, data, count);
    staged_ = count;
  } else {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    target_.insert(target_.end(), bytes, bytes + count);
  }
}

std::vector<std::uint8_t> out_blob_stream::finish() {
  flush_staging();
  return std::move(target_);
}

void in_blob_stream_base::get_impl(void* destination, std::size_t count) {
  // Subtracting, rather than adding count to position_, keeps a huge count from wrapping round and
  // passing.
  if (blob_.size() < position_ || blob_.size() - position_ < count)
    throw std::runtime_error("kvn::serialization::in_blob_stream_base::get_impl: Missing data");
  if (count != 0) std::memcpy(destination, blob_.data() + position_, count);
  position_ += count;
}

}  // namespace kvn::serialization
