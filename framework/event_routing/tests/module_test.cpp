#include "framework/event_routing/module.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "framework/event_routing/enumerate_handlers.h"
#include "framework/event_routing/event_router.h"
#include "framework/serialization/data_access.h"

namespace kvn::event_routing {
namespace {

TEST(EventRoutingModule, UniqueNamesShareOneCounter) {
  auto module = std::make_shared<impl::ThisModule>();
  EXPECT_EQ(module->MakeUniqueName("a"), "aADD3D808-347A-4DF5-B2E8-C234DA07DCEC-1");
  EXPECT_EQ(module->MakeUniqueName("a"), "aADD3D808-347A-4DF5-B2E8-C234DA07DCEC-2");
  EXPECT_EQ(module->MakeUniqueName("b"), "bADD3D808-347A-4DF5-B2E8-C234DA07DCEC-3");
}

TEST(EventRoutingModule, ChannelsAreCreatedOnceByExactName) {
  auto module = std::make_shared<impl::ThisModule>();
  auto first = std::async(std::launch::async, [&] { return module->GetEventRouting("x"); });
  auto second = module->GetEventRouting("x");
  EXPECT_EQ(first.get(), second);
  EXPECT_EQ(module->GetEventRouting("x"), second);
  EXPECT_NE(module->GetEventRouting("X"), second);
  EXPECT_NE(module->GetEventRouting("x"), module->GetEventRouting());
}

TEST(EventRoutingModule, EnumerationListsEveryRouterAndChannel) {
  using namespace enumerate_handlers;
  auto module = std::make_shared<impl::ThisModule>();
  auto cookie = module->GetRequestRouting()->RegisterRequestHandler(
      "r", 0,
      [](const std::string&, const DataHolderPtr&, MutableDataHolderPtr&, MutableDataHolderPtr&,
         const RoutingParameters&) { return false; },
      "rd");
  module->GetEventRouting("x");
  module->GetEventRouting("y");
  const auto rows = CollectHandlerLists2(*module);
  ASSERT_EQ(rows.size(), 5u);
  const handler_type types[] = {handler_type::event, handler_type::event, handler_type::event, handler_type::request,
                                handler_type::snowball};
  const char* channels[] = {"", "x", "y", "", ""};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(rows[i].type, types[i]) << i;
    EXPECT_EQ(rows[i].channelId, channels[i]) << i;
  }
  EXPECT_EQ(rows[3].handlers, (std::vector<std::pair<std::string, std::string>>{{"r", "rd"}}));
  EXPECT_EQ(CollectHandlerLists(*module).size(), 3u);
}

struct old_router final : impl::EventRouting {
  int GetInterfaceVersion() const noexcept override { return 14; }
  std::shared_ptr<kvn::tasklib::task_queue_ifc> CreateTaskQueue() override { return nullptr; }
  void BroadcastEvent(const std::string&, const DataHolderPtr&, const RoutingParameters&,
                      const std::shared_ptr<kvn::tasklib::keep_registered>&) override {}
  void BroadcastCumulativeEvent(kvn::threading::universal_timeout, const std::string&, const DataHolderPtr&,
                                const RoutingParameters&,
                                const std::shared_ptr<kvn::tasklib::keep_registered>&) override {}
  std::shared_ptr<kvn::tasklib::keep_registered> RegisterHandler(const std::shared_ptr<kvn::tasklib::task_queue_ifc>&,
                                                                 const std::string&, EventPreCheckFunction,
                                                                 EventHandlerFunction, const std::string&) override {
    return nullptr;
  }
  std::vector<std::pair<std::string, std::string>> EnumerateHandlers() override { return {}; }
  std::shared_ptr<kvn::tasklib::keep_registered> RegisterMonitorHandler(EventMonitorFunction) override {
    return nullptr;
  }
  bool StopBackgroundTask() override { return true; }
};

TEST(EventRoutingModule, RouterOfAnotherVersionIsRefused) {
  auto module = AcquireEventRoutingModule();
  auto* concrete = dynamic_cast<impl::ThisModule*>(module.get());
  ASSERT_NE(concrete, nullptr);
  EXPECT_EQ(GetEventRouting(""), module->GetEventRouting());
  concrete->SetChannelFactory([]() -> std::shared_ptr<IEventRouting> { return std::make_shared<old_router>(); });
  EXPECT_THROW(GetEventRouting("old version"), kvn::WrongIfcVersion);
  concrete->SetChannelFactory([]() -> std::shared_ptr<IEventRouting> { return impl::EventRoutingImpl::Create(); });
}

TEST(EventRoutingModule, RoutesRequestsAndAnnouncesHandlers) {
  auto module = AcquireEventRoutingModule();
  std::promise<std::string> announced;
  auto listener = module->GetEventRouting()->RegisterHandler(
      nullptr, "event_routing.request_handler.registered", nullptr,
      [&announced](const std::string&, const DataHolderPtr& data, const RoutingParameters&) {
        const auto* path = kvn::serialization::DataValuePtr<std::string>(data);
        try {
          announced.set_value(path != nullptr ? *path : "(no text)");
        } catch (const std::future_error&) {
        }
      },
      "test");
  auto cookie = module->GetRequestRouting()->RegisterRequestHandler(
      "module.q", 0,
      [](const std::string&, const DataHolderPtr&, MutableDataHolderPtr&, MutableDataHolderPtr&,
         const RoutingParameters&) { return true; },
      "q");
  auto future = announced.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), "module.q");
  MutableDataHolderPtr output, error;
  EXPECT_TRUE(RouteRequest("module.q", nullptr, output, error, {}));
  listener.reset();
}

}  // namespace
}  // namespace kvn::event_routing
