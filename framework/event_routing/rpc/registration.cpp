/*
 * Makes and undoes a server endpoint's RPC registrations and keeps the process's share of the
 * local endpoint mapper. RegisterServerInterfaces first gives the object a type, then registers
 * the interfaces under that type, and hands the caller one container whose cookies reverse it all.
 * A Listing enters an endpoint in the EndpointMapperRegistrations singleton, which keeps one list
 * entry per live endpoint and takes a binding out of the mapper with its last entry. Both
 * singleton maps are guarded by one lock, held across the mapper calls so that the lists and the
 * mapper change together.
 */
#include "framework/event_routing/rpc/registration.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>

#include "framework/core/fatal.h"
#include "framework/core/singleton.h"
#include "framework/event_routing/rpc/rpc_interfaces.h"
#include "framework/event_routing/rpc/test_hooks.h"
#include "platform/base/errors.h"

namespace kvn::event_routing::rpc {
namespace {

const registration_runtime real_runtime = {&RpcServerRegisterIf2, &RpcServerUnregisterIfEx, &RpcObjectSetType};
std::atomic<const registration_runtime*> runtime_in_use{&real_runtime};

// Read anew at each call, also when a cookie runs: the undo call goes to the table in use at
// release, which may differ from the one that registered.
const registration_runtime& runtime() { return *runtime_in_use.load(); }

// RPC_BINDING_VECTOR ends in an array declared with one element, so the memory is sized by hand:
// with 3 handles in a 64-bit process, 8 bytes up to BindingH plus 3 * 8 gives 32. The minimum of
// one slot keeps the buffer as large as the declared struct when there are no handles. The handles
// are borrowed and must stay open while the vector is used.
struct binding_vector {
  explicit binding_vector(const std::vector<RPC_BINDING_HANDLE>& handles)
      : storage(offsetof(RPC_BINDING_VECTOR, BindingH) + std::max<std::size_t>(handles.size(), 1) *
                                                               sizeof(RPC_BINDING_HANDLE)) {
    auto* v = get();
    v->Count = static_cast<ULONG>(handles.size());
    for (std::size_t i = 0; i < handles.size(); ++i) v->BindingH[i] = handles[i];
  }
  RPC_BINDING_VECTOR* get() { return reinterpret_cast<RPC_BINDING_VECTOR*>(storage.data()); }
  std::vector<std::byte> storage;
};

// The UUID vector of one object UUID, or none for the nil UUID.
struct uuid_vector {
  // The parameter hides the member, so `this->` is needed: without it the vector would point at
  // the constructor's argument. As the pointer leads into this very object, a copy would still
  // refer to the original.
  explicit uuid_vector(const GUID& uuid) : uuid(uuid) {
    vector.Count = 1;
    vector.Uuid[0] = &this->uuid;
  }
  UUID_VECTOR* get() { return IsNilUuid(uuid) ? nullptr : &vector; }
  GUID uuid;
  UUID_VECTOR vector{};
};

}  // namespace

// Only the pointer is kept, so the table must outlive its use; null puts the real runtime back.
void SetRegistrationRuntimeForTests(const registration_runtime* calls) noexcept {
  runtime_in_use.store(calls != nullptr ? calls : &real_runtime);
}

namespace impl {

std::shared_ptr<kvn::tasklib::keep_registered> RegisterObject(const GUID& objectUuid, GUID& typeUuid) {
  GUID type{};
  CoCreateGuid(&type);
  GUID object = objectUuid;
  const RPC_STATUS status = runtime().ObjectSetType(&object, &type);
  if (status != RPC_S_OK)
    throw kvn::exceptions::fatal(status, "kvn::event_routing::rpc::impl::RegisterObject: RpcObjectSetType failed.");
  // Written only after success, so a failure leaves the caller's value as it was.
  typeUuid = type;
  // The cookie owns a copy of the object UUID, since it may run long after the caller's GUID is
  // gone; `mutable` is needed because the call takes a non-const pointer.
  return kvn::tasklib::make_reg_cookie([object]() mutable { runtime().ObjectSetType(&object, nullptr); });
}

std::shared_ptr<kvn::tasklib::keep_registered> RegisterIfc(RPC_IF_HANDLE serverInterface, const GUID& typeUuid,
                                                           const std::shared_ptr<bool>& aliveFlag) {
  GUID type = typeUuid;
  const bool nil = IsNilUuid(type);
  const RPC_STATUS status =
      runtime().RegisterIf2(serverInterface, nil ? nullptr : &type, nil ? nullptr : DefaultManagerEpv(serverInterface),
                            RPC_IF_AUTOLISTEN, RPC_C_LISTEN_MAX_CALLS_DEFAULT, 0xFFFFFFFF, nullptr);
  if (status != RPC_S_OK)
    throw kvn::exceptions::fatal(status, "kvn::event_routing::rpc::impl::RegisterIfc: Cannot register RPC ifc");
  // The flag goes down before the interface is unregistered, so context handles run down by that
  // call already find it false. The cookies of one endpoint share the flag: the first to run
  // clears it for all of them.
  return kvn::tasklib::make_reg_cookie([serverInterface, type, nil, aliveFlag]() mutable {
    if (aliveFlag) *aliveFlag = false;
    runtime().UnregisterIfEx(serverInterface, nil ? nullptr : &type, 1);
  });
}

void RegisterServerInterfaces(const full_endpoint_descr& descr, const std::shared_ptr<bool>& aliveFlag,
                              kvn::tasklib::registrations& into) {
  // Built in a container of its own: a failure releases what was made so far (the
  // interfaces registered are unregistered, the object type is reset).
  auto made = std::make_shared<kvn::tasklib::keep_registered_container>();
  // Stays nil for a nil object UUID, and the interfaces are then registered for the nil type.
  // Otherwise RegisterObject has to come first, as it produces the type that the interfaces are
  // registered under.
  GUID type{};
  if (!IsNilUuid(descr.objectUuid)) made->add(RegisterObject(descr.objectUuid, type));
  for (RPC_IF_HANDLE ifc : {EventRoutingIfc1_ServerIfHandle(), EndpointLinkIfc_ServerIfHandle(),
                            EventRoutingIfc3_ServerIfHandle(), AdHocEventIfc_ServerIfHandle(),
                            EventRoutingIfc5_ServerIfHandle()})
    made->add(RegisterIfc(ifc, type, aliveFlag));
  // Raised only once every interface is registered; if one fails, the cookies made before it clear
  // the flag as they are released.
  if (aliveFlag) *aliveFlag = true;
  into.add(made);
}

RPC_BINDING_HANDLE CreateBindingHandle(const full_endpoint_descr& descr) {
  RPC_BINDING_HANDLE handle = nullptr;
  const RPC_STATUS status = RpcBindingFromStringBindingW(const_cast<wchar_t*>(descr.stringBinding.c_str()), &handle);
  if (status != RPC_S_OK) {
    SetLastError(static_cast<DWORD>(status));
    return nullptr;
  }
  return handle;
}

EndpointMapperRegistrations& EndpointMapperRegistrations::Instance() {
  // Below the RPC module (201009), whose endpoints remove their entries as they go.
  static kvn::lifetime::basic_singleton<EndpointMapperRegistrations, kvn::lifetime::const_longevity_traits<200990>>
      instance;
  return instance.get();
}

namespace {
// Made at static initialization, as the runtime's bookkeeping must outlive every
// endpoint.
[[maybe_unused]] const bool endpoint_mapper_made = [] {
  // An exception leaving a static initializer would end the process before main.
  try {
    EndpointMapperRegistrations::Instance();
  } catch (...) {
  }
  return true;
}();
}  // namespace

// The caller must hold lock_. The slot is keyed by the string binding alone, so descriptions that
// differ only in object UUID share a handle. A failed creation still yields a non-null pointer,
// but to an invalid handle, which the next call replaces.
shared_binding_handle EndpointMapperRegistrations::GetSharedBindingLocked(const full_endpoint_descr& descr) {
  shared_binding_handle& slot = bindings_[descr.stringBinding];
  if (!slot || !slot->valid()) slot = std::make_shared<binding_handle>(CreateBindingHandle(descr));
  return slot;
}

shared_binding_handle EndpointMapperRegistrations::GetSharedBinding(const full_endpoint_descr& descr) {
  kvn::threading::critical_section_lock hold(lock_);
  return GetSharedBindingLocked(descr);
}

void EndpointMapperRegistrations::Register(const full_endpoint_descr& descr) {
  const std::wstring uuidText = UuidToWString(descr.objectUuid);
  kvn::threading::critical_section_lock hold(lock_);
  shared_binding_handle binding = GetSharedBindingLocked(descr);
  auto& list = registered_[AdHocEventIfc_ServerIfHandle()][uuidText];
  // Added even when the same binding is already there: the repeats are the count that Unregister
  // works down.
  list.push_back(binding);
  // Endpoints of one full name share one binding: it is listed once however many of
  // them live.
  std::vector<RPC_BINDING_HANDLE> handles;
  // A list of A, A, B gives the handles A, B.
  for (const auto& entry : list)
    if (std::find(handles.begin(), handles.end(), entry->get()) == handles.end()) handles.push_back(entry->get());
  binding_vector bindings(handles);
  uuid_vector uuids(descr.objectUuid);
  // A failure only makes the endpoint undiscoverable; calls by name still work.
  RpcEpRegisterW(AdHocEventIfc_ServerIfHandle(), bindings.get(), uuids.get(), nullptr);
}

void EndpointMapperRegistrations::Unregister(const full_endpoint_descr& descr) {
  const std::wstring uuidText = UuidToWString(descr.objectUuid);
  kvn::threading::critical_section_lock hold(lock_);
  shared_binding_handle binding = GetSharedBindingLocked(descr);
  auto byInterface = registered_.find(AdHocEventIfc_ServerIfHandle());
  if (byInterface == registered_.end()) return;
  auto byUuid = byInterface->second.find(uuidText);
  if (byUuid == byInterface->second.end()) return;
  auto& list = byUuid->second;
  // Compares the raw handles and takes a single entry. From A, A, B the first call for A leaves A,
  // B and returns below without touching the mapper; the second leaves B and unregisters A alone.
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const shared_binding_handle& entry) { return entry->get() == binding->get(); });
  if (it == list.end()) return;
  list.erase(it);
  // The runtime removes every element of a binding: another live endpoint of the same
  // full name keeps the listing until its own share goes.
  if (std::any_of(list.begin(), list.end(),
                  [&](const shared_binding_handle& entry) { return entry->get() == binding->get(); }))
    return;
  binding_vector bindings({binding->get()});
  uuid_vector uuids(descr.objectUuid);
  RpcEpUnregister(AdHocEventIfc_ServerIfHandle(), bindings.get(), uuids.get());
}

EndpointMapperRegistrations::Listing::Listing(const full_endpoint_descr& descr) : descr_(descr) {
  EndpointMapperRegistrations::Instance().Register(descr_);
  // Set after Register has returned: if that throws, the object never comes to exist and its
  // destructor does not run, so nothing is given back that was not entered.
  held_.store(true);
}

EndpointMapperRegistrations::Listing::~Listing() {
  try {
    Release();
  } catch (...) {
    // Whatever stays listed is removed at exit; a destructor cannot report it.
  }
}

void EndpointMapperRegistrations::Listing::Release() {
  // The exchange lets exactly one caller see true, even when several threads release at once.
  if (held_.exchange(false)) EndpointMapperRegistrations::Instance().Unregister(descr_);
}

EndpointMapperRegistrations::~EndpointMapperRegistrations() {
  try {
    kvn::threading::critical_section_lock hold(lock_);
    // Runs before the maps are destroyed, so the binding handles are still open for these calls.
    for (auto& [ifc, byUuid] : registered_) {
      for (auto& [uuidText, list] : byUuid) {
        GUID uuid{};
        // Unregister erases list entries but leaves the map keys, so empty lists are normal here.
        // The key is text and has to be parsed back into a GUID for the runtime.
        if (list.empty() || UuidFromStringW(const_cast<wchar_t*>(uuidText.c_str()), &uuid) != RPC_S_OK) continue;
        std::vector<RPC_BINDING_HANDLE> handles;
        for (const auto& entry : list) handles.push_back(entry->get());
        binding_vector bindings(handles);
        uuid_vector uuids(uuid);
        RpcEpUnregister(ifc, bindings.get(), uuids.get());
      }
    }
  } catch (...) {
  }
}

}  // namespace impl
}  // namespace kvn::event_routing::rpc
