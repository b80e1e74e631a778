// The system calls of the crash guard that are wrapped once: UUID sampling, the
// protection-level attribute list of the dumper's start, the exit-time
// registration, directory creation, the shutdown metric and the event check.
#pragma once

#include "platform/base/win_types.h"

namespace kvn::crashguard::detail {

// The first 32 bits (Data1) of a new UUID.
std::int32_t uuid_data1();
// A process-thread attribute list with the protection level "same as the creator"; null when it can't be made.
void* make_protection_attribute_list();
void free_protection_attribute_list(void* list);
// Registers `handler` with the C runtime's exit-time registration (_onexit).
void register_exit_handler(int (*handler)());
// Creates a folder with all missing parents; the result is ignored by the callers.
void create_directories(const wchar_t* path);
// Whether the system is shutting down (GetSystemMetrics(SM_SHUTTINGDOWN)).
bool system_shutting_down();
// Whether `handle` is an event handle of this process.
bool is_event_handle(HANDLE handle);

}  // namespace kvn::crashguard::detail
