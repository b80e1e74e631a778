// The command line of a benchmark program, read before anything is made or started:
// --help prints the program's usage and ends it with 0, a word the program does not take
// is named on standard error and ends it with 1. With KVN_BENCH_CHECK_ARGUMENTS set in
// the environment a program only answers whether it takes its arguments, running
// nothing: 0 when it takes them all, 2 when one is a word it has no option for, 1 when
// it has the option but refuses its value or misses it (each refusal named on standard
// error). scripts/bench asks every program so, a word at a time, to know which program
// takes which word, and once more with all of its words before it runs the first.
#pragma once

#include <benchmark/benchmark.h>
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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

inline bool checking_arguments() {
  const char* checking = std::getenv("KVN_BENCH_CHECK_ARGUMENTS");
  return checking != nullptr && *checking != '\0';
}

// Ends the program with 0 when only its arguments were to be checked.
inline void end_when_checking_arguments() {
  if (checking_arguments()) std::exit(0);
}

// The exit code for a word the program has no option for.
inline int unknown_word_code() { return checking_arguments() ? 2 : 1; }

// The command line of a program of the benchmark library: its options read, the usage
// printed for --help (ending the program), any other word named (ending it with 1, 2
// when checking).
inline void take_benchmark_arguments(int* argc, char** argv, const char* what) {
  summary = what;
  benchmark::Initialize(argc, argv, print_benchmark_usage);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) std::exit(unknown_word_code());
  end_when_checking_arguments();
}

// The benchmark library's words of a program that is one run of its own (it takes
// options of its own and passes the rest on): a filter that names other runs leaves it
// nothing to do, and --benchmark_list_tests asks only for its run's name.
class own_run_arguments {
 public:
  own_run_arguments(char* program, const char* run) : run_(run), words_{program} {}

  // A word the program does not take itself: the library's.
  void pass_on(char* word) {
    const std::string arg = word;
    if (arg.rfind("--benchmark_filter=", 0) == 0) other_runs_ = arg.find(run_) == std::string::npos;
    if (arg == "--benchmark_list_tests") list_only_ = true;
    if (arg.rfind("--benchmark_list_tests=", 0) == 0) {
      const std::string value = arg.substr(std::strlen("--benchmark_list_tests="));
      list_only_ = value != "false" && value != "0" && value != "no";
    }
    words_.push_back(word);
  }

  // Reads the library's words: nothing when the run is to go on, else the exit code the
  // program ends with (its usage printed for --help, a wrong word named, its run listed,
  // or a filter that leaves it out).
  std::optional<int> read(void (*usage)()) {
    int count = static_cast<int>(words_.size());
    words_.push_back(nullptr);
    benchmark::Initialize(&count, words_.data(), usage);
    if (benchmark::ReportUnrecognizedArguments(count, words_.data())) return unknown_word_code();
    end_when_checking_arguments();
    if (other_runs_) return 0;
    if (list_only_) {
      std::printf("%s\n", run_);
      return 0;
    }
    return std::nullopt;
  }

 private:
  const char* run_;
  std::vector<char*> words_;
  bool other_runs_ = false;
  bool list_only_ = false;
};

}  // namespace kvn::bench
