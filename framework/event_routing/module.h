// The event-routing module: the one object per process that owns the default
// event router, the named event routers (channels), the request router and the
// snowball router, makes process-unique names and issues monitoring message ids.
// Interface version 16.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/core/module_exportable.h"
#include "framework/core/module_interface.h"
#include "framework/event_routing/event_routing.h"
#include "framework/event_routing/request_router.h"
#include "framework/event_routing/snowball_router.h"
#include "framework/event_routing/window_dispatch.h"
#include "framework/tasklib/atomic_shared_ptr.h"
#include "framework/tasklib/keep_registered.h"

namespace kvn::event_routing {

class IModule : public kvn::ModuleInterfaceBase {
 public:
  static constexpr int interface_version = 16;

  int GetInterfaceVersion() const noexcept override { return interface_version; }
  virtual std::shared_ptr<IEventRouting> GetEventRouting() = 0;
  virtual std::shared_ptr<IEventRouting> GetEventRouting(const std::string& channel) = 0;
  virtual std::shared_ptr<IRequestRouting> GetRequestRouting() = 0;
  virtual std::shared_ptr<ISnowballRouting> GetSnowballRouting() = 0;
  // The window's dispatcher (made with the default router on the first request).
  virtual std::shared_ptr<IInWndProcHandling> GetInWndProcHandling(HWND window) = 0;
  virtual std::vector<std::uint8_t> RoutingParametersToBinary(const RoutingParameters& params) = 0;
  virtual RoutingParameters RoutingParametersFromBinary(const std::uint8_t* data, std::size_t size) = 0;
  virtual std::string MakeUniqueName(const std::string& name) = 0;
  virtual std::uint32_t NewMonitoringMessageId() = 0;
  virtual std::uint32_t NewRequestMonitoringMessageId() = 0;
  virtual std::uint32_t NewSnowballMonitoringMessageId() = 0;
};

namespace detail {
struct LibraryDescriptor {
  static constexpr const char* library_name() noexcept { return "event_routing.dll"; }
  static void load_library() {}
};
std::shared_ptr<IModule> CreateModule();
std::shared_ptr<kvn::mi::IModuleLifetime> GetModuleLifetimeObject();
// The module and its three routers against the versions this code was built for.
void CheckModuleVersions(IModule& module);
}  // namespace detail

using ModuleInterface =
    kvn::mi::ModuleInterface<IModule, &detail::CreateModule, &detail::GetModuleLifetimeObject, detail::LibraryDescriptor>;

std::shared_ptr<IModule> AcquireEventRoutingModule();

// The default router for "", else the channel's router (version-checked).
std::shared_ptr<IEventRouting> GetEventRouting(const std::string& channel);
// Routes through the module's request router.
bool RouteRequest(const std::string& path, const DataHolderPtr& input, MutableDataHolderPtr& output,
                  MutableDataHolderPtr& error, const RoutingParameters& params);

namespace impl {

class ThisModule final : public IModule, public std::enable_shared_from_this<ThisModule> {
 public:
  ThisModule();
  ~ThisModule() override;

  std::shared_ptr<IEventRouting> GetEventRouting() override { return default_router_; }
  std::shared_ptr<IEventRouting> GetEventRouting(const std::string& channel) override;
  std::shared_ptr<IRequestRouting> GetRequestRouting() override { return request_router_; }
  std::shared_ptr<ISnowballRouting> GetSnowballRouting() override { return snowball_router_; }
  std::shared_ptr<IInWndProcHandling> GetInWndProcHandling(HWND window) override;
  std::vector<std::uint8_t> RoutingParametersToBinary(const RoutingParameters& params) override;
  RoutingParameters RoutingParametersFromBinary(const std::uint8_t* data, std::size_t size) override;
  std::string MakeUniqueName(const std::string& name) override;
  std::uint32_t NewMonitoringMessageId() override;
  std::uint32_t NewRequestMonitoringMessageId() override;
  std::uint32_t NewSnowballMonitoringMessageId() override;

  // Channel routers are made by this factory (tests replace it).
  using channel_factory = std::shared_ptr<IEventRouting> (*)();
  void SetChannelFactory(channel_factory factory) { channel_factory_ = factory; }

 using channel_list = std::vector<std::pair<std::string, std::shared_ptr<IEventRouting>>>;
  // The channels in creation order (null before the first one).
  std::shared_ptr<const channel_list> Channels() {
    std::lock_guard<std::mutex> hold(channels_lock_);
    return channels_;
  }

 private:

  std::shared_ptr<IEventRouting> default_router_;
  std::mutex channels_lock_;
  std::shared_ptr<const channel_list> channels_;
  std::shared_ptr<IRequestRouting> request_router_;
  std::shared_ptr<ISnowballRouting> snowball_router_;
  std::atomic<std::uint32_t> unique_names_{0};
  channel_factory channel_factory_;
  kvn::tasklib::registrations registrations_;
};

}  // namespace impl
}  // namespace kvn::event_routing
