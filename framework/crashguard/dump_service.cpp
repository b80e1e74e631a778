#include "framework/crashguard/dump_service.h"

#include <atomic>

#include "framework/crashguard/crash_settings.h"
#include "platform/base/errors.h"
#include "platform/debug/debug.h"
#include "platform/exceptions/exception.h"
#include "platform/exceptions/guarded.h"
#include "platform/processes/waitable_process.h"
#include "platform/rpc/accounts.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/rpc_stub.h"
#include "platform/system/system_info.h"

namespace kvn::crashguard::detail {

namespace {

using kvn::platform::rpc::client_call;

constexpr unsigned register_procedure = 0;
constexpr unsigned update_procedure = 1;

// The implicit binding handle of the interface.
RPC_BINDING_HANDLE g_dump_service_binding = nullptr;
// The service's process, allowed as this process's debugger at registration (0: not known).
std::atomic<DWORD> g_service_pid{0};

RPC_CLIENT_INTERFACE& dump_service_interface() {
  static RPC_CLIENT_INTERFACE spec = [] {
    RPC_CLIENT_INTERFACE s{};
    s.Length = sizeof(RPC_CLIENT_INTERFACE);
    s.InterfaceId.SyntaxGUID = {0x15da0ced, 0x3e2d, 0x4f59, {0x8e, 0xac, 0xc7, 0xa3, 0xdd, 0x59, 0xc2, 0x96}};
    s.InterfaceId.SyntaxVersion = {3, 0};
    return s;
  }();
  return spec;
}

// One call of procedure 0 or 1: the RPC status; the service's answer in `result`.
RPC_STATUS call_dump_service(unsigned procedure, const std::wstring& directory, bool full_dump, LONG& result) {
  if (g_dump_service_binding == nullptr) return RPC_S_INVALID_BINDING;
  client_call call(g_dump_service_binding, &dump_service_interface(), procedure);
  call.in().put_unique_wstring(directory.c_str());
  call.in().put_small(IsDumpFirstChanceEnabled() ? 1 : 0);
  call.in().put_small(1);
  call.in().put_small(1);
  call.in().put_small(full_dump ? 1 : 0);
  if (const RPC_STATUS status = call.invoke(); status != RPC_S_OK) return status;
  call.out().get_long(result);
  return call.finish();
}

bool debugger_present() {
  BOOL present = FALSE;
  return CheckRemoteDebuggerPresent(GetCurrentProcess(), &present) && present;
}

}  // namespace

bool IsDumpFirstChanceEnabled() {
  auto& settings = crash_settings();
  std::optional<std::int32_t> value;
  if (!settings.IsMissing(L"diziv://settings/CrashGuard/DumpFirstChance"))
    value = settings.ReadInt(L"diziv://settings/CrashGuard/DumpFirstChance");
  else
    value = settings.ReadInt(L"rador://config/Common/DumpFirstChance");
  return value.value_or(0) != 0;
}

DWORD BindDumpService(const std::wstring& endpoint) {
  FreeDumpServiceBinding();
  RPC_WSTR text = nullptr;
  RPC_STATUS status = RpcStringBindingComposeW(nullptr, reinterpret_cast<RPC_WSTR>(const_cast<wchar_t*>(L"ncalrpc")),
                                               nullptr, reinterpret_cast<RPC_WSTR>(const_cast<wchar_t*>(endpoint.c_str())),
                                               nullptr, &text);
  if (status == RPC_S_OK) {
    status = RpcBindingFromStringBindingW(text, &g_dump_service_binding);
    if (status != RPC_S_OK) g_dump_service_binding = nullptr;
  }
  if (text != nullptr) RpcStringFreeW(&text);
  // The service debugs and dumps this process: only one of this process's own account
  // or of root will do (of root alone for a root process). A service of the machine
  // folder's owner or of any other account is taken as no service.
  if (status == RPC_S_OK) status = kvn::platform::rpc::binding_require_own_server(g_dump_service_binding);
  if (status != RPC_S_OK) FreeDumpServiceBinding();
  return status;
}

bool RegisterWithDumpService(bool& attached, const std::wstring& directory, bool full_dump) {
  attached = false;
  if (debugger_present()) return false;
  // The service attaches as the debugger: where the host asks for the debuggee's
  // consent, give it to the process that the binding reaches (the runtime knows it
  // from the connection, not from anything the service says).
  // No service reached (none listens, or the one at the name is not of this account or
  // of root): nothing is sent, and the process dumps as it does without a service.
  DWORD service_pid = 0;
  if (kvn::platform::rpc::binding_server_pid(g_dump_service_binding, &service_pid) != RPC_S_OK) return false;
  if (service_pid != 0) kvn::platform::AllowDebugger(service_pid);
  g_service_pid.store(service_pid);
  LONG result = -1;
  RPC_STATUS status = RPC_S_CALL_FAILED;
  kvn::platform::guarded([&] { status = call_dump_service(register_procedure, directory, full_dump, result); },
                         kvn::platform::execute_handler_filter);
  attached = status == RPC_S_OK && (result == 0 || result == static_cast<LONG>(ERROR_ALREADY_EXISTS));
  // The patch of IsDebuggerPresent to "return 0": the layer's code can't be patched,
  // so the layer is told to answer so from now on (never undone, like the patch).
  if (attached) kvn::platform::HideDebuggerFromIsDebuggerPresent();
  return attached;
}

bool DumpServiceTracesThisThread() {
  const DWORD debugger = kvn::platform::ThreadDebuggerProcess();
  if (debugger == 0) return false;
  const DWORD service = g_service_pid.load();
  return service == 0 || debugger == service;
}

bool UpdateDumpService(bool attached, const std::wstring& directory, bool full_dump) {
  if (!attached) return false;
  LONG result = -1;
  RPC_STATUS status = RPC_S_CALL_FAILED;
  kvn::platform::guarded([&] { status = call_dump_service(update_procedure, directory, full_dump, result); },
                         kvn::platform::execute_handler_filter);
  return status == RPC_S_OK && result == 0;
}

void DetachFromDumpService(bool& attached) {
  if (!attached || !debugger_present()) return;
  // The service, attached as the debugger, sees the exception and lets the process go.
  kvn::platform::guarded([] { RaiseException(dump_service_detach_code, 0, 0, nullptr); },
                         kvn::platform::execute_handler_filter);
  attached = false;
}

bool DumpServiceBound() { return g_dump_service_binding != nullptr; }

void FreeDumpServiceBinding() {
  if (g_dump_service_binding != nullptr) RpcBindingFree(&g_dump_service_binding);
  g_dump_service_binding = nullptr;
}

}  // namespace kvn::crashguard::detail
