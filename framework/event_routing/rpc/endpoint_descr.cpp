/*
 * Turns an endpoint description into its names, and names back into descriptions. Going out, the
 * full name is made first, the RPC runtime composes the string binding from it, and the endpoint
 * id is built on one of the two. Coming in, the session cannot be recovered, since it has become
 * part of the name, so parsed descriptions are of kind Plain. Strings the runtime allocates pass
 * through one helper that copies and frees them.
 */
#include "framework/event_routing/rpc/endpoint_descr.h"

#include <new>

#include "platform/base/errors.h"

namespace kvn::event_routing::rpc {
namespace {

// Copies a runtime string and frees it.
std::wstring take_runtime_string(RPC_WSTR& text) {
  std::wstring copy;
  if (text != nullptr) {
    try {
      copy = text;
    } catch (const std::bad_alloc&) {
    }
  }
  // Reached also when the copy fails, because the catch above swallows bad_alloc; otherwise the
  // runtime's buffer would leak. The caller then sees an empty string.
  RpcStringFreeW(&text);
  return copy;
}

}  // namespace

bool IsNilUuid(const GUID& uuid) noexcept { return uuid == GUID{}; }

std::wstring GetFullEndpointName(const endpoint_descr& descr, std::uint32_t session) {
  try {
    switch (descr.kind) {
      case Plain:
        return descr.name;
      case PerSession:
        return descr.name + L":" + std::to_wstring(session);
      default:
        // A kind outside the enum, possible because the field is a plain integer, gives an empty
        // name.
        return {};
    }
  } catch (const std::exception&) {
    SetLastError(ERROR_OUTOFMEMORY);
    return {};
  }
}

std::wstring ComposeStringBinding(const std::wstring& endpoint, const GUID& objectUuid) {
  std::wstring uuidText;
  if (!IsNilUuid(objectUuid)) {
    uuidText = UuidToWString(objectUuid);
    // Empty text means "no object" further down, so going on after a failed conversion would give
    // a valid binding that has lost its UUID.
    if (uuidText.empty()) return {};
  }
  RPC_WSTR composed = nullptr;
  const RPC_STATUS status = RpcStringBindingComposeW(uuidText.empty() ? nullptr : uuidText.data(),
                                                     const_cast<wchar_t*>(L"ncalrpc"), nullptr,
                                                     const_cast<wchar_t*>(endpoint.c_str()), nullptr, &composed);
  if (status != RPC_S_OK) {
    SetLastError(static_cast<DWORD>(status));
    return {};
  }
  return take_runtime_string(composed);
}

std::wstring GetStringBinding(const endpoint_descr& descr, std::uint32_t session) {
  return ComposeStringBinding(GetFullEndpointName(descr, session), descr.objectUuid);
}

std::wstring GetNullObjectStringBinding(const endpoint_descr& descr, std::uint32_t session) {
  return ComposeStringBinding(GetFullEndpointName(descr, session), GUID{});
}

std::wstring GetEndpointId(const endpoint_descr& descr, std::uint32_t session) {
  const std::wstring fullName = GetFullEndpointName(descr, session);
  if (IsNilUuid(descr.objectUuid)) return fullName;
  const std::wstring binding = ComposeStringBinding(fullName, descr.objectUuid);
  try {
    return endpoint_id_binding_prefix + binding;
  } catch (const std::exception&) {
    SetLastError(ERROR_OUTOFMEMORY);
    return {};
  }
}

full_endpoint_descr MakeFullEndpointDescr(const endpoint_descr& descr, std::uint32_t session) {
  full_endpoint_descr full;
  full.kind = descr.kind;
  full.fullName = GetFullEndpointName(descr, session);
  full.endpointId = GetEndpointId(descr, session);
  full.stringBinding = GetStringBinding(descr, session);
  full.connectionString = GetStringBinding(descr, session);
  // Equals stringBinding when the description has no object UUID; otherwise it names the same
  // endpoint without the object.
  full.nullObjectStringBinding = GetNullObjectStringBinding(descr, session);
  full.objectUuid = descr.objectUuid;
  return full;
}

std::wstring UuidToWString(const GUID& uuid) {
  RPC_WSTR text = nullptr;
  if (UuidToStringW(&uuid, &text) != RPC_S_OK) return {};
  return take_runtime_string(text);
}

endpoint_descr ParseStringBinding(const std::wstring& binding) {
  RPC_WSTR uuidText = nullptr;
  RPC_WSTR endpointText = nullptr;
  const RPC_STATUS status = RpcStringBindingParseW(const_cast<wchar_t*>(binding.c_str()), &uuidText, nullptr, nullptr,
                                                   &endpointText, nullptr);
  if (status != RPC_S_OK) {
    SetLastError(static_cast<DWORD>(status));
    return {};
  }
  // Both texts are taken before any check, since each must be freed even when the endpoint is
  // missing or the UUID is malformed.
  std::wstring uuid = take_runtime_string(uuidText);
  std::wstring endpoint = take_runtime_string(endpointText);
  if (endpoint.empty()) return {};
  endpoint_descr result;
  if (!uuid.empty()) {
    GUID parsed{};
    const RPC_STATUS uuidStatus = UuidFromStringW(uuid.data(), &parsed);
    if (uuidStatus != RPC_S_OK) {
      SetLastError(static_cast<DWORD>(uuidStatus));
      return {};
    }
    result.objectUuid = parsed;
  }
  result.name = std::move(endpoint);
  result.kind = Plain;
  return result;
}

endpoint_descr ParseEndpointId(const std::wstring& endpointId) {
  // sizeof counts the terminating null, so 1 is taken off: the 13 characters of the array leave 12
  // to compare.
  constexpr std::size_t prefixLength = sizeof(endpoint_id_binding_prefix) / sizeof(wchar_t) - 1;
  if (endpointId.size() >= prefixLength && endpointId.compare(0, prefixLength, endpoint_id_binding_prefix) == 0)
    return ParseStringBinding(endpointId.substr(prefixLength));
  endpoint_descr plain;
  try {
    plain.name = endpointId;
  } catch (const std::exception&) {
    SetLastError(ERROR_OUTOFMEMORY);
  }
  return plain;
}

full_endpoint_descr FullEndpointDescrFromBinding(RPC_BINDING_HANDLE binding) {
  RPC_WSTR text = nullptr;
  const RPC_STATUS status = RpcBindingToStringBindingW(binding, &text);
  if (status != RPC_S_OK) {
    SetLastError(static_cast<DWORD>(status));
    return {};
  }
  const std::wstring bindingText = take_runtime_string(text);
  // The session has no effect here: a parsed description is Plain, so the name "svc:3" stays as it
  // is and no ":0" is appended.
  return MakeFullEndpointDescr(ParseStringBinding(bindingText), 0);
}

}  // namespace kvn::event_routing::rpc
