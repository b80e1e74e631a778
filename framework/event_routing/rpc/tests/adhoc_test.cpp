// Ad-hoc sends within one process: what is sent and what is not.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "framework/core/exceptions.h"
#include "framework/event_routing/rpc/adhoc.h"
#include "framework/event_routing/rpc/module_impl.h"
#include "framework/event_routing/rpc/test_hooks.h"
#include "framework/event_routing/rpc/tests/rpc_test_support.h"
#include "framework/serialization/data.h"
#include "framework/serialization/data_access.h"

namespace kvn::event_routing::rpc {
namespace {

using testing::Binding;
using testing::CreateTestEndpoint;
using testing::LocalOnlyHolder;
using testing::UniqueName;
using namespace std::chrono_literals;

TEST(AdHoc, BytePointersAreNeverNull) {
  // Empty data still needs a non-null pointer, while a null pointer with a length of 3 is an error
  // rather than empty data.
  EXPECT_NE(ToBytePtr(nullptr, 0), nullptr);
  const std::uint8_t byte = 7;
  EXPECT_EQ(ToBytePtr(&byte, 1), &byte);
  try {
    ToBytePtr(nullptr, 3);
    FAIL() << "no exception";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_STREQ(e.what(), "kvn::event_routing::rpc::ToBytePtr: Invalid serialized data");
  }
}

// Shared between the test and the threads that run the ad-hoc server routine, hence the lock
// around each access to `g_paths`.
std::mutex g_lock;
std::condition_variable g_arrived;
std::vector<std::string> g_paths;

void Record(const adhoc_arrival& arrival) {
  // The observer sees each ad-hoc event reaching this process, so paths without this test's prefix
  // are ignored.
  if (arrival.path.rfind("test.local.", 0) != 0) return;
  std::lock_guard hold(g_lock);
  g_paths.push_back(arrival.path);
  g_arrived.notify_all();
}

TEST(AdHoc, DataWithoutBinaryFormIsNotSent) {
  auto endpoint = CreateTestEndpoint({UniqueName(L"local"), Plain, GUID{}});
  Binding binding(MakeFullEndpointDescr(endpoint->GetEndpointDescr(), 0).stringBinding);
  {
    std::lock_guard hold(g_lock);
    g_paths.clear();
  }
  SetAdHocObserverForTests(&Record);
  auto calls = impl::GetModuleObject()->AdHocCalls();
  // The holder that cannot be serialized goes first, so the second event shows that sending still
  // works after a skipped one.
  BroadcastAdHocEventTo("test.local.skipped", std::make_shared<LocalOnlyHolder>(), {}, calls, binding.handle);
  BroadcastAdHocEventTo("test.local.sent", kvn::serialization::CreateWStringData(L"x"), {}, calls, binding.handle);
  {
    std::unique_lock hold(g_lock);
    // Any recorded path ends this wait, even the wrong one; the comparison at the end tells which
    // paths arrived.
    EXPECT_TRUE(g_arrived.wait_for(hold, 60s, [] { return !g_paths.empty(); }));
  }
  // Waits up to 20 s for both sends to finish, so that a wrongly sent first event would be in
  // `g_paths` before the comparison.
  EXPECT_TRUE(calls->get_low_level()->wait(20000000, false));
  SetAdHocObserverForTests(nullptr);
  std::lock_guard hold(g_lock);
  EXPECT_EQ(g_paths, (std::vector<std::string>{"test.local.sent"}));
}

}  // namespace
}  // namespace kvn::event_routing::rpc
