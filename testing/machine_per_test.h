// Each test of the binary in a fresh machine folder of its own: before the test
// (and its fixture) a new temp_machine is made and the process is re-pointed at it
// (kvn::platform::machine::switch_to); after the test the process returns to the
// process's machine and the test's folder is removed. Child processes of a test
// (testing/child_process.h) inherit the test's folder through KVN_MACHINE.
#pragma once

namespace kvn::testing {

class temp_machine;

// Installs the listener that does so; `process_machine` is where the process
// returns between tests (it must outlive the run).
void give_each_test_a_machine(const temp_machine& process_machine);

// How many tests this process has started so far (the running one included).
int tests_started_in_process();

}  // namespace kvn::testing
