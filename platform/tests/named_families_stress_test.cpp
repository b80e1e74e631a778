// Every family of named objects under several processes and threads at once: a row per
// family runs bench/named_families_bench (the same program scripts/bench runs as a
// benchmark, 16 processes of 8 threads) with a few processes for a few seconds, in a
// machine folder of its own, and passes when every promise it checks held: a create
// answers 0 or 183, an open a handle or 2 (never 5, 32 or 231), an open has the object
// whole (a mapping's maker's data, never zeros nobody wrote), a name whose last handle
// closed is free; a process's pipe instances made and closed by its threads never
// answer 231; RPC servers of one endpoint one after another meet 1740 only while the
// one before serves. What each family's threads do is told at the program's top.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <ostream>
#include <string>
#include <vector>

#include "testing/program_run.h"
#include "testing/temp_machine.h"

namespace {

struct stress_row {
  const char* family;
  const char* processes;
  const char* threads;
};

void PrintTo(const stress_row& row, std::ostream* out) {
  *out << row.family << ", " << row.processes << " processes x " << row.threads << " threads";
}

class NamedFamiliesStress : public ::testing::TestWithParam<stress_row> {};

// Within run_program's bound (60 s); the program ends its own processes 60 s after its
// time at the latest and says so.
TEST_P(NamedFamiliesStress, KeepsWhatWindowsPromises) {
  const stress_row& row = GetParam();
  std::string outputs = kvn::testing::temp_pattern("kvn-stress");
  ASSERT_NE(::mkdtemp(outputs.data()), nullptr);
  const auto outcome = kvn::testing::run_program({KVN_NAMED_FAMILIES_STRESS, "--check", "--family", row.family,
                                                  "--processes", row.processes, "--threads", row.threads,
                                                  "--seconds", "3"},
                                                 outputs + "/run");
  kvn::testing::remove_tree(outputs);
  ASSERT_TRUE(outcome.code) << "the stress did not end within 60 s\n" << outcome.out << outcome.err;
  EXPECT_EQ(*outcome.code, 0) << outcome.out << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(Rows, NamedFamiliesStress,
                         ::testing::Values(stress_row{"event", "6", "4"}, stress_row{"mutex", "6", "4"},
                                           stress_row{"semaphore", "6", "4"}, stress_row{"mapping", "6", "4"},
                                           stress_row{"pipe", "4", "4"}, stress_row{"rpc", "1", "1"}),
                         [](const ::testing::TestParamInfo<stress_row>& info) { return std::string(info.param.family); });

}  // namespace
