// Test-only seams of the event-routing RPC layer. Product code never includes this
// header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/event_routing/rpc/rpc_endpoint_ifc.h"
#include "platform/rpc/rpc.h"

namespace kvn::event_routing::rpc {

// Replaces the lookup of the local endpoint through which monitoring channels and
// redirections send (empty: the module's own endpoints again).
using MonitoringEndpointLookup = std::function<std::shared_ptr<IRpcEndpoint>(const endpoint_descr&)>;
void SetMonitoringEndpointLookupForTests(MonitoringEndpointLookup lookup);

// Sees every change of the monitors' hooks and the redirections after it is done:
// `what` is "event", "request", "snowball" (key: the channel) or "redirection"
// (key: the mask), `active` whether a hook or redirection is in place now; and
// "copies" (key: the copy path) each time a monitoring channel's sender has sent or
// dropped every copy handed to it: `active` true while the channel lives, false once
// it was stopped (reported once; no copy of it is on its way then) (null: none).
using monitoring_change_observer = void (*)(const char* what, const std::string& key, bool active);
void SetMonitoringChangeObserverForTests(monitoring_change_observer observer) noexcept;

// The runtime calls of the interface registration (null restores the runtime's).
struct registration_runtime {
  RPC_STATUS (*RegisterIf2)(RPC_IF_HANDLE, UUID*, RPC_MGR_EPV*, unsigned int, unsigned int, unsigned int,
                            RPC_IF_CALLBACK_FN);
  RPC_STATUS (*UnregisterIfEx)(RPC_IF_HANDLE, UUID*, int);
  RPC_STATUS (*ObjectSetType)(UUID*, UUID*);
};
void SetRegistrationRuntimeForTests(const registration_runtime* calls) noexcept;

// Replaces the server routine of CreateSecureContext (null restores it), so that a
// test can be issued a context handle without a handshake.
using create_secure_context_routine = void* (*)(handle_t binding, const wchar_t* endpointId, ULONG cookie);
void SetCreateSecureContextForTests(create_secure_context_routine routine) noexcept;

// Sees every ad-hoc event that reaches this process's ad-hoc server routine, as it
// arrived (null: none).
struct adhoc_arrival {
  std::wstring endpoint;  // the connection string of the endpoint called
  std::string path;
  std::string typeName;
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> params;
  DWORD callerPid = 0;
};
using adhoc_observer = void (*)(const adhoc_arrival& arrival);
void SetAdHocObserverForTests(adhoc_observer observer) noexcept;

// The pause between the tries of an endpoint name that another process holds (0: the
// real 0.5 s), and an observer of each try (its number, from 0).
void SetRegistrationPauseForTests(std::int64_t microseconds) noexcept;
using server_endpoint_attempt_observer = void (*)(int attempt);
void SetServerEndpointAttemptObserverForTests(server_endpoint_attempt_observer observer) noexcept;

// The call limit of the liveness ping (0: the real 3 s).
void SetPingCallLimitForTests(std::uint32_t milliseconds) noexcept;


}  // namespace kvn::event_routing::rpc
