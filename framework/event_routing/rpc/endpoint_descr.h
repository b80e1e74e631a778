// Endpoint descriptions and ids: how an RPC endpoint of event routing is named.
//
// An endpoint is described by a name, a kind (plain, or per Windows session) and an
// optional RPC object UUID. From a description and a session come the full name
// ("svc" or "svc:3"), the "ncalrpc" string binding, and the endpoint id: the full name
// when there is no object UUID, else "binding_str=" followed by the string binding.
// String bindings are only ever composed and parsed by the RPC runtime.
//
// None of these functions throws: a failure gives an empty result and leaves the
// runtime's code in the thread's last error.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rpc/rpc.h"

namespace kvn::event_routing::rpc {

enum EndpointKind : std::uint32_t { Plain = 0, PerSession = 1 };

struct endpoint_descr {
  std::wstring name;
  std::uint32_t kind = Plain;
  GUID objectUuid{};
};

struct full_endpoint_descr {
  std::uint32_t kind = Plain;
  std::wstring fullName;
  std::wstring endpointId;
  std::wstring stringBinding;
  std::wstring connectionString;  // the same text as stringBinding
  std::wstring nullObjectStringBinding;
  GUID objectUuid{};
};

// The prefix of an endpoint id that carries a string binding (12 characters).
inline constexpr wchar_t endpoint_id_binding_prefix[] = L"binding_str=";

bool IsNilUuid(const GUID& uuid) noexcept;

std::wstring GetFullEndpointName(const endpoint_descr& descr, std::uint32_t session);
std::wstring GetStringBinding(const endpoint_descr& descr, std::uint32_t session);
std::wstring GetNullObjectStringBinding(const endpoint_descr& descr, std::uint32_t session);
std::wstring GetEndpointId(const endpoint_descr& descr, std::uint32_t session);
full_endpoint_descr MakeFullEndpointDescr(const endpoint_descr& descr, std::uint32_t session);
std::wstring ComposeStringBinding(const std::wstring& endpoint, const GUID& objectUuid);
std::wstring UuidToWString(const GUID& uuid);
// Always of kind Plain; the empty description on any failure.
endpoint_descr ParseStringBinding(const std::wstring& binding);
endpoint_descr ParseEndpointId(const std::wstring& endpointId);
// The endpoint a binding names (a server binding: the endpoint the call came in on),
// for session 0; all empty when the runtime can't give its text.
full_endpoint_descr FullEndpointDescrFromBinding(RPC_BINDING_HANDLE binding);

}  // namespace kvn::event_routing::rpc
