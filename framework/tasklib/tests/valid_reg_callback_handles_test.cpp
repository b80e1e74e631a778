/*
 * Checks the bookkeeping of registered wait handles and the guard word that a wait-object task
 * offers to a breakpoint provider. The registry part runs in a child process that prints what
 * happened, since its misuse reports come once per process and would otherwise depend on earlier
 * tests. The parent compares those lines in order. The provider part installs a recording
 * provider, builds and destroys a task, and compares the addresses it was given.
 */
#include "framework/tasklib/detail/valid_reg_callback_handles.h"

#include <gtest/gtest.h>

#include <memory>

#include "framework/core/tests/dump_recorder.h"
#include "framework/tasklib/runnable.h"
#include "framework/tasklib/task_with_wait_object.h"
#include "framework/tasklib/tests/fake_task_processor.h"
#include "testing/child_process.h"

namespace kvn::tasklib::detail {
namespace {

// In a child: the reports are made once per process.
KVN_TEST_CHILD(wait_handle_registry_reports) {
  kvn::testing::dump_recorder recorder;
  auto registry_holder = std::make_unique<ValidRegCallbackHandles>();
  ValidRegCallbackHandles& registry = *registry_holder;
  // Made-up values that no system call returned; the test uses them purely as keys.
  HANDLE a = reinterpret_cast<HANDLE>(0x1000);
  HANDLE b = reinterpret_cast<HANDLE>(0x2000);
  registry.add(a);
  registry.add(a);  // already used: reported
  registry.add(b);
  registry.add(b);  // reported no more
  const bool first = registry.remove(a);
  const bool again = registry.remove(a);  // invalid: reported
  registry.remove(reinterpret_cast<HANDLE>(0x3000));  // reported no more
  kvn::testing::child_say(std::string(first ? "removed" : "kept") + " " + (again ? "removed" : "refused"));
  registry_holder.reset();  // b is still registered: reported
  // Read after the registry is destroyed, so that the report from its destructor is included.
  for (const auto& dump : recorder.dumps()) kvn::testing::child_say(dump.message);
  kvn::testing::child_say("end");
  std::fflush(stdout);
  return 0;
}

TEST(ValidRegCallbackHandles, UnregistersEachHandleOnceAndReportsMisuseOncePerProcess) {
  auto child = kvn::testing::child_process::start("wait_handle_registry_reports");
  // The order matters: the child prints its two remove() results first, then the dumps as they
  // were recorded. Three messages for five misuses show that repeats stay silent.
  for (const char* line :
       {"removed refused", "RegisterWaitForSingleObject handle is already used",
        "Invalid RegisterWaitForSingleObject handle", "A few RegisterWaitForSingleObject handles unregistered", "end"})
    EXPECT_EQ(child.read_line(), line);
  EXPECT_EQ(child.wait(), 0);
}

// A provider that records the addresses it is asked to watch.
class recording_provider final : public hw_breakpoints_provider_ifc {
 public:
  bool attach(void* address, std::size_t size) override {
    attached = address;
    attached_size = size;
    return true;
  }
  void detach(void* address) override { detached = address; }
  void* attached = nullptr;
  std::size_t attached_size = 0;
  void* detached = nullptr;
};

TEST(HwBreakpoints, WaitObjectTaskOffersItsGuardWordToAnInstalledProvider) {
  EXPECT_FALSE(hw_breakpoints_attach_thread(this));  // no provider
  auto provider = std::make_shared<recording_provider>();
  set_hw_breakpoints_provider(provider);
  auto processor = std::make_shared<kvn::tasklib::testing::fake_task_processor>();
  {
    // The inner scope ends the task's life before the detach check, while the provider is still
    // installed.
    auto made = std::make_shared<task_with_wait_object_with_wait_result<void, void (*)(bool)>>(
        "guarded", processor, this_module_base(), [](bool) {});
    EXPECT_NE(provider->attached, nullptr);
    EXPECT_EQ(provider->attached_size, 8u);
    EXPECT_EQ(*static_cast<std::int64_t*>(provider->attached), 123456789);
    made->cancel();  // never registered: runs inline
  }
  EXPECT_EQ(provider->detached, provider->attached);
  // The provider is process-wide state; clearing it keeps later tests from reporting to this one.
  set_hw_breakpoints_provider(nullptr);
}

}  // namespace
}  // namespace kvn::tasklib::detail
