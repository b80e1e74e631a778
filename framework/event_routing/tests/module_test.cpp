/*
 * Checks how the module hands out names, event channels and request routing. Some tests build
 * their own ThisModule and so start from fresh state; others acquire the module that the free
 * functions GetEventRouting and RouteRequest also use, and have to leave it usable. Request
 * routing and event routing meet in one place: registering a request handler broadcasts an event
 * on the default channel with the handler's path as data. The last two tests follow that event to
 * a handler and to a monitor.
 */
#include "framework/event_routing/module.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "framework/event_routing/event_router.h"
#include "framework/serialization/data_access.h"

namespace kvn::event_routing {
namespace {

TEST(EventRoutingModule, UniqueNamesShareOneCounter) {
  auto module = std::make_shared<impl::ThisModule>();
  EXPECT_EQ(module->MakeUniqueName("a"), "aADD3D808-347A-4DF5-B2E8-C234DA07DCEC-1");
  EXPECT_EQ(module->MakeUniqueName("a"), "aADD3D808-347A-4DF5-B2E8-C234DA07DCEC-2");
  // The number goes on across prefixes, so "b" gets 3 and not 1. The exact numbers hold because
  // the module was created just above.
  EXPECT_EQ(module->MakeUniqueName("b"), "bADD3D808-347A-4DF5-B2E8-C234DA07DCEC-3");
}

TEST(EventRoutingModule, ChannelsAreCreatedOnceByExactName) {
  auto module = std::make_shared<impl::ThisModule>();
  // Asks for the same name from a second thread, so both calls may find the channel missing; they
  // must still end up with one shared object.
  auto first = std::async(std::launch::async, [&] { return module->GetEventRouting("x"); });
  auto second = module->GetEventRouting("x");
  EXPECT_EQ(first.get(), second);
  EXPECT_EQ(module->GetEventRouting("x"), second);
  // Names are compared with their case, and the unnamed default channel is separate from the named
  // ones.
  EXPECT_NE(module->GetEventRouting("X"), second);
  EXPECT_NE(module->GetEventRouting("x"), module->GetEventRouting());
}

// A router that does nothing but report interface version 14. The rest only fills in the pure
// virtual functions, so that a channel factory can return it.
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
  // The factory is set through the concrete class, so the module pointer is cast down first.
  auto* concrete = dynamic_cast<impl::ThisModule*>(module.get());
  ASSERT_NE(concrete, nullptr);
  EXPECT_EQ(GetEventRouting(""), module->GetEventRouting());
  // The factory is used when a channel is first created, so the request below needs a name that
  // has no channel yet.
  concrete->SetChannelFactory([]() -> std::shared_ptr<IEventRouting> { return std::make_shared<old_router>(); });
  EXPECT_THROW(GetEventRouting("old version"), kvn::WrongIfcVersion);
  // Puts real routers back, because the module may outlive this test and later channels would
  // otherwise be refused as well.
  concrete->SetChannelFactory([]() -> std::shared_ptr<IEventRouting> { return impl::EventRoutingImpl::Create(); });
}

TEST(EventRoutingModule, RoutesRequestsAndAnnouncesHandlers) {
  auto module = AcquireEventRoutingModule();
  std::promise<std::string> announced;
  // Must be registered before the request handler, whose announcement is sent during its
  // registration.
  auto listener = module->GetEventRouting()->RegisterHandler(
      nullptr, "event_routing.request_handler.registered", nullptr,
      [&announced](const std::string&, const DataHolderPtr& data, const RoutingParameters&) {
        const auto* path = kvn::serialization::DataValuePtr<std::string>(data);
        // A promise takes one value. A further announcement makes set_value throw
        // std::future_error, which is dropped here so that the first path stands.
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
  // The announcement is handled on another thread, so it may arrive after RegisterRequestHandler
  // has returned.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), "module.q");
  MutableDataHolderPtr output, error;
  EXPECT_TRUE(RouteRequest("module.q", nullptr, output, error, {}));
  // Waits for a running call of the listener, so none uses the promise afterwards.
  listener.reset();
}

// A monitor of the default router sees the announcement of a registration on the
// registering thread; it registers a further request handler from another
// thread and waits for it. The routing lock must be free by then.
TEST(EventRoutingModule, MonitorMayRegisterFromTheRegistrationEvent) {
  auto module = std::make_shared<impl::ThisModule>();
  auto requests = module->GetRequestRouting();
  const RequestHandlerFunction no_answer = [](const std::string&, const DataHolderPtr&, MutableDataHolderPtr&,
                                              MutableDataHolderPtr&, const RoutingParameters&) { return false; };
  std::future<std::shared_ptr<kvn::tasklib::keep_registered>> nested;
  bool nested_in_time = false;
  auto watcher = module->GetEventRouting()->RegisterMonitorHandler(
      [&](const std::string& path, const DataHolderPtr& data, const RoutingParameters&,
          const monitor::event_handling_info_2&) {
        const auto* text = kvn::serialization::DataValuePtr<std::string>(data);
        // Reacts to "outer" alone. The nested registration announces "outer.inner" to this same
        // monitor, which would otherwise register again and again.
        if (path != "event_routing.request_handler.registered" || text == nullptr || *text != "outer") return;
        // A separate thread is needed: a lock held by the registering thread would stop it, while
        // a call on the same thread might pass a recursive lock.
        nested = std::async(std::launch::async,
                            [&] { return requests->RegisterRequestHandler("outer.inner", 0, no_answer, "inner"); });
        // The time limit breaks the circle in which the monitor waits for a registration that
        // waits for the monitor's thread; the flag then stays false.
        nested_in_time = nested.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
      });
  auto outer = requests->RegisterRequestHandler("outer", 0, no_answer, "outer");
  ASSERT_TRUE(nested.valid()) << "the monitor saw no announcement";
  EXPECT_TRUE(nested_in_time);
  auto inner = nested.get();  // also when late: the lock is free now
  EXPECT_EQ(requests->EnumerateHandlers(),
            (std::vector<std::pair<std::string, std::string>>{{"outer", "outer"}, {"outer.inner", "inner"}}));
  // The monitor captures locals by reference, so it is removed before they go out of scope.
  watcher.reset();
}

}  // namespace
}  // namespace kvn::event_routing
