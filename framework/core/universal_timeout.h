// `kvn::threading::universal_timeout`: a time limit as a signed 64-bit count of
// microseconds; INT64_MAX means no limit.
#pragma once

#include <cstdint>
#include <limits>

#include "platform/base/win_types.h"

namespace kvn::threading {

class universal_timeout {
 public:
  static constexpr std::int64_t infinite_value = std::numeric_limits<std::int64_t>::max();

  constexpr universal_timeout(std::int64_t microseconds = infinite_value) noexcept : microseconds_(microseconds) {}
  static constexpr universal_timeout infinite() noexcept { return universal_timeout(infinite_value); }

  constexpr std::int64_t count() const noexcept { return microseconds_; }
  constexpr bool is_infinite() const noexcept { return microseconds_ == infinite_value; }

  // Milliseconds for the system's waits: 0 for values below 1, the value / 1000,
  // INFINITE when the quotient doesn't fit 32 bits (so INT64_MAX is INFINITE).
  constexpr DWORD to_milliseconds() const noexcept {
    if (microseconds_ < 1) return 0;
    const std::int64_t ms = microseconds_ / 1000;
    return ms >= (std::int64_t{1} << 32) ? INFINITE : static_cast<DWORD>(ms);
  }

  friend constexpr bool operator==(universal_timeout, universal_timeout) = default;

 private:
  std::int64_t microseconds_;
};

}  // namespace kvn::threading
