// The machine folder of a benchmark program: a fresh temporary folder made at the
// program's start and removed at its end, which KVN_MACHINE names for the program and
// the children it starts whatever the environment named. A benchmark's layout, registry,
// files and test data go there, never into the machine of the shell it was run from.
//
// Made first thing in main as a static object (`static const own_machine machine;`), so
// that the folder goes at the program's end however it ends: a return from main or an
// exit() of a failed step.
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace kvn::bench {

class own_machine {
 public:
  // Before the program's first use of the machine: the layer reads KVN_MACHINE once.
  own_machine() {
    std::string pattern = std::string("/tmp/kvn_") + program_invocation_short_name + "_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "%s: cannot make a machine folder of its own in /tmp: %s\n", program_invocation_short_name,
                   std::strerror(errno));
      std::exit(1);
    }
    folder_ = pattern;
    maker_ = ::getpid();
    ::setenv("KVN_MACHINE", folder_.c_str(), 1);
  }
  // Only in the process that made it: a forked child that ends leaves its parent's folder.
  ~own_machine() {
    if (::getpid() != maker_) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  own_machine(const own_machine&) = delete;
  own_machine& operator=(const own_machine&) = delete;

  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  pid_t maker_ = 0;
};

}  // namespace kvn::bench
