// Registration of the five RPC interfaces for one object UUID, the process's entries
// in the local endpoint mapper, and the shared binding handles made from string
// bindings.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/critical_section.h"
#include "framework/core/handle_wrappers.h"
#include "framework/event_routing/rpc/endpoint_descr.h"
#include "framework/tasklib/keep_registered.h"
#include "platform/rpc/rpc.h"

namespace kvn::event_routing::rpc::impl {

struct binding_handle_traits {
  static RPC_BINDING_HANDLE invalid() noexcept { return nullptr; }
  static void close(RPC_BINDING_HANDLE handle) noexcept { RpcBindingFree(&handle); }
};
using binding_handle = kvn::wrappers::basic_handle<RPC_BINDING_HANDLE, binding_handle_traits>;
using shared_binding_handle = std::shared_ptr<binding_handle>;

// Gives a fresh type UUID to the object (RpcObjectSetType); the cookie returns the
// object to the nil type. Throws kvn::exceptions::fatal with the runtime's status.
std::shared_ptr<kvn::tasklib::keep_registered> RegisterObject(const GUID& objectUuid, GUID& typeUuid);

// Registers one server interface for the type (nil: the nil type with the interface's
// default vector): automatic listening, 1234 calls at once, no size limit. The cookie
// clears `aliveFlag` and unregisters the interface, running down its context handles.
// Throws kvn::exceptions::fatal with the runtime's status.
std::shared_ptr<kvn::tasklib::keep_registered> RegisterIfc(RPC_IF_HANDLE serverInterface, const GUID& typeUuid,
                                                           const std::shared_ptr<bool>& aliveFlag);

// The five interfaces for the description's object UUID (Ifc1, Link, Ifc3, AdHoc, Ifc5),
// setting `aliveFlag`. A failure undoes every earlier step before it propagates.
void RegisterServerInterfaces(const full_endpoint_descr& descr, const std::shared_ptr<bool>& aliveFlag,
                              kvn::tasklib::registrations& into);

// A client binding for the description's string binding; null with the runtime's
// status as the last error.
RPC_BINDING_HANDLE CreateBindingHandle(const full_endpoint_descr& descr);

// The process's entries under the ad-hoc interface in the endpoint mapper. One lock
// is held across the runtime's registration calls; whatever is left is removed at
// exit.
class EndpointMapperRegistrations {
 public:
  static EndpointMapperRegistrations& Instance();

  EndpointMapperRegistrations() = default;
  ~EndpointMapperRegistrations();
  EndpointMapperRegistrations(const EndpointMapperRegistrations&) = delete;
  EndpointMapperRegistrations& operator=(const EndpointMapperRegistrations&) = delete;

  // One endpoint's share of its listing: entered when made, given back by the first
  // Release (or the destructor). Later calls do nothing, so an endpoint that is shut
  // down more than once never takes away the share of another endpoint of its name.
  class Listing {
   public:
    explicit Listing(const full_endpoint_descr& descr);
    ~Listing();
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    void Release();

   private:
    full_endpoint_descr descr_;
    std::atomic<bool> held_{false};
  };

  // Enters the endpoint; passes every distinct binding of the process with the same
  // object UUID (the runtime replaces the earlier elements of that interface and
  // object), so endpoints of one full name are listed once.
  void Register(const full_endpoint_descr& descr);
  // Removes one element of this endpoint's binding (nothing when there is none); the
  // binding leaves the endpoint mapper with its last element.
  void Unregister(const full_endpoint_descr& descr);
  // The shared binding of the description's string binding (made on first use; a
  // failed creation is tried again next time).
  shared_binding_handle GetSharedBinding(const full_endpoint_descr& descr);

 private:
  shared_binding_handle GetSharedBindingLocked(const full_endpoint_descr& descr);

  kvn::threading::critical_section lock_;
  std::map<RPC_IF_HANDLE, std::map<std::wstring, std::vector<shared_binding_handle>>> registered_;
  std::map<std::wstring, shared_binding_handle> bindings_;
};

}  // namespace kvn::event_routing::rpc::impl
