#include "framework/crashguard/dump_service.h"

namespace kvn::crashguard::detail {

DWORD BindDumpService(const std::wstring&) { return rpc_server_unavailable; }

bool RegisterWithDumpService(bool& attached, const std::wstring&, bool) {
  attached = false;
  return attached;
}

bool UpdateDumpService(bool attached, const std::wstring&, bool) { return attached && false; }

void DetachFromDumpService(bool&) {}

void FreeDumpServiceBinding() {}

}  // namespace kvn::crashguard::detail
