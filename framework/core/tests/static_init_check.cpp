// Checks, before anything else runs in main, that the framework's globals were
// initialised before main in their fixed order. Exit code 0 when they were.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "framework/core/globals.h"
#include "framework/core/srw_guards.h"
#include "framework/core/static_init.h"
#include "platform/system/heap.h"

// The checks don't stop at the first failure: each one that fails prints its own line and raises
// the count, so a single run shows all that is wrong.
int main() {
  const auto completed = kvn::static_init::completed();
  const std::vector<int> slots(completed.begin(), completed.end());
  namespace order = kvn::static_init::order;
  // The comparison below is exact in length and order, so an initializer added to the recorded
  // ones must also be added here, at its place.
  const std::vector<int> expected = {order::storage_allocate_connector,  order::storage_deallocate_connector,
                                     order::settings_allocate_connector, order::settings_deallocate_connector,
                                     order::settings_heap,               order::rtl_dll_shutdown_in_progress,
                                     order::ntdll_loader_functions,      order::log_context,
                                     order::module_lifetime_registry,    order::lifetime_shared_object,
                                     order::os_version_holder,           order::at_exit_hook,
                                     order::lock_guards_shutdown_test,   order::start_tick};
  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "static initialization: %s\n", what);
      ++failures;
    }
  };
  check(slots == expected, "the initializers did not all run, or not in their order");
  // This looks only at the slot numbers. It still passes when a slot is missing or recorded twice
  // (1, 3 or 1, 1, 3), which the comparison with the expected list catches.
  check(std::is_sorted(slots.begin(), slots.end()), "the initializers ran out of order");
  check(kvn::globals::storage_allocate_connector != nullptr, "no allocate connector");
  check(kvn::globals::storage_deallocate_connector != nullptr, "no deallocate connector");
  // The settings side holds its own copy of the pointer, so being set isn't enough: it has to
  // equal the storage side's value.
  check(kvn::globals::settings_allocate_connector == kvn::globals::storage_allocate_connector,
        "the settings copy of the allocate connector differs");
  check(kvn::globals::settings_deallocate_connector == kvn::globals::storage_deallocate_connector,
        "the settings copy of the deallocate connector differs");
  check(kvn::globals::settings_heap == GetProcessHeap(), "the settings heap is not the process heap");
  check(kvn::globals::rtl_dll_shutdown_in_progress != nullptr, "RtlDllShutdownInProgress not resolved");
  check(kvn::globals::ntdll_loader_functions_available, "the ntdll loader functions are not available");
  check(kvn::globals::start_tick != 0, "no start tick");
  // The lock guards keep a pointer of their own, separate from the one in globals, so it gets its
  // own check.
  check(kvn::threading::rtl_dll_shutdown_in_progress != nullptr,
        "the lock guards' RtlDllShutdownInProgress not resolved");
  // The recorded slots are printed on success too, and they go to stderr like the failures.
  for (int slot : slots) std::fprintf(stderr, "%d ", slot);
  std::fprintf(stderr, "\n");
  return failures == 0 ? 0 : 1;
}
