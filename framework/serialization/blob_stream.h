// The byte streams of the binary form: a buffered output stream that builds a
// byte vector and an input stream that reads a byte vector in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvn::serialization {

class out_stream_ifc {
 public:
  virtual ~out_stream_ifc() = default;
  // Appends `count` bytes.
  virtual void write(const void* data, std::size_t count) = 0;
};

// Stages small writes in a 256-byte area and appends to the blob in blocks; a
// write larger than the area goes to the blob directly.
class out_blob_stream final : public out_stream_ifc {
 public:
  static constexpr std::size_t staging_size = 256;

  void write(const void* data, std::size_t count) override;
  // Appends the staged bytes and hands the finished blob over; the stream is
  // empty afterwards.
  std::vector<std::uint8_t> finish();

 private:
  void flush_staging();

  std::uint8_t staging_[staging_size];
  std::size_t staged_ = 0;
  std::vector<std::uint8_t> target_;
};

class in_stream_ifc {
 public:
  virtual ~in_stream_ifc() = default;
  // Copies exactly `count` bytes; throws std::runtime_error
  // "kvn::serialization::in_blob_stream_base::get_impl: Missing data" when fewer remain.
  virtual void read(void* destination, std::size_t count) = 0;
  // Bytes not yet read.
  virtual std::size_t remaining() const = 0;
  // Length of the whole input.
  virtual std::size_t size() const = 0;
};

class in_blob_stream_base {
 public:
  explicit in_blob_stream_base(const std::vector<std::uint8_t>& blob) noexcept : blob_(blob) {}
  void get_impl(void* destination, std::size_t count);

 protected:
  std::size_t position_ = 0;
  const std::vector<std::uint8_t>& blob_;
};

// Reads a vector the caller owns and keeps unchanged while the stream lives.
class in_blob_ref_stream final : public in_blob_stream_base, public in_stream_ifc {
 public:
  explicit in_blob_ref_stream(const std::vector<std::uint8_t>& blob) noexcept : in_blob_stream_base(blob) {}
  void read(void* destination, std::size_t count) override { get_impl(destination, count); }
  std::size_t remaining() const override { return position_ < blob_.size() ? blob_.size() - position_ : 0; }
  std::size_t size() const override { return blob_.size(); }
};

}  // namespace kvn::serialization
