// A module loaded by the storage tests: it carries its own copy of the
// framework's storage code and finds the program's connectors and storage.
#include <memory>

#include "framework/core/connectors.h"
#include "framework/core/globals.h"
#include "framework/core/process_storage.h"
#include "platform/system/heap.h"
#include "platform/loader/module.h"

namespace {
std::shared_ptr<kvn::storage::callback_cookie_wrapper> g_exit_registration;
}

extern "C" {

__attribute__((visibility("default"))) bool storage_module_found_connectors() {
  return kvn::globals::storage_allocate_connector != nullptr && kvn::globals::storage_deallocate_connector != nullptr;
}

// Allocates through the program's connector, found as any module finds it.
__attribute__((visibility("default"))) void* storage_module_allocate(SIZE_T bytes) {
  using allocate_fn = void* (*)(HANDLE, DWORD, SIZE_T);
  auto allocate = reinterpret_cast<allocate_fn>(
      GetProcAddress(GetModuleHandleW(nullptr), "kvn_process_storage_allocate_connector"));
  return allocate == nullptr ? nullptr : allocate(GetProcessHeap(), 0, bytes);
}

__attribute__((visibility("default"))) void* storage_module_block() { return &kvn::storage::get_process_storage(); }

__attribute__((visibility("default"))) void* storage_module_get(const char* name) {
  return kvn::storage::get_value<void*>(name);
}

__attribute__((visibility("default"))) void* storage_module_set(const char* name, void* value) {
  return kvn::storage::set_value<void*>(name, value);
}

// Registers an exit callback that increments *counter; false when the program gave no cookie.
__attribute__((visibility("default"))) bool storage_module_register_exit(int* counter, unsigned priority) {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&storage_module_register_exit), &self);
  g_exit_registration = kvn::storage::register_on_exit_callback([counter] { ++*counter; }, self, priority);
  return g_exit_registration != nullptr;
}

__attribute__((visibility("default"))) void storage_module_drop_exit() { g_exit_registration.reset(); }
}
