/*
 * Runs an initialisation once per INIT_ONCE word and hands its context to later callers. One
 * thread wins the compare-and-swap from fresh to running; completion then stores the context with
 * the done state, or goes back to fresh on failure. Threads that find the word running sleep on
 * its low half until InitOnceComplete wakes them. InitOnceExecuteOnce drives this cycle around a
 * callback.
 */
#include "platform/sync/sync_init_once.h"

#include <climits>

#include "platform/sync/detail/futex.h"
#include "platform/base/errors.h"

namespace {

using kvn::platform::detail::futex_word;

// State and context share the word: a context of 0x1000 is stored as 0x1002 when done, and masked
// back to 0x1000 for callers.
constexpr std::uintptr_t state_mask = 3;
constexpr std::uintptr_t state_fresh = 0;
constexpr std::uintptr_t state_running = 1;
constexpr std::uintptr_t state_done = 2;

std::uintptr_t load(PINIT_ONCE init_once) {
  return reinterpret_cast<std::uintptr_t>(__atomic_load_n(&init_once->Ptr, __ATOMIC_ACQUIRE));
}

bool exchange(PINIT_ONCE init_once, std::uintptr_t expected, std::uintptr_t desired) {
  PVOID expected_ptr = reinterpret_cast<PVOID>(expected);
  return __atomic_compare_exchange_n(&init_once->Ptr, &expected_ptr, reinterpret_cast<PVOID>(desired), false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// The low half of the word: waiters sleep on it while the state is "running".
futex_word& low_word(PINIT_ONCE init_once) { return kvn::platform::detail::futex_word_in(&init_once->Ptr); }

}  // namespace

void InitOnceInitialize(PINIT_ONCE init_once) { init_once->Ptr = nullptr; }

BOOL InitOnceBeginInitialize(LPINIT_ONCE init_once, DWORD flags, LPBOOL pending, LPVOID* context) {
  using kvn::platform::fail_with;
  if (init_once == nullptr || pending == nullptr || (flags & ~(INIT_ONCE_CHECK_ONLY | INIT_ONCE_ASYNC)))
    return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (flags & INIT_ONCE_ASYNC) return fail_with(ERROR_NOT_SUPPORTED, FALSE);
  for (;;) {
    std::uintptr_t value = load(init_once);
    switch (value & state_mask) {
      case state_done:
        *pending = FALSE;
        if (context) *context = reinterpret_cast<LPVOID>(value & ~state_mask);
        return TRUE;
      case state_fresh:
        if (flags & INIT_ONCE_CHECK_ONLY) return fail_with(ERROR_GEN_FAILURE, FALSE);
        if (exchange(init_once, value, state_running)) {
          *pending = TRUE;
          return TRUE;
        }
        // Another thread changed the word first, so the loop looks at it again.
        break;
      default:
        if (flags & INIT_ONCE_CHECK_ONLY) return fail_with(ERROR_GEN_FAILURE, FALSE);
        // If the word changes between the load and this call, it no longer matches and the wait
        // does not sleep; either way the loop reads the word again.
        kvn::platform::detail::futex_wait(low_word(init_once), static_cast<std::uint32_t>(value), std::nullopt);
        break;
    }
  }
}

BOOL InitOnceComplete(LPINIT_ONCE init_once, DWORD flags, LPVOID context) {
  using kvn::platform::fail_with;
  if (init_once == nullptr || (flags & ~(INIT_ONCE_ASYNC | INIT_ONCE_INIT_FAILED)))
    return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (flags & INIT_ONCE_ASYNC) return fail_with(ERROR_NOT_SUPPORTED, FALSE);
  auto bits = reinterpret_cast<std::uintptr_t>(context);
  if (bits & state_mask) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  std::uintptr_t next = (flags & INIT_ONCE_INIT_FAILED) ? state_fresh : (bits | state_done);
  // Expects exactly the running state, so a second completion, or one without a begin, fails and
  // leaves the word alone.
  if (!exchange(init_once, state_running, next)) return fail_with(ERROR_GEN_FAILURE, FALSE);
  // All sleepers must wake: after a success each can read the context, and after a failure one
  // takes over the initialisation while the others wait again.
  kvn::platform::detail::futex_wake(low_word(init_once), INT_MAX);
  return TRUE;
}

BOOL InitOnceExecuteOnce(PINIT_ONCE init_once, PINIT_ONCE_FN function, PVOID parameter, LPVOID* context) {
  BOOL pending = FALSE;
  if (!InitOnceBeginInitialize(init_once, 0, &pending, context)) return FALSE;
  if (!pending) return TRUE;
  LPVOID made = nullptr;
  if (!function(init_once, parameter, &made)) {
    InitOnceComplete(init_once, INIT_ONCE_INIT_FAILED, nullptr);
    return FALSE;
  }
  if (!InitOnceComplete(init_once, 0, made)) return FALSE;
  // InitOnceBeginInitialize fills the context only when the word is already done, so the caller
  // that ran the function gets it here.
  if (context) *context = made;
  return TRUE;
}
