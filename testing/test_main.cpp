// The main of every test binary: a registered child body when KVN_TEST_CHILD asks
// for one, otherwise GoogleTest inside a fresh machine folder of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "testing/child_process.h"
#include "testing/temp_machine.h"

int main(int argc, char** argv) {
  if (auto code = kvn::testing::run_registered_child(argc, argv)) return *code;
  ::testing::InitGoogleTest(&argc, argv);
  int result;
  {
    kvn::testing::temp_machine machine;
    result = RUN_ALL_TESTS();
  }
  return result;
}
