// Where the host lets only a process's ancestors trace it (Yama's ptrace scope 1),
// the processes this process starts could not read it, as a dumper it starts must:
// the process names itself as the allowed tracer, which admits its descendants.
#pragma once

namespace kvn::platform::detail {

// Lets the processes this one starts (and theirs) read and trace it. Idempotent,
// async-signal-safe; without Yama it changes nothing.
void allow_descendants_to_trace();

}  // namespace kvn::platform::detail
