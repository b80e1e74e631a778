// The order in which the framework's process-wide globals are initialised before
// the main function. Each initializer is a global defined with
// `__attribute__((init_priority(kvn::static_init::order::<slot>)))`, so the order
// holds across translation units and libraries of one image; every slot runs
// after the platform layer's start-up and before the program's own globals.
// An initializer registers the at-exit destruction of its global right after
// building it, so the globals go in the reverse order. The core framework's own
// rows live in framework/core/static_init.cpp; the subsystems above it put their
// initializers into the slots reserved for them below.
#pragma once

#include <cstdint>
#include <span>

namespace kvn::static_init {

namespace order {
// Settings layer: the legacy root constant.
inline constexpr int legacy_settings_root = 1010;
// Process-local storage: the connectors, the heap of the settings copies.
inline constexpr int storage_allocate_connector = 1020;
inline constexpr int storage_deallocate_connector = 1030;
inline constexpr int settings_allocate_connector = 1040;
inline constexpr int settings_deallocate_connector = 1050;
inline constexpr int settings_heap = 1060;
inline constexpr int rtl_dll_shutdown_in_progress = 1070;
// Slot of the crash guard's initializers (its module object, its TLS index, its filter lock).
inline constexpr int crash_guard = 1075;
// Slots of the directory watchers' registry and the RPC transport's registrations.
inline constexpr int directory_watchers = 1100;
inline constexpr int rpc_transport = 1110;
// Slot of the event router (its initializer, then its random value).
inline constexpr int event_router = 1115;
// Slot of thread naming (SetThreadDescription, GetThreadDescription) and the task queue's name.
inline constexpr int thread_naming = 1130;
inline constexpr int task_queue_name = 1150;
// Slot of the INI model's empty section.
inline constexpr int ini_empty_section = 1160;
inline constexpr int ntdll_loader_functions = 1170;
// Slots of the log context's lock, the module lifetime registry and the lifetime layer's object.
inline constexpr int log_context = 1180;
inline constexpr int module_lifetime_registry = 1190;
inline constexpr int lifetime_shared_object = 1200;
// The OS version record, which exit actions read: its release is registered before
// the at-exit list's hook, so it happens after the list's final run.
inline constexpr int os_version_holder = 1205;
// Every slot from here on registers its release (if any) after the hook, so the C
// runtime runs it before the final run: none may hold what an exit action reads.
inline constexpr int at_exit_hook = 1210;
// Slot of the random generator's lock.
inline constexpr int random_generator = 1220;
inline constexpr int lock_guards_shutdown_test = 1230;
inline constexpr int start_tick = 1240;
// Slots of the reporter's globals, the installation information and the task library.
inline constexpr int reporter_globals = 1260;
inline constexpr int installation_information = 1265;
inline constexpr int task_library = 1315;
inline constexpr int protobuf_shutdown = 1320;
// Slot of the root library.
inline constexpr int root_library = 1325;
}  // namespace order

// The slots whose initializers have run in this image, in run order (a check of
// the order for tests and diagnostics).
std::span<const int> completed();
// Records that the initializer of `slot` has run.
void record(int slot) noexcept;

}  // namespace kvn::static_init
