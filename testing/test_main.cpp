// The main of every test binary: a registered child body when KVN_TEST_CHILD asks
// for one, otherwise GoogleTest, each test inside a fresh machine folder of its own
// (testing/machine_per_test.h), so that a binary passes run whole, repeated and
// shuffled.
#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/machine_per_test.h"
#include "testing/temp_machine.h"

int main(int argc, char** argv) {
  if (auto code = kvn::testing::run_registered_child(argc, argv)) return *code;
  ::testing::InitGoogleTest(&argc, argv);
  int result;
  {
    // The process's machine: what runs before, between and after the tests uses it.
    kvn::testing::temp_machine machine;
    kvn::testing::give_each_test_a_machine(machine);
    result = RUN_ALL_TESTS();
  }
  return result;
}
