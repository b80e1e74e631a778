// The command line of a benchmark program, read before anything is made or started:
// --help prints the program's usage and ends it with 0, a word the program does not take
// is named on standard error and ends it with 1. With KVN_BENCH_CHECK_ARGUMENTS set in
// the environment a program ends with 0 once its arguments are read, running nothing:
// scripts/bench asks every program so before it runs the first.
#pragma once

#include <benchmark/benchmark.h>
#include <errno.h>

#include <cstdio>
#include <cstdlib>

namespace kvn::bench {

// What the program measures, one or two lines of at most 80 columns, for its usage.
inline const char* summary = "";

inline void print_common_usage() {
  std::printf(
      "%s\n"
      "It works in a machine folder of its own, made in the temporary folder (TMPDIR,\n"
      "else /tmp) and removed at its end, an interrupt included.\n",
      summary);
}

inline void print_benchmark_usage() {
  std::printf("usage: %s [OPTION...]\n", program_invocation_short_name);
  print_common_usage();
  std::printf("Options, as the benchmark library lists them (--help: this text):\n");
  benchmark::PrintDefaultHelp();
}

// Ends the program with 0 when only its arguments were to be checked.
inline void end_when_checking_arguments() {
  const char* checking = std::getenv("KVN_BENCH_CHECK_ARGUMENTS");
  if (checking != nullptr && *checking != '\0') std::exit(0);
}

// The command line of a program of the benchmark library: its options read, the usage
// printed for --help (ending the program), any other word named (ending it with 1).
inline void take_benchmark_arguments(int* argc, char** argv, const char* what) {
  summary = what;
  benchmark::Initialize(argc, argv, print_benchmark_usage);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) std::exit(1);
  end_when_checking_arguments();
}

}  // namespace kvn::bench
