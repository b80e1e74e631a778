/*
 * Hooks into googletest's start and end events to give each test its own temp_machine, and counts
 * the tests started. Between tests the process points at process_root_, a copy of the path taken
 * at installation.
 */
#include "testing/machine_per_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/base/machine.h"
#include "testing/temp_machine.h"

namespace kvn::testing {
namespace {

std::atomic<int> started{0};

class machine_per_test final : public ::testing::EmptyTestEventListener {
 public:
  explicit machine_per_test(std::string process_root) : process_root_(std::move(process_root)) {}

  void OnTestStart(const ::testing::TestInfo&) override {
    ++started;
    machine_ = std::make_unique<temp_machine>();
    kvn::platform::machine::switch_to(machine_->host_path());
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    if (!machine_) return;
    // Switched back first, so that the process never points at a folder already removed.
    kvn::platform::machine::switch_to(process_root_);
    machine_.reset();  // restores KVN_MACHINE and removes the test's folder
  }

 private:
  std::string process_root_;
  std::unique_ptr<temp_machine> machine_;
};

}  // namespace

int tests_started_in_process() { return started.load(); }

// Must run before the tests start. Append() hands the listener to googletest, which deletes it.
void give_each_test_a_machine(const temp_machine& process_machine) {
  kvn::platform::machine::switch_to(process_machine.host_path());
  ::testing::UnitTest::GetInstance()->listeners().Append(new machine_per_test(process_machine.host_path()));
}

}  // namespace kvn::testing
