// The library's registry paths are made during main and still read at exit (its
// log and registry reads), from exit handlers that the C runtime runs after it has
// destroyed what main made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pipelane/impl/product_registry.h"
#include "platform/base/utf16.h"
#include "testing/child_process.h"
#include "testing/exit_time_values.h"

namespace pipelane {
namespace {

using kvn::testing::exit_time_row;

const exit_time_row rows[] = {
    {"runtime_key_path", [] { return kvn::platform::to_utf8(RuntimeKeyPath()); }},
    {"product_key_path", [] { return kvn::platform::to_utf8(ProductKeyPath()); }},
};

const exit_time_row* exit_row = nullptr;

void say_at_exit() { kvn::testing::child_say(std::string("exit ") + exit_row->read()); }

// Pipelane has no exit list of its own: the exit reader is an exit handler
// registered before the value is first made, so the C runtime runs it after it has
// destroyed what main made.
void add_exit_handler(const exit_time_row& row) {
  exit_row = &row;
  std::atexit(&say_at_exit);
}

KVN_TEST_CHILD(pipelane_exit_time_value) { return kvn::testing::exit_time_child(rows, argc, argv, &add_exit_handler); }

TEST(ExitTimeValues, ReadByExitHandlersAsDuringMain) {
  kvn::testing::expect_same_value_at_exit("pipelane_exit_time_value", rows);
}

}  // namespace
}  // namespace pipelane
