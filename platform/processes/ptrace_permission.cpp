#include "platform/processes/detail/ptrace_permission.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>

namespace kvn::platform::detail {

void allow_descendants_to_trace() {
  // Per process: a forked copy must declare itself again.
  static std::atomic<pid_t> declared_by{0};
  const pid_t self = getpid();
  if (declared_by.load(std::memory_order_acquire) == self) return;
  // Fails with EINVAL where Yama is absent, which already allows it.
  prctl(PR_SET_PTRACER, static_cast<unsigned long>(self), 0, 0, 0);
  declared_by.store(self, std::memory_order_release);
}

}  // namespace kvn::platform::detail
