/*
 * Reads the system's unbiased interrupt time as the signed tick count behind
 * unbiased_clock::now().
 */
#include "framework/tasklib/unbiased_clock.h"

#include "platform/system/system_time.h"

namespace kvn::tasklib {

std::int64_t unbiased_clock::ticks() noexcept {
  ULONGLONG now = 0;
  QueryUnbiasedInterruptTime(&now);
  return static_cast<std::int64_t>(now);
}

}  // namespace kvn::tasklib
