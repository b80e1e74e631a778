#include "platform/threads/tls.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/base/detail/per_thread.h"
#include "platform/base/errors.h"

namespace {

constexpr DWORD slot_count = 1088;

// Each slot's generation: odd while allocated. A thread's value counts only when
// it was stored under the slot's current generation, so a freed and reallocated
// slot starts null in every thread without touching their storage.
std::atomic<std::uint64_t> g_generation[slot_count];
std::mutex g_allocation_lock;

struct thread_value {
  std::uint64_t generation = 0;
  LPVOID value = nullptr;
};
// A thread's values live until its end, given back through a thread-specific key,
// never at exit: the thread that ends the process (the main thread returning, any
// thread calling exit) keeps them for the exit handlers (the at-exit list, the
// log's closing lines), which run after its thread_local objects are gone, as on
// Windows, where a thread's slots outlive everything that runs on it.
struct thread_values {
  std::vector<thread_value> values;
};
using values_of_thread = kvn::platform::detail::per_thread<thread_values>;

bool allocated(DWORD index, std::uint64_t& generation) {
  if (index >= slot_count) return false;
  generation = g_generation[index].load(std::memory_order_acquire);
  return (generation & 1) != 0;
}

}  // namespace

DWORD TlsAlloc() {
  std::lock_guard guard(g_allocation_lock);
  for (DWORD index = 0; index < slot_count; ++index) {
    std::uint64_t generation = g_generation[index].load(std::memory_order_relaxed);
    if ((generation & 1) == 0) {
      g_generation[index].store(generation + 1, std::memory_order_release);
      return index;
    }
  }
  return kvn::platform::fail_with(ERROR_NO_MORE_ITEMS, TLS_OUT_OF_INDEXES);
}

LPVOID TlsGetValue(DWORD index) {
  std::uint64_t generation = 0;
  if (!allocated(index, generation)) return kvn::platform::fail_with(ERROR_INVALID_PARAMETER, LPVOID{nullptr});
  SetLastError(ERROR_SUCCESS);
  const thread_values* own = values_of_thread::find();
  if (own == nullptr || index >= own->values.size() || own->values[index].generation != generation) return nullptr;
  return own->values[index].value;
}

BOOL TlsSetValue(DWORD index, LPVOID value) {
  std::uint64_t generation = 0;
  if (!allocated(index, generation)) return kvn::platform::fail_with(ERROR_INVALID_PARAMETER, FALSE);
  std::vector<thread_value>& values = values_of_thread::get().values;
  if (index >= values.size()) values.resize(index + 1);
  values[index] = {generation, value};
  return TRUE;
}

BOOL TlsFree(DWORD index) {
  std::lock_guard guard(g_allocation_lock);
  std::uint64_t generation = 0;
  if (!allocated(index, generation)) return kvn::platform::fail_with(ERROR_INVALID_PARAMETER, FALSE);
  g_generation[index].store(generation + 1, std::memory_order_release);
  return TRUE;
}
