#include "framework/event_routing/rpc/server_routines.h"

#include <cstring>

#include "framework/event_routing/rpc/endpoint_descr.h"
#include "framework/event_routing/rpc/module_impl.h"
#include "framework/event_routing/rpc/rpc_interfaces.h"
#include "framework/event_routing/rpc/test_hooks.h"
#include "framework/tasklib/detail/impersonation_check.h"
#include "platform/system/heap.h"

namespace kvn::event_routing::rpc::impl {

std::atomic<bool> callsAccepted{true};

namespace {

std::atomic<create_secure_context_routine> create_secure_context_of_tests{nullptr};
std::atomic<adhoc_observer> adhoc_observer_of_tests{nullptr};

// Runs on leaving a message routine: a thread still impersonating the caller is
// reverted (and that is logged once per process).
struct impersonation_check {
  const char* path;
  ~impersonation_check() {
    try {
      kvn::tasklib::detail::check_not_impersonated(path != nullptr ? path : "");
    } catch (...) {
    }
  }
};

// The status of a message routine before it reaches an endpoint: 641 once the module
// closed; otherwise the context handle must be registered, and no connection context
// is issued before the handshake exists, so it is unknown (0x80070006).
LONG MessagePrologue(void* context) {
  if (!callsAccepted.load()) return status_module_closed;
  auto module = FindModuleObject();
  if (!module || !module->FindConnectionContext(context)) return status_unknown_context;
  // A registered context reaches its endpoint's entry (built with the message paths).
  return status_failure;
}

}  // namespace

bool SetEmptyOutData(char** typeName, std::uint8_t** data, ULONG* length) noexcept {
  if (data != nullptr) *data = nullptr;
  if (length != nullptr) *length = 0;
  if (typeName == nullptr) return true;
  *typeName = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 1));
  return *typeName != nullptr;
}

void* CreateSecureContextImpl(handle_t binding, const wchar_t* clientEndpointId, ULONG cookie) {
  try {
    if (auto routine = create_secure_context_of_tests.load()) return routine(binding, clientEndpointId, cookie);
    // The handshake that issues connection contexts is not built yet: every caller is
    // answered as a refused one.
    return nullptr;
  } catch (...) {
    return nullptr;
  }
}

void ConfirmSecureContextImpl(handle_t, ULONG) {
  // Nothing waits for a confirmation before the handshake exists.
}

void DisconnectImpl(void** context) {
  if (context == nullptr) return;
  void* handle = *context;
  *context = nullptr;
  if (!callsAccepted.load() || handle == nullptr) return;
  try {
    auto module = FindModuleObject();
    if (!module || !module->FindConnectionContext(handle)) return;
    // Releasing a registered connection context comes with the connection contexts.
  } catch (...) {
  }
}

void ConnectToMeImpl(handle_t, const wchar_t*) {
  // The caller asks for a handshake back; there is none to run yet.
}

LONG SendEventImpl(void* context, const char* path, const char*, const std::uint8_t*, ULONG, const std::uint8_t*,
                   ULONG) {
  impersonation_check check{path};
  try {
    return MessagePrologue(context);
  } catch (...) {
    return status_failure;
  }
}

LONG SendRequestImpl(void* context, const char* path, const char*, const std::uint8_t*, ULONG, char** outType,
                     std::uint8_t** outData, ULONG* outLength, char** errorType, std::uint8_t** errorData,
                     ULONG* errorLength, const std::uint8_t*, ULONG) {
  impersonation_check check{path};
  SetEmptyOutData(outType, outData, outLength);
  SetEmptyOutData(errorType, errorData, errorLength);
  try {
    return MessagePrologue(context);
  } catch (...) {
    return status_failure;
  }
}

LONG SendSnowballImpl(void* context, const char* path, const char*, const std::uint8_t*, ULONG, const char*,
                      const std::uint8_t*, ULONG, char** newOutType, std::uint8_t** newOutData, ULONG* newOutLength,
                      const char*, const std::uint8_t*, ULONG, char** newErrorType, std::uint8_t** newErrorData,
                      ULONG* newErrorLength, const std::uint8_t*, ULONG) {
  impersonation_check check{path};
  SetEmptyOutData(newOutType, newOutData, newOutLength);
  SetEmptyOutData(newErrorType, newErrorData, newErrorLength);
  try {
    return MessagePrologue(context);
  } catch (...) {
    return status_failure;
  }
}

LONG AskForResendingImpl(void* context, const char*, const wchar_t*, ULONG, ULONG) {
  try {
    return MessagePrologue(context);
  } catch (...) {
    return status_failure;
  }
}

LONG SendAdHocEventImpl(handle_t binding, const char* path, const char* typeName, const std::uint8_t* data,
                        ULONG length, const std::uint8_t* params, ULONG paramsLength) {
  impersonation_check check{path};
  if (!callsAccepted.load()) return status_module_closed;
  try {
    // Any local process may send ad-hoc events: what arrives is only looked at here.
    // Their delivery to the "rpc_adhoc" channel comes with the receive path.
    if (auto observer = adhoc_observer_of_tests.load()) {
      adhoc_arrival arrival;
      arrival.endpoint = FullEndpointDescrFromBinding(binding).connectionString;
      arrival.path = path != nullptr ? path : "";
      arrival.typeName = typeName != nullptr ? typeName : "";
      if (data != nullptr) arrival.data.assign(data, data + length);
      if (params != nullptr) arrival.params.assign(params, params + paramsLength);
      ULONG pid = 0;
      if (I_RpcBindingInqLocalClientPID(nullptr, &pid) == RPC_S_OK) arrival.callerPid = pid;
      observer(arrival);
    }
    return 0;
  } catch (...) {
    return status_failure;
  }
}

}  // namespace kvn::event_routing::rpc::impl

namespace kvn::event_routing::rpc {
void SetCreateSecureContextForTests(create_secure_context_routine routine) noexcept {
  impl::create_secure_context_of_tests.store(routine);
}
void SetAdHocObserverForTests(adhoc_observer observer) noexcept { impl::adhoc_observer_of_tests.store(observer); }
}  // namespace kvn::event_routing::rpc
