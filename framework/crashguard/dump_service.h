// The client of the external dump service (Dumpwright --service) over local RPC:
// interface {15da0ced-3e2d-4f59-8eac-c7a3dd59c296} 3.0, procedure 0 registers the
// calling process, procedure 1 updates its folder and full-dump decision; both take
// ([in, unique, string] wide folder, small first chance, small 1, small 1, small
// full dump) and answer a long. One process-global implicit binding handle.
#pragma once

#include <string>

#include "platform/base/win_types.h"

namespace kvn::crashguard::detail {

inline constexpr DWORD dump_service_detach_code = 0x60AA0003;

// Binds to the service's endpoint, narrowed to a service of this process's own account
// or of root (root's alone for a root process; any other is no service): 0, else the
// RPC status (nothing is registered then).
DWORD BindDumpService(const std::wstring& endpoint);
// Registers the process; the new attached state (false, with nothing sent, when no
// service the binding accepts listens). From a successful registration on,
// IsDebuggerPresent answers false for the rest of the process's life.
bool RegisterWithDumpService(bool& attached, const std::wstring& directory, bool full_dump);
// Whether the service that the registration allowed as this process's debugger traces
// the calling thread now (the thread's tracer is a thread of the service's process;
// any tracer when the service's process could not be known). Safe on the crash path:
// no allocation, no lock.
bool DumpServiceTracesThisThread();
// Announces a changed directory or full-dump decision; false when not attached.
bool UpdateDumpService(bool attached, const std::wstring& directory, bool full_dump);
// Makes the service let go of the process (0x60AA0003) when it is attached and a
// debugger is present.
void DetachFromDumpService(bool& attached);
// Frees the binding made by BindDumpService (nothing when there is none).
void FreeDumpServiceBinding();
// Whether a binding is held (for tests).
bool DumpServiceBound();
// The "DumpFirstChance" setting: the user setting, else the product's, else false.
bool IsDumpFirstChanceEnabled();

}  // namespace kvn::crashguard::detail
