// A program kept as a benchmark is (bench/own_machine.h) that leaves a process whose own
// child comes to the keeper only once the keeper has passed its signal on: the
// benchmark's process starts a child, which starts a grandchild, and prints "ready" once
// the grandchild watches for SIGTERM. Stopped by SIGTERM, the benchmark's process ends;
// the keeper passes the signal to the child, which ends by it; the grandchild then comes
// to the keeper and prints "grandchild ended by SIGTERM" if the signal reaches it.
// For bench_programs_test only; it takes no word but --benchmark_min_time=N.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bench/own_machine.h"

namespace {

void grandchild_ends(int) {
  static const char line[] = "grandchild ended by SIGTERM\n";
  [[maybe_unused]] auto written = ::write(STDOUT_FILENO, line, sizeof line - 1);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--benchmark_min_time=", 21) != 0) {
      std::fprintf(stderr, "keeper_probe: unknown word '%s'\nusage: keeper_probe [--benchmark_min_time=N]\n",
                   argv[i]);
      return 1;
    }
  }
  static const kvn::bench::own_machine machine;
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      struct sigaction action{};
      action.sa_handler = &grandchild_ends;
      ::sigaction(SIGTERM, &action, nullptr);
      [[maybe_unused]] auto said = ::write(ready[1], "g", 1);
      for (;;) ::pause();
    }
    for (;;) ::pause();  // ends by the keeper's SIGTERM
  }
  char byte = 0;
  if (::read(ready[0], &byte, 1) != 1) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
