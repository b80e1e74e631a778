// The packet responder's service address is a namespace-scope object still set and
// read by a test run at exit, from an exit action of the framework's final run,
// which runs after the C runtime has destroyed it.
#include <gtest/gtest.h>

#include <string>

#include "diagnostics/packet_responder.h"
#include "framework/core/at_exit_actions.h"
#include "testing/child_process.h"
#include "testing/exit_time_values.h"

namespace kvn::net_diag {
namespace {

using kvn::testing::exit_time_row;

const exit_time_row rows[] = {
    {"packet_responder_address",
     [] {
       detail::set_packet_responder_address_for_testing(L"responder.exit-time.test", 8443);
       return std::string("set");
     }},
};

void add_exit_action(const exit_time_row& row) {
  kvn::lifetime::impl::at_exit_actions::add(kvn::lifetime::create_at_exit_action_node(
      5, [read = row.read] { kvn::testing::child_say("exit " + read()); }));
}

KVN_TEST_CHILD(diagnostics_exit_time_value) { return kvn::testing::exit_time_child(rows, argc, argv, &add_exit_action); }

TEST(ExitTimeValues, ReadByExitActionsAsDuringMain) {
  kvn::testing::expect_same_value_at_exit("diagnostics_exit_time_value", rows);
}

}  // namespace
}  // namespace kvn::net_diag
