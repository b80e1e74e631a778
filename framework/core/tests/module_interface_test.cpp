#include <gtest/gtest.h>

#include <thread>

#include "framework/core/module_interface.h"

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
  handle h;
  EXPECT_TRUE(h.IsLoaded());
  ASSERT_NE(h.Get(), nullptr);
  EXPECT_EQ(h.Get()->Value(), 7);
  EXPECT_TRUE(kvn::mi::GetModuleLifetimeLib()->IsModuleRegistered(static_cast<kvn::mi::IExportable*>(h.Get())));
  EXPECT_FALSE(h.Unload());
  EXPECT_TRUE(h.Load());
}

TEST(module_interface, HandlesOnTwoThreadsShareTheModule) {
  ITestModule* other = nullptr;
  std::thread([&] { other = handle().Get(); }).join();
  kvn::LoadImmediately<handle> here;
  EXPECT_EQ(here.Get(), other);
}

}  // namespace
