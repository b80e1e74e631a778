// The core framework's globals, initialised before the main function in the
// order of framework/core/static_init.h. Linked into every image that links the
// core (framework/core/CMakeLists.txt forces it in).
#include "framework/core/static_init.h"

#include <array>
#include <atomic>

#include "framework/core/at_exit_actions.h"
#include "framework/core/connectors.h"
#include "framework/core/detail/os_version_holder.h"
#include "framework/core/globals.h"
#include "framework/core/module_lifetime.h"
#include "framework/core/srw_guards.h"
#include "framework/core/ntdll_loader_functions.h"
#include "platform/system/heap.h"
#include "platform/loader/module.h"
#include "platform/system/system_time.h"

extern "C" {
// Referenced by every image that links the core, so that this object is linked in.
void kvn_core_static_init() {}
}

namespace kvn::static_init {

namespace {

constinit std::array<int, 64> g_completed{};
constinit std::atomic<std::size_t> g_completed_count{0};

template <typename T>
T lookup_in_program(const char* name) {
  return reinterpret_cast<T>(GetProcAddress(GetModuleHandleW(nullptr), name));
}

template <typename T>
T lookup_in(const wchar_t* module_name, const char* name) {
  HMODULE module = GetModuleHandleW(module_name);
  return module == nullptr ? nullptr : reinterpret_cast<T>(GetProcAddress(module, name));
}

// The module side of the host's exit connector for this image's at-exit list.
std::shared_ptr<void> register_with_host(std::function<void()> callback, unsigned priority) {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&register_with_host), &self);
  return kvn::storage::register_on_exit_callback(std::move(callback), self, priority);
}

}  // namespace

std::span<const int> completed() { return {g_completed.data(), g_completed_count.load(std::memory_order_acquire)}; }

void record(int slot) noexcept {
  const std::size_t index = g_completed_count.load(std::memory_order_relaxed);
  if (index >= g_completed.size()) return;
  g_completed[index] = slot;
  g_completed_count.store(index + 1, std::memory_order_release);
}

}  // namespace kvn::static_init

namespace kvn::globals {

// The plain globals; the initializers below fill them.
allocate_connector_fn storage_allocate_connector = nullptr;
deallocate_connector_fn storage_deallocate_connector = nullptr;
allocate_connector_fn settings_allocate_connector = nullptr;
deallocate_connector_fn settings_deallocate_connector = nullptr;
HANDLE settings_heap = nullptr;
rtl_dll_shutdown_in_progress_fn rtl_dll_shutdown_in_progress = nullptr;
bool ntdll_loader_functions_available = false;
CRITICAL_SECTION log_context_lock{};
std::uint64_t start_tick = 0;

}  // namespace kvn::globals

namespace kvn::environment::impl {

// Constant-initialised; its release at exit is registered in its slot, before the
// at-exit list's hook, since exit actions read the record.
kvn::lifetime::once_singleton<os_version> os_version_holder
    __attribute__((init_priority(kvn::static_init::order::os_version_holder)));

}  // namespace kvn::environment::impl

namespace kvn::static_init {
namespace {

using namespace kvn::globals;

// One initializer: runs its action in its slot and records the slot.
struct initializer {
  template <typename Action>
  initializer(int slot, Action action) {
    action();
    record(slot);
  }
};

initializer storage_allocate __attribute__((init_priority(order::storage_allocate_connector))){
    order::storage_allocate_connector, [] {
      storage_allocate_connector = lookup_in_program<allocate_connector_fn>("kvn_process_storage_allocate_connector");
    }};

initializer storage_deallocate __attribute__((init_priority(order::storage_deallocate_connector))){
    order::storage_deallocate_connector, [] {
      storage_deallocate_connector =
          lookup_in_program<deallocate_connector_fn>("kvn_process_storage_deallocate_connector");
      // The at-exit list registers its levels with the host through the storage's connector.
      kvn::lifetime::impl::set_host_exit_registrar(&register_with_host);
    }};

initializer settings_allocate __attribute__((init_priority(order::settings_allocate_connector))){
    order::settings_allocate_connector, [] {
      settings_allocate_connector = lookup_in_program<allocate_connector_fn>("kvn_process_storage_allocate_connector");
    }};

initializer settings_deallocate __attribute__((init_priority(order::settings_deallocate_connector))){
    order::settings_deallocate_connector, [] {
      settings_deallocate_connector =
          lookup_in_program<deallocate_connector_fn>("kvn_process_storage_deallocate_connector");
    }};

initializer heap __attribute__((init_priority(order::settings_heap))){order::settings_heap,
                                                                      [] { settings_heap = GetProcessHeap(); }};

initializer shutdown_query __attribute__((init_priority(order::rtl_dll_shutdown_in_progress))){
    order::rtl_dll_shutdown_in_progress, [] {
      rtl_dll_shutdown_in_progress =
          lookup_in<rtl_dll_shutdown_in_progress_fn>(L"ntdll.dll", "RtlDllShutdownInProgress");
    }};

// A missing export throws from here, which ends the program.
initializer loader_functions __attribute__((init_priority(order::ntdll_loader_functions))){
    order::ntdll_loader_functions,
    [] { ntdll_loader_functions_available = kvn::systools::ntdll_loader_functions::init(); }};

// The log context's lock, deleted at exit.
struct log_context_lock_holder {
  log_context_lock_holder() {
    InitializeCriticalSection(&log_context_lock);
    record(order::log_context);
  }
  ~log_context_lock_holder() { DeleteCriticalSection(&log_context_lock); }
} log_context_lock_init __attribute__((init_priority(order::log_context)));

// The module lifetime registry is made on first use; its release is registered here,
// before the at-exit list's hook, so that it happens after the list's final run
// (exit handlers run in the reverse order of registration).
struct module_lifetime_registry_release {
  module_lifetime_registry_release() { record(order::module_lifetime_registry); }
  ~module_lifetime_registry_release() { kvn::mi::detail::ReleaseModuleLifetimeLib(); }
} module_lifetime_registry_release_at_exit __attribute__((init_priority(order::module_lifetime_registry)));

// The lifetime layer keeps nothing process-wide outside the at-exit list: its global
// lock is an exit node of longevity 0, destroyed by the list's final run. The slot
// keeps its place in the order.
initializer lifetime_shared_object __attribute__((init_priority(order::lifetime_shared_object))){
    order::lifetime_shared_object, [] {}};

// Follows the holder's own slot entry (same priority, earlier in this file than the
// hook's slot): the holder's release runs after the at-exit list's final run.
initializer os_version_release __attribute__((init_priority(order::os_version_holder))){order::os_version_holder, [] {}};

initializer at_exit_hook __attribute__((init_priority(order::at_exit_hook))){
    order::at_exit_hook, [] { kvn::lifetime::impl::at_exit_actions::register_to_c_atexit(); }};

// The shutdown-aware lock guards' own copy of RtlDllShutdownInProgress.
initializer lock_guards_shutdown_test __attribute__((init_priority(order::lock_guards_shutdown_test))){
    order::lock_guards_shutdown_test, [] {
      kvn::threading::rtl_dll_shutdown_in_progress =
          lookup_in<kvn::threading::rtl_dll_shutdown_in_progress_fn>(L"ntdll.dll", "RtlDllShutdownInProgress");
    }};

initializer tick __attribute__((init_priority(order::start_tick))){
    order::start_tick, [] { start_tick = static_cast<std::uint64_t>(GetTickCount64()); }};

}  // namespace
}  // namespace kvn::static_init
