// Reading a host process's facts from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kvn::platform::detail {

struct proc_stat {
  std::string comm;
  pid_t parent = 0;
  long nice = 0;
  long threads = 0;
  std::uint64_t minor_faults = 0;
  std::uint64_t major_faults = 0;
  std::uint64_t user_ticks = 0;
  std::uint64_t kernel_ticks = 0;
  std::uint64_t start_ticks = 0;  // clock ticks after boot
};

// /proc/<pid>/stat; nullopt when the process is gone.
std::optional<proc_stat> read_proc_stat(pid_t pid);
// The host path of the process's image (/proc/<pid>/exe; for a child waiting at its
// suspended gate, the image the gate holds); nullopt with errno set when it can't be
// read.
std::optional<std::string> image_host_path(pid_t pid);
// A kilobyte field of /proc/<pid>/status ("VmRSS", ...), 0 when absent.
std::uint64_t status_kilobytes(pid_t pid, const char* field);
// Boot time in seconds since 1970 (/proc/stat "btime").
std::uint64_t boot_time_seconds();

}  // namespace kvn::platform::detail
