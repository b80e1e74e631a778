/*
 * Checks how a snowball passes through the handlers that match its path. The handlers share one
 * output holder, and each appends its name to the holder's trail, so the final text shows who ran
 * and in what order. The fixture also records the routing parameters the handlers receive. One
 * test adds a monitor to see what is reported when a handler throws.
 */
#include "framework/event_routing/snowball_router.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "framework/serialization/data.h"

namespace kvn::event_routing::impl {
namespace {

using cookie_t = std::shared_ptr<kvn::tasklib::keep_registered>;

// Has no data behind it, so these tests show that routing passes holders along without needing
// their content. The casts to this type below hold because the tests put no other kind of holder
// into the output.
struct test_holder final : kvn::serialization::IDataHolder {
  kvn::serialization::IData* GetData() const override { return nullptr; }
  std::string trail;
};

class SnowballRouterTest : public ::testing::Test {
 protected:
  // Appends its name to the output holder's trail (creating the holder first).
  SnowballHandlerFunction appender(const std::string& name) {
    return [this, name](const std::string&, const DataHolderPtr&, MutableDataHolderPtr& output,
                        MutableDataHolderPtr&, const RoutingParameters& params) {
      seen.push_back(params);
      // The first handler to run creates the holder and later ones find it there, which is what
      // makes the trail accumulate.
      if (!output) output = std::make_shared<test_holder>();
      static_cast<test_holder&>(*output).trail += name + ";";
    };
  }
  std::string route(const std::string& path, MutableDataHolderPtr output = nullptr) {
    MutableDataHolderPtr error;
    // The output goes to the router by reference, so a holder created by a handler is visible here
    // afterwards.
    router->RouteSnowball(path, nullptr, output, error, {});
    return output ? static_cast<test_holder&>(*output).trail : "(none)";
  }

  std::shared_ptr<SnowballRoutingImpl> router = std::make_shared<SnowballRoutingImpl>();
  std::vector<RoutingParameters> seen;
  // Declared last and so destroyed first: the handlers, which write to `seen` through `this`, are
  // released while it still exists.
  std::vector<cookie_t> cookies;
};

TEST_F(SnowballRouterTest, EveryMatchingHandlerRunsDeepestFirst) {
  for (const char* path : {"*", "a.b.*", "a.b.c", "a.b.c", "x"})
    cookies.push_back(router->RegisterSnowballHandler(path, appender(path), path));
  EXPECT_EQ(route("a.b.c"), "a.b.c;a.b.c;a.b.*;*;");
  // The two exact handlers of a.b.c do not match a longer path; only the wildcards above it do.
  EXPECT_EQ(route("a.b.c.d"), "a.b.*;*;");
  EXPECT_EQ(router->EnumerateHandlers().size(), 5u);
}

TEST_F(SnowballRouterTest, NoHandlerLeavesTheHoldersAlone) {
  auto given = std::make_shared<test_holder>();
  given->trail = "kept";
  EXPECT_EQ(route("nothing", given), "kept");
  EXPECT_EQ(route("nothing"), "(none)");
}

TEST_F(SnowballRouterTest, ThrowingHandlerEndsTheSnowball) {
  std::vector<bool> monitored;
  std::vector<std::size_t> handled;
  // The monitor must see one call, with the exception set, the one finished handler in handledBy
  // and the throwing one as the active handler. Inside the lambda, monitor:: still means the
  // namespace, because lookup before :: ignores variables.
  auto monitor = router->RegisterMonitorHandler(
      [&](const std::string&, const DataHolderPtr&, const DataHolderPtr&, const DataHolderPtr&,
          const RoutingParameters&, const monitor::snowball_handling_info_3& record, std::exception_ptr e) {
        monitored.push_back(e != nullptr);
        handled.push_back(record.handledBy.size());
        EXPECT_TRUE(record.activeHandler && record.activeHandler->description == "second");
      });
  int third = 0;
  // Handlers on the same path run in the order they were registered, which this test relies on:
  // the first finishes, the second throws, the third must not run.
  cookies.push_back(router->RegisterSnowballHandler("s", appender("first"), "first"));
  cookies.push_back(router->RegisterSnowballHandler(
      "s",
      [](const std::string&, const DataHolderPtr&, MutableDataHolderPtr&, MutableDataHolderPtr&,
         const RoutingParameters&) { throw std::runtime_error("second"); },
      "second"));
  cookies.push_back(router->RegisterSnowballHandler(
      "s",
      [&third](const std::string&, const DataHolderPtr&, MutableDataHolderPtr&, MutableDataHolderPtr&,
               const RoutingParameters&) { ++third; },
      "third"));
  EXPECT_THROW(route("s"), std::runtime_error);
  EXPECT_EQ(third, 0);
  EXPECT_EQ(monitored, std::vector<bool>{true});
  EXPECT_EQ(handled, std::vector<std::size_t>{1});
  ASSERT_EQ(seen.size(), 1u);
  // route() passes no parameters, so both entries were added on the way to the handler.
  EXPECT_TRUE(seen[0].contains("monitoring_message_id"));
  EXPECT_TRUE(seen[0].contains("monitoring_message_pid"));
}

}  // namespace
}  // namespace kvn::event_routing::impl
