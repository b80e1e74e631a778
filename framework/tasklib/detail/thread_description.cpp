/*
 * Looks up the system's thread-description functions once during static initialization and wraps
 * them for the current thread. Both wrappers test their pointer first, so on a system without the
 * functions reading gives an empty string and setting does nothing.
 */
#include "framework/tasklib/detail/thread_description.h"

#include "framework/core/static_init.h"
#include "platform/loader/module.h"
#include "platform/system/heap.h"
#include "platform/threads/thread.h"

namespace kvn::tasklib::detail {

// Null by constant initialization, so code that runs before the initializer below sees a missing
// function, not a stray pointer.
set_thread_description_function set_thread_description_fn = nullptr;
get_thread_description_function get_thread_description_fn = nullptr;

namespace {

template <typename T>
T lookup_in_kernel32(const char* name) {
  HMODULE module = GetModuleHandleW(L"Kernel32.dll");
  return module == nullptr ? nullptr : reinterpret_cast<T>(GetProcAddress(module, name));
}

struct thread_naming_initializer {
  thread_naming_initializer() {
    set_thread_description_fn = lookup_in_kernel32<set_thread_description_function>("SetThreadDescription");
    get_thread_description_fn = lookup_in_kernel32<get_thread_description_function>("GetThreadDescription");
    kvn::static_init::record(kvn::static_init::order::thread_naming);
  }
};

// The priority runs this ahead of initializers with a higher number or none, which may then
// already name threads.
thread_naming_initializer initializer __attribute__((init_priority(kvn::static_init::order::thread_naming)));

}  // namespace

std::wstring current_thread_description() {
  if (get_thread_description_fn == nullptr) return {};
  PWSTR description = nullptr;
  if (FAILED(get_thread_description_fn(GetCurrentThread(), &description)) || description == nullptr) return {};
  std::wstring copy;
  // The system allocated the buffer and the caller must free it with `LocalFree`. Copying can
  // throw for lack of memory, so that path frees it too.
  try {
    copy = description;
  } catch (...) {
    LocalFree(description);
    throw;
  }
  LocalFree(description);
  return copy;
}

void set_current_thread_description(const std::wstring& description) {
  if (set_thread_description_fn != nullptr) set_thread_description_fn(GetCurrentThread(), description.c_str());
}

}  // namespace kvn::tasklib::detail
