// What /proc says of a process, for tests that watch a debugger attach and let go.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace kvn::testing {

// The thread that traces process `pid` (0: none), or -1 when its status can't be read.
inline int tracer_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("TracerPid:", 0) == 0) return std::stoi(line.substr(10));
  return -1;
}

}  // namespace kvn::testing
