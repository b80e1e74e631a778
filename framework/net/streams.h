// Byte streams of request and response bodies: the interfaces and the buffer and
// container implementations. Errors are exceptions.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/exceptions.h"

namespace kvn::net {

class IInputStream {
 public:
  virtual ~IInputStream() = default;
  // Total length; -1 when unknown in advance (the body is then sent chunked).
  virtual std::int64_t Size() = 0;
  // Copies up to `length` bytes; 0 at the end.
  virtual std::int64_t Read(void* buffer, std::int64_t length) = 0;
  // Origin 0 start, 1 current, 2 end; returns the new position. Not seekable here: -1.
  virtual std::int64_t Seek(std::int64_t /*offset*/, int /*origin*/) { return -1; }
};

class IOutputStream {
 public:
  virtual ~IOutputStream() = default;
  // Advance notice of the expected total.
  virtual void Reserve(std::int64_t /*size*/) {}
  virtual void Write(const void* data, std::int64_t length) = 0;
  // Bytes written so far.
  virtual std::int64_t Size() = 0;
};

// An input stream over a byte vector that it owns.
class SimpleBufInputStream final : public IInputStream {
 public:
  explicit SimpleBufInputStream(std::vector<std::uint8_t> buffer) : buffer_(std::move(buffer)) {}
  std::int64_t Size() override { return static_cast<std::int64_t>(buffer_.size()); }
  std::int64_t Read(void* buffer, std::int64_t length) override;
  // An unknown origin throws kvn::exceptions::error "...Unknown seek method value";
  // a target beyond the length throws "...Invalid seek" and leaves the position at
  // the end.
  std::int64_t Seek(std::int64_t offset, int origin) override;

 private:
  std::vector<std::uint8_t> buffer_;
  std::int64_t position_ = 0;
};

namespace detail {
// The texts of the container streams' seek errors (the program's name of the
// std::string instantiation).
std::string container_stream_name(const std::string*);
[[noreturn]] void throw_seek_error(const std::string& stream_name, const char* what);
// 64-bit addition that wraps instead of overflowing (a wrapped target is then out of range).
inline std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
// The target of a seek from `origin` (0 start, 1 current position, 2 end);
// empty for an unknown origin.
inline std::optional<std::int64_t> seek_target(std::int64_t position, std::int64_t size, std::int64_t offset,
                                               int origin) {
  switch (origin) {
    case 0:
      return offset;
    case 1:
      return wrapping_add(position, offset);
    case 2:
      return wrapping_add(size, offset);
    default:
      return std::nullopt;
  }
}
}  // namespace detail

// An input stream over a contiguous container owned by the caller, which must
// outlive the stream.
template <typename Container>
class ContainerRefInputStream final : public IInputStream {
 public:
  explicit ContainerRefInputStream(const Container& container) : container_(container) {}

  std::int64_t Size() override { return bytes(); }

  std::int64_t Read(void* buffer, std::int64_t length) override {
    if (length <= 0) return 0;
    const std::int64_t remaining = bytes() - position_;
    const std::int64_t count = length < remaining ? length : remaining;
    if (count <= 0) return 0;
    std::memcpy(buffer, reinterpret_cast<const char*>(container_.data()) + position_, static_cast<std::size_t>(count));
    position_ += count;
    return count;
  }

  // Errors as SimpleBufInputStream's, but an invalid target leaves the position.
  std::int64_t Seek(std::int64_t offset, int origin) override {
    const auto found = detail::seek_target(position_, bytes(), offset, origin);
    if (!found) detail::throw_seek_error(detail::container_stream_name(&container_), "Unknown seek method value");
    const std::int64_t target = *found;
    if (static_cast<std::uint64_t>(target) > static_cast<std::uint64_t>(bytes()))
      detail::throw_seek_error(detail::container_stream_name(&container_), "Invalid seek");
    position_ = target;
    return target;
  }

 private:
  std::int64_t bytes() const {
    return static_cast<std::int64_t>(container_.size() * sizeof(typename Container::value_type));
  }
  const Container& container_;
  std::int64_t position_ = 0;
};

// An output stream that collects the bytes in a container of its own.
template <typename Container>
class ContainerOutputStream final : public IOutputStream {
 public:
  static constexpr std::int64_t max_size = 1073741824;
  static_assert(sizeof(typename Container::value_type) == 1, "byte containers only");

  // Above 1 GiB: std::bad_alloc, nothing changes.
  void Reserve(std::int64_t size) override {
    if (size > max_size) throw std::bad_alloc();
    if (size > 0) container_.reserve(static_cast<std::size_t>(size));
  }
  // A single write above 1 GiB: std::bad_alloc, nothing changes.
  void Write(const void* data, std::int64_t length) override {
    if (length > max_size) throw std::bad_alloc();
    if (length <= 0) return;
    const auto* bytes = static_cast<const typename Container::value_type*>(data);
    container_.insert(container_.end(), bytes, bytes + length);
  }
  std::int64_t Size() override { return static_cast<std::int64_t>(container_.size()); }

  Container& Get() { return container_; }

 private:
  Container container_;
};

}  // namespace kvn::net
