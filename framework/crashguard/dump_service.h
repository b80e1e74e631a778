// The client of the external dump service (local RPC). Until the RPC runtime is
// there the binding fails with RPC_S_SERVER_UNAVAILABLE (1722), so no process is
// ever attached and the crash guard uses its own filter and writers.
#pragma once

#include <string>

#include "platform/base/win_types.h"

namespace kvn::crashguard::detail {

inline constexpr DWORD rpc_server_unavailable = 1722;

// Binds to the service's endpoint: 0, else the RPC status (nothing is registered then).
DWORD BindDumpService(const std::wstring& endpoint);
// Registers the process; the new attached state.
bool RegisterWithDumpService(bool& attached, const std::wstring& directory, bool full_dump);
// Announces a changed directory or full-dump decision; false when not attached.
bool UpdateDumpService(bool attached, const std::wstring& directory, bool full_dump);
// Makes the service let go of the process.
void DetachFromDumpService(bool& attached);
// Frees the binding made by BindDumpService.
void FreeDumpServiceBinding();

}  // namespace kvn::crashguard::detail
