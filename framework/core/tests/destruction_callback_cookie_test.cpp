// Both registries that hand out destruction callback cookies, in one file: their
// cookies are one type, released the same way.
#include "framework/core/destruction_callback_cookie.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "framework/core/connectors.h"
#include "framework/core/module_lifetime.h"
#include "platform/loader/module.h"

namespace kvn::mi {
namespace {

// Looks the module up by the address of this function and leaves its reference count alone, so the
// result is not freed.
HMODULE this_module() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&this_module), &self);
  return self;
}

// Puts a cookie from each registry into one array and releases both through the same reset, then
// runs both registries to show that nothing was left to call.
TEST(DestructionCallbackCookie, OneTypeReleasesRegistrationsOfBothRegistries) {
  auto store = std::make_shared<storage::detail::on_exit_callback_store>();
  auto registry = std::make_shared<ModuleLifetimeLib>();
  int exit_runs = 0, destruction_runs = 0;
  destruction_callback_cookie cookies[] = {
      store->add([&] { ++exit_runs; }, this_module(), 3),
      registry->RegisterDestructionCallback([&] { ++destruction_runs; }, nullptr, 3),
  };
  // decltype does not evaluate its operand, so this adds no entry and the size check below still
  // sees 1.
  static_assert(std::is_same_v<decltype(store->add({}, nullptr, 0)), destruction_callback_cookie>);
  EXPECT_EQ(store->pending_ids().size(), 1u);
  for (auto& cookie : cookies) {
    EXPECT_NE(cookie.id, 0);
    EXPECT_FALSE(cookie.owner.expired());
    // reset removes the registration from its owner and empties both parts of the cookie, the id
    // and the reference to the owner.
    cookie.reset();
    EXPECT_EQ(cookie.id, 0);
    EXPECT_TRUE(cookie.owner.expired());
  }
  EXPECT_TRUE(store->pending_ids().empty());
  store->run_all();
  registry->RunDestructionCallbacks();
  EXPECT_EQ(exit_runs, 0);
  EXPECT_EQ(destruction_runs, 0);

  // A cookie whose owner is gone is only emptied.
  destruction_callback_cookie orphan = store->add([] {}, this_module(), 1);
  // The cookie does not keep the store alive: this releases it, and the reset that follows has no
  // registry to call.
  store.reset();
  orphan.reset();
  EXPECT_EQ(orphan.id, 0);
}

}  // namespace
}  // namespace kvn::mi
