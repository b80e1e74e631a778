#include "platform/threads/scheduling.h"

#include <linux/capability.h>
#include <linux/ioprio.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kvn::platform::detail {

namespace {

bool holds_cap_sys_nice() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_SYS_NICE)].effective & CAP_TO_MASK(CAP_SYS_NICE)) != 0;
}

}  // namespace

bool may_lower_nice_to(int nice) {
  // The kernel allows nice n when RLIMIT_NICE is at least 20 - n.
  rlimit limit{};
  if (getrlimit(RLIMIT_NICE, &limit) == 0 &&
      (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= static_cast<rlim_t>(20 - nice)))
    return true;
  return holds_cap_sys_nice();
}

void start_at_normal_scheduling() noexcept {
  syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0));
  // A real-time policy given from outside stays; the lowered ones the layer or a
  // creator in background mode passed on go.
  const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
  if (policy == SCHED_BATCH || policy == SCHED_IDLE) {
    sched_param param{};
    sched_setscheduler(0, SCHED_OTHER, &param);
  }
  // Refused (and left) where the account may not lower its nice value.
  setpriority(PRIO_PROCESS, 0, 0);
}

}  // namespace kvn::platform::detail
