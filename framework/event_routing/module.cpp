/*
 * Builds the module object that ties the default, channel, request and snowball routers together,
 * and offers free functions to reach it. The constructor creates the three fixed routers before it
 * registers the enumeration handlers; the destructor drops those registrations before it stops the
 * routers. Channel routers are made on demand and published in a list that is replaced, never
 * edited, under channels_lock_. The free functions acquire the module with a version check and
 * then forward to one of its routers.
 */
#include "framework/event_routing/module.h"

#include "framework/core/exceptions.h"
#include "framework/event_routing/enumerate_handlers.h"
#include "framework/event_routing/event_router.h"
#include "framework/log/log.h"
#include "framework/serialization/data_access.h"

namespace kvn::event_routing {

namespace impl {

namespace {

// Wraps Create() because a pointer to a function returning the implementation's shared_ptr does
// not convert to channel_factory, which returns the interface's.
std::shared_ptr<IEventRouting> MakeEventRouter() { return EventRoutingImpl::Create(); }

// Broadcasts "event_routing.request_handler.registered" with the path as a
// "string" value on `router` (asynchronous delivery, no cookie).
void AnnounceRequestHandler(const std::weak_ptr<IEventRouting>& router, const std::string& path) {
  // The request router's callback holds the default router weakly, so it does not prolong its
  // life; once that router is gone, the announcement is dropped.
  auto target = router.lock();
  if (!target) return;
  std::shared_ptr<kvn::serialization::IDataHolder> holder;
  std::string* value = kvn::serialization::MakeDataValue<std::string>(holder);
  if (value == nullptr) return;
  *value = path;
  target->BroadcastEvent("event_routing.request_handler.registered", holder, {}, nullptr);
}

}  // namespace

ThisModule::ThisModule() : default_router_(EventRoutingImpl::Create()), channel_factory_(&MakeEventRouter) {
  std::weak_ptr<IEventRouting> router = default_router_;
  request_router_ = std::make_shared<RequestRoutingImpl>(
      [router](const std::string& path) { AnnounceRequestHandler(router, path); });
  snowball_router_ = std::make_shared<SnowballRoutingImpl>();
  // Runs last because it receives *this: the three router getters already return their objects.
  // shared_from_this() is not usable yet during construction.
  enumerate_handlers::RegisterEnumerationHandlers(*this, registrations_);
}

ThisModule::~ThisModule() {
  registrations_.clear();
  try {
    // One try block covers the three stops, so a throw from one skips those after it. An exception
    // leaving the destructor would end the process.
    default_router_->StopBackgroundTask();
    request_router_->StopBackgroundTask();
    snowball_router_->StopBackgroundTask();
  } catch (const std::exception& failure) {
    constexpr auto where = kvn::log::make_location("event_rout", "57E34F7F", 99);
    const int level = dynamic_cast<const kvn::exceptions::fatal*>(&failure) != nullptr ? 8 : 7;
    kvn::log::LogExceptionText(kvn::log::GetLogger(), level, where, failure,
                               "kvn::event_routing::impl::ThisModule::~ThisModule");
  }
  registrations_.clear();
}

// Finds the channel by exact name or creates it. An empty name is an ordinary channel here; the
// free GetEventRouting maps it to the default router instead.
std::shared_ptr<IEventRouting> ThisModule::GetEventRouting(const std::string& channel) {
  std::shared_ptr<const channel_list> current;
  {
    std::lock_guard<std::mutex> hold(channels_lock_);
    current = channels_;
  }
  std::shared_ptr<IEventRouting> made;
  for (;;) {
    if (current) {
      for (const auto& [name, router] : *current)
        if (name == channel) return router;
    }
    // Made at most once per call and kept across retries; dropped if another thread publishes the
    // same name first.
    if (!made) made = channel_factory_();  // outside the lock
    auto extended = current ? std::make_shared<channel_list>(*current) : std::make_shared<channel_list>();
    extended->emplace_back(channel, made);
    std::lock_guard<std::mutex> hold(channels_lock_);
    // Publishes only if the list is still the one searched; current keeps that list alive, so its
    // address cannot be reused. Example: two threads start from null with "a" and "b"; one
    // publishes [a], the other fails here, rereads [a] and publishes [a, b].
    if (channels_ == current) {
      channels_ = std::move(extended);
      return made;
    }
    current = channels_;  // another channel was published meanwhile: look again
  }
}

std::shared_ptr<IInWndProcHandling> ThisModule::GetInWndProcHandling(HWND window) {
  return InWndProcHandlingManager::Global()->GetHandling(window, default_router_);
}

std::vector<std::uint8_t> ThisModule::RoutingParametersToBinary(const RoutingParameters& params) {
  // The qualification is needed: the bare name would find this method and recurse.
  return kvn::event_routing::RoutingParametersToBinary(params);
}

RoutingParameters ThisModule::RoutingParametersFromBinary(const std::uint8_t* data, std::size_t size) {
  return kvn::event_routing::RoutingParametersFromBinary(data, size);
}

std::string ThisModule::MakeUniqueName(const std::string& name) {
  // fetch_add returns the old value, so the first suffix is 1. All names share the counter, which
  // wraps to 0 after 4294967295.
  const std::uint32_t n = unique_names_.fetch_add(1) + 1;
  return name + "ADD3D808-347A-4DF5-B2E8-C234DA07DCEC-" + std::to_string(n);
}

std::uint32_t ThisModule::NewMonitoringMessageId() { return NextMonitoringMessageId(); }
std::uint32_t ThisModule::NewRequestMonitoringMessageId() { return NextRequestMonitoringMessageId(); }
std::uint32_t ThisModule::NewSnowballMonitoringMessageId() { return NextSnowballMonitoringMessageId(); }

}  // namespace impl

namespace detail {

namespace {
using ModuleWrapper = kvn::mi::ModuleWrapper<impl::ThisModule, IModule, &GetModuleLifetimeObject, 1, 201008>;
}  // namespace

std::shared_ptr<IModule> CreateModule() { return ModuleWrapper::instance(); }

std::shared_ptr<kvn::mi::IModuleLifetime> GetModuleLifetimeObject() { return kvn::mi::GetModuleLifetimeLib(); }

void CheckModuleVersions(IModule& module) {
  kvn::CheckInterfaceVersion<IModule>(module, IModule::interface_version);
  kvn::CheckInterfaceVersion<IEventRouting>(*module.GetEventRouting(), IEventRouting::interface_version);
  kvn::CheckInterfaceVersion<IRequestRouting>(*module.GetRequestRouting(), IRequestRouting::interface_version);
  kvn::CheckInterfaceVersion<ISnowballRouting>(*module.GetSnowballRouting(), ISnowballRouting::interface_version);
}

}  // namespace detail

std::shared_ptr<IModule> AcquireEventRoutingModule() {
  ModuleInterface handle;
  return handle.GetRequiredModule("Event Routing Module already unloaded.",
                                  [](const IModule& m) { detail::CheckModuleVersions(const_cast<IModule&>(m)); });
}

std::shared_ptr<IEventRouting> GetEventRouting(const std::string& channel) {
  auto module = AcquireEventRoutingModule();
  if (channel.empty()) return module->GetEventRouting();
  auto router = module->GetEventRouting(channel);
  // CheckModuleVersions covers only the default router, so a channel's router is checked here.
  kvn::CheckInterfaceVersion<IEventRouting>(*router, IEventRouting::interface_version);
  return router;
}

bool RouteRequest(const std::string& path, const DataHolderPtr& input, MutableDataHolderPtr& output,
                  MutableDataHolderPtr& error, const RoutingParameters& params) {
  // The temporary shared_ptr keeps the module alive until the call returns.
  return AcquireEventRoutingModule()->GetRequestRouting()->RouteRequest(path, input, output, error, params);
}

}  // namespace kvn::event_routing
