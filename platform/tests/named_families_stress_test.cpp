// Every family of named objects under several processes and threads at once: a row per
// family runs bench/named_families_bench (the same program scripts/bench runs as a
// benchmark, 16 processes of 8 threads) with a few processes for a few seconds, in a
// machine folder of its own, and passes when every promise it checks held: a create
// answers 0 or 183, an open a handle or 2 (never 5, 32 or 231), an open has the object
// whole (a mapping's maker's data, never zeros nobody wrote), a name whose last handle
// closed is free; a process's pipe instances made and closed by its threads never
// answer 231; RPC servers of one endpoint one after another meet 1740 only while the
// one before serves. What each family's threads do is told at the program's top. Beside
// them, the options of a run's form: --nice raises every other worker's nice, --names
// widens the names, and a value out of range is named.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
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

// The options of a run's form: a value out of range is named in one line and nothing runs.
TEST(NamedFamiliesOptions, AWrongValueIsNamedInOneLine) {
  struct Case {
    const char* option;
    const char* value;
    const char* range;
  };
  const Case cases[] = {
      {"--names", "0", "from 1 to 5000"}, {"--names", "5001", "from 1 to 5000"}, {"--names", "4x", "from 1 to 5000"},
      {"--nice", "20", "from 0 to 19"},   {"--nice", "-1", "from 0 to 19"},
  };
  std::string outputs = kvn::testing::temp_pattern("kvn-stress");
  ASSERT_NE(::mkdtemp(outputs.data()), nullptr);
  for (const Case& c : cases) {
    const std::string label = std::string(c.option) + " " + c.value;
    const auto outcome = kvn::testing::run_program({KVN_NAMED_FAMILIES_STRESS, "--check", c.option, c.value},
                                                   outputs + "/run");
    ASSERT_TRUE(outcome.code) << label;
    EXPECT_EQ(*outcome.code, 1) << label << "\n" << outcome.out << outcome.err;
    EXPECT_EQ(outcome.out, "") << label;
    EXPECT_EQ(outcome.err, std::string("named_families_bench: ") + c.option + " takes a number " + c.range + ", not '" +
                               c.value + "'\n")
        << label;
  }
  kvn::testing::remove_tree(outputs);
}

// Every other worker process (the second, the fourth) raises its nice by --nice before
// its threads start, so that all its threads run at it, and the others keep the
// program's; with --names 5000 the threads pick among that many names, every promise
// held and every name free after its last close.
TEST(NamedFamiliesOptions, EveryOtherWorkerRaisesItsNiceAtManyNames) {
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  const int raised = std::min(own + 5, 19);
  const std::string expected = raised == own ? "worker threads: 8 at nice " + std::to_string(own) + "\n"
                                             : "worker threads: 4 at nice " + std::to_string(own) + ", 4 at nice " +
                                                   std::to_string(raised) + "\n";
  std::string outputs = kvn::testing::temp_pattern("kvn-stress");
  ASSERT_NE(::mkdtemp(outputs.data()), nullptr);
  const auto outcome = kvn::testing::run_program({KVN_NAMED_FAMILIES_STRESS, "--check", "--family", "event,mutex",
                                                  "--processes", "4", "--threads", "2", "--seconds", "3", "--nice",
                                                  "5", "--names", "5000"},
                                                 outputs + "/run");
  kvn::testing::remove_tree(outputs);
  ASSERT_TRUE(outcome.code) << "the stress did not end within 60 s\n" << outcome.out << outcome.err;
  EXPECT_EQ(*outcome.code, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("4 processes x 2 threads, 3 s, 0 burners, 5000 names a family, every other process at "
                             "nice +5"),
            std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find(expected), std::string::npos) << expected << outcome.out;
}

}  // namespace
