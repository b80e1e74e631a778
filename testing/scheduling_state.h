// What the kernel says of a thread's scheduling (its nice value, policy and I/O
// class), and the right to lower a nice value again, for tests of thread priorities.
#pragma once

#include <linux/capability.h>
#include <linux/ioprio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace kvn::testing {

// "nice N policy P io C" for thread (or process) `tid`: the nice value and the policy
// of /proc/<tid>/stat (fields 19 and 41) and the class ioprio_get answers.
inline std::string scheduling_of(pid_t tid) {
  std::ifstream file("/proc/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return "unreadable " + std::to_string(tid);
  std::istringstream fields(text.substr(close_paren + 2));
  std::string field, nice, policy;
  for (int index = 3; fields >> field; ++index) {
    if (index == 19) nice = field;
    if (index == 41) policy = field;
  }
  const long io = syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, tid);
  return "nice " + nice + " policy " + policy + " io " + std::to_string(io < 0 ? -1 : IOPRIO_PRIO_CLASS(io));
}

inline std::string own_scheduling() { return scheduling_of(static_cast<pid_t>(::gettid())); }

// What scheduling_of says of a thread the layer lowered `steps` nice values below the
// process's normal nice value `normal_nice` (to 19 at most; with `right`, the right to
// lower it again) or by the batch policy instead, at `normal_nice` (without it). The
// normal nice value is what the process started with, 0 only where nothing lowered it.
inline std::string lowered_scheduling(bool right, int steps, int io_class, int normal_nice) {
  const int nice = right ? std::min(normal_nice + steps, 19) : normal_nice;
  return "nice " + std::to_string(nice) + (right ? " policy 0" : " policy 3") + " io " + std::to_string(io_class);
}

// The nice value in what scheduling_of said.
inline int nice_in(const std::string& scheduling) {
  return scheduling.rfind("nice ", 0) == 0 ? std::atoi(scheduling.c_str() + 5) : 0;
}

// The I/O class in what scheduling_of said.
inline int io_class_in(const std::string& scheduling) {
  return std::stoi(scheduling.substr(scheduling.rfind(" io ") + 4));
}

// Whether the calling thread may lower its nice value from 19 to 0 (CAP_SYS_NICE or
// an RLIMIT_NICE of 20).
inline bool may_lower_nice() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NICE, &limit) == 0 && (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 20)) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_SYS_NICE)].effective & CAP_TO_MASK(CAP_SYS_NICE)) != 0;
}

// Takes CAP_SYS_NICE out of the calling thread's effective set (`permanently`: out of
// every set and the bounding set, so that no program started later has it); with
// `permanently` also lowers RLIMIT_NICE to 0. False when that fails.
inline bool give_up_nice_right(bool permanently) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  auto& part = data[CAP_TO_INDEX(CAP_SYS_NICE)];
  part.effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
  if (permanently) {
    part.permitted &= ~CAP_TO_MASK(CAP_SYS_NICE);
    part.inheritable &= ~CAP_TO_MASK(CAP_SYS_NICE);
    // Refused without CAP_SETPCAP, which an account without the right has no use for.
    (void)::prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);
  }
  if (syscall(SYS_capset, &header, data) != 0) return false;
  if (!permanently) return true;
  const rlimit none{0, 0};
  return ::setrlimit(RLIMIT_NICE, &none) == 0;
}

// Puts CAP_SYS_NICE back into the calling thread's effective set (from its permitted set).
inline bool take_back_nice_right() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_TO_INDEX(CAP_SYS_NICE)].effective |= CAP_TO_MASK(CAP_SYS_NICE);
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace kvn::testing
