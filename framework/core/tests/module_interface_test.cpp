#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "framework/core/module_interface.h"
#include "testing/child_process.h"

namespace {

struct ITestModule : kvn::ModuleInterfaceBase {
  virtual int Value() = 0;
};
struct test_module : ITestModule {
  int GetInterfaceVersion() const noexcept override { return 1; }
  int Value() override { return 7; }
};

using wrapper = kvn::mi::ModuleWrapper<test_module, ITestModule, &kvn::mi::GetModuleLifetimeLib, 0, 201003>;
std::shared_ptr<ITestModule> acquire_test_module() { return wrapper::instance(); }
using handle = kvn::mi::ModuleInterface<ITestModule, &acquire_test_module, &kvn::mi::GetModuleLifetimeLib,
                                        kvn::mi::EmptyLibraryDescriptor>;

TEST(module_interface, FirstUseAcquiresAndRegistersTheModule) {
  KVN_TEST_IN_OWN_PROCESS();  // the state it checks is made once per process
  handle h;
  EXPECT_TRUE(h.IsLoaded());
  ASSERT_NE(h.Get(), nullptr);
  EXPECT_EQ(h.Get()->Value(), 7);
  EXPECT_TRUE(kvn::mi::GetModuleLifetimeLib()->IsModuleRegistered(static_cast<kvn::mi::IExportable*>(h.Get())));
  EXPECT_FALSE(h.Unload());
  EXPECT_TRUE(h.Load());
}

TEST(module_interface, HandlesOnTwoThreadsShareTheModule) {
  KVN_TEST_IN_OWN_PROCESS();  // the state it checks is made once per process
  // Both threads make their first acquisition at the same moment and hold their
  // handles together; they get one module, registered once.
  std::barrier start(2);
  std::barrier both_hold(2);
  ITestModule* got[2] = {};
  auto acquire = [&](int i) {
    start.arrive_and_wait();
    handle h;
    got[i] = h.Get();
    both_hold.arrive_and_wait();
    EXPECT_TRUE(h.IsLoaded());
  };
  std::thread other(acquire, 1);
  acquire(0);
  other.join();
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_TRUE(kvn::mi::GetModuleLifetimeLib()->IsModuleRegistered(static_cast<kvn::mi::IExportable*>(got[0])));
  kvn::LoadImmediately<handle> here;
  EXPECT_EQ(here.Get(), got[0]);
}

}  // namespace

namespace {

// A module whose object the test owns, so that it can be made to go away.
struct IVersionedModule : kvn::ModuleInterfaceBase {};
struct versioned_module : IVersionedModule {
  explicit versioned_module(int version) : version(version) {}
  int GetInterfaceVersion() const noexcept override { return version; }
  int version;
};
std::shared_ptr<IVersionedModule> current_module;
std::shared_ptr<IVersionedModule> acquire_versioned_module() { return current_module; }
using versioned_handle = kvn::mi::ModuleInterface<IVersionedModule, &acquire_versioned_module,
                                                  &kvn::mi::GetModuleLifetimeLib, kvn::mi::EmptyLibraryDescriptor>;
void expect_version_2(const IVersionedModule& module) { kvn::CheckInterfaceVersion<IVersionedModule>(module, 2); }

TEST(module_interface, CheckedGetterRunsTheVersionCheckUntilItPasses) {
  KVN_TEST_IN_OWN_PROCESS();  // the state it checks is made once per process
  current_module = std::make_shared<versioned_module>(3);
  versioned_handle h;
  EXPECT_THROW(h.GetRequiredModule("Sample Module already unloaded.", expect_version_2), kvn::WrongIfcVersion);
  EXPECT_THROW(h.GetCheckedModule(expect_version_2), kvn::WrongIfcVersion);

  static_cast<versioned_module&>(*current_module).version = 2;
  EXPECT_EQ(h.GetRequiredModule("Sample Module already unloaded.", expect_version_2), current_module);
  // Checked once per process: a later change is not looked at again.
  static_cast<versioned_module&>(*current_module).version = 5;
  EXPECT_EQ(h.GetCheckedModule(expect_version_2), current_module);

  current_module.reset();
  EXPECT_EQ(h.GetCheckedModule(expect_version_2), nullptr);
  try {
    h.GetRequiredModule("Sample Module already unloaded.", expect_version_2);
    FAIL();
  } catch (const kvn::exceptions::error& e) {
    EXPECT_STREQ(e.what(), "Sample Module already unloaded.");
  }
}

}  // namespace
