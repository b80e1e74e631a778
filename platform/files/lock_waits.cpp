#include "platform/files/detail/lock_waits.h"

#include <cstdint>

namespace kvn::platform::detail {

namespace {
// Trivially destroyed: a wait at exit may still note itself.
thread_local std::int64_t t_longest_ns = 0;
}  // namespace

void note_lock_wait(std::chrono::nanoseconds waited) noexcept {
  if (waited.count() > t_longest_ns) t_longest_ns = waited.count();
}

std::chrono::nanoseconds take_longest_lock_wait() noexcept {
  const std::int64_t longest = t_longest_ns;
  t_longest_ns = 0;
  return std::chrono::nanoseconds(longest);
}

}  // namespace kvn::platform::detail
