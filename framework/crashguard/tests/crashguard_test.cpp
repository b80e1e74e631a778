#include <gtest/gtest.h>

#include "framework/crashguard/crashguard_module.h"

TEST(CrashGuardModule, Placeholder) { EXPECT_NE(kvn::crashguard::GlobalModuleHolder::Module(), nullptr); }
