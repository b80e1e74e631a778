/*
 * Reads and seeks in the owned byte buffer and builds the error texts that both input streams use.
 * The position stays between 0 and Size(): Read advances it by the bytes copied, and Seek stores a
 * target only after checking it.
 */
#include "framework/net/streams.h"

#include <algorithm>

namespace kvn::net {

namespace detail {

// The pointer only selects the overload by container type and is not read.
std::string container_stream_name(const std::string*) {
  return "kvn::net::ContainerRefInputStream<class std::basic_string<char,struct std::char_traits<char>,class "
         "std::allocator<char> > >";
}

void throw_seek_error(const std::string& stream_name, const char* what) {
  throw kvn::exceptions::error(stream_name + "::Seek: " + what);
}

}  // namespace detail

std::int64_t SimpleBufInputStream::Read(void* buffer, std::int64_t length) {
  const std::int64_t size = Size();
  if (length <= 0 || position_ >= size) return 0;
  const std::int64_t count = std::min(length, size - position_);
  std::memcpy(buffer, buffer_.data() + position_, static_cast<std::size_t>(count));
  position_ += count;
  return count;
}

std::int64_t SimpleBufInputStream::Seek(std::int64_t offset, int origin) {
  const auto found = detail::seek_target(position_, Size(), offset, origin);
  if (!found) detail::throw_seek_error("kvn::net::SimpleBufInputStream", "Unknown seek method value");
  const std::int64_t target = *found;
  // As unsigned, a negative target becomes huge, so one comparison rejects both sides: position 3
  // with offset -20 gives -17. A target equal to Size() passes.
  if (static_cast<std::uint64_t>(target) > static_cast<std::uint64_t>(Size())) {
    position_ = Size();
    detail::throw_seek_error("kvn::net::SimpleBufInputStream", "Invalid seek");
  }
  position_ = target;
  return target;
}

}  // namespace kvn::net
