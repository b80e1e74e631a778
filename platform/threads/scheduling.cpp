#include "platform/threads/scheduling.h"

#include <linux/capability.h>
#include <linux/ioprio.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kvn::platform::detail {

namespace {

bool holds_cap_sys_nice() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_SYS_NICE)].effective & CAP_TO_MASK(CAP_SYS_NICE)) != 0;
}

bool time_sharing(int policy) { return policy == SCHED_OTHER || policy == SCHED_BATCH || policy == SCHED_IDLE; }

// The main thread's scheduling (the thread whose id is the process's).
normal_scheduling read_main_thread_scheduling() {
  normal_scheduling read;
  const pid_t main_thread = getpid();
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(main_thread));
  if (errno == 0) read.nice = nice;
  const int policy = sched_getscheduler(main_thread);
  sched_param param{};
  if (policy >= 0) {
    read.policy = policy;
    if (sched_getparam(main_thread, &param) == 0) read.policy_priority = param.sched_priority;
  }
  const long io = syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, main_thread);
  // No class (the kernel may answer it with a level, which no class can be set with)
  // is set back as no class.
  if (io > 0 && IOPRIO_PRIO_CLASS(io) != IOPRIO_CLASS_NONE) read.io_priority = static_cast<int>(io);
  return read;
}

}  // namespace

const normal_scheduling& process_normal_scheduling() noexcept {
  static const normal_scheduling normal = read_main_thread_scheduling();
  return normal;
}

int nice_from_normal(int offset_from_normal) noexcept {
  return std::clamp(process_normal_scheduling().nice + offset_from_normal, -20, 19);
}

bool may_lower_nice_to(int nice) {
  // The kernel allows nice n when RLIMIT_NICE is at least 20 - n.
  rlimit limit{};
  if (getrlimit(RLIMIT_NICE, &limit) == 0 &&
      (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= static_cast<rlim_t>(20 - nice)))
    return true;
  return holds_cap_sys_nice();
}

void start_at_normal_scheduling() noexcept {
  const normal_scheduling& normal = process_normal_scheduling();
  syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, normal.io_priority);
  // A real-time policy given from outside stays; a time-sharing one the layer or a
  // creator in background mode passed on becomes the normal one.
  const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
  if (time_sharing(policy) && policy != (normal.policy & ~SCHED_RESET_ON_FORK)) {
    sched_param param{};
    param.sched_priority = normal.policy_priority;
    sched_setscheduler(0, normal.policy, &param);
  }
  // Refused (and left) where the account may not lower its nice value to normal.
  setpriority(PRIO_PROCESS, 0, normal.nice);
}

}  // namespace kvn::platform::detail
