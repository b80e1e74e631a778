#include "platform/base/detail/fork_guard.h"

#include <pthread.h>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's runtime's own calls that take and let go of its list of threads
// and its allocator's locks, in the order its leak check takes them. Reachable only where
// the runtime is linked into the program (a shared runtime keeps them to itself): weak,
// null otherwise.
namespace __lsan {
[[gnu::weak]] void LockThreadRegistry();
[[gnu::weak]] void UnlockThreadRegistry();
[[gnu::weak]] void LockAllocator();
[[gnu::weak]] void UnlockAllocator();
}  // namespace __lsan
#endif

namespace kvn::platform::detail {

std::atomic<std::uint32_t> g_fork_generation{0};

namespace {

struct brief_lock {
  std::atomic<void (*)()> take{nullptr};
  void (*release)() = nullptr;
  void (*renew)() = nullptr;
};

constexpr int kRanks = static_cast<int>(fork_rank::count);
brief_lock g_brief[kRanks];

constexpr int kMaxAfresh = 32;
std::atomic<void (*)()> g_afresh[kMaxAfresh];
std::atomic<int> g_afresh_count{0};

// The brief locks this forking thread took: a registration that comes between a fork's
// prepare and its child is neither released nor renewed by it.
thread_local unsigned t_taken = 0;

void prepare() {
  unsigned taken = 0;
  for (int i = 0; i < kRanks; ++i) {
    if (auto* take = g_brief[i].take.load(std::memory_order_acquire)) {
      take();
      taken |= 1u << i;
    }
  }
  t_taken = taken;
}

void in_parent() {
  for (int i = kRanks - 1; i >= 0; --i)
    if (t_taken & (1u << i)) g_brief[i].release();
  t_taken = 0;
}

void in_child() {
  for (int i = kRanks - 1; i >= 0; --i)
    if (t_taken & (1u << i)) g_brief[i].renew();
  t_taken = 0;
  g_fork_generation.fetch_add(1, std::memory_order_acq_rel);
  const int count = g_afresh_count.load(std::memory_order_acquire);
  for (int i = 0; i < count && i < kMaxAfresh; ++i)
    if (auto* afresh = g_afresh[i].load(std::memory_order_acquire)) afresh();
}

// Registered as the program starts (this file is linked wherever a per-machine object or
// a guarded lock is), before any thread of the layer runs.
[[maybe_unused]] const int g_registered = ::pthread_atfork(&prepare, &in_parent, &in_child);

bool allocator_reachable() {
#if defined(__SANITIZE_ADDRESS__)
  return &__lsan::LockThreadRegistry != nullptr && &__lsan::UnlockThreadRegistry != nullptr &&
         &__lsan::LockAllocator != nullptr && &__lsan::UnlockAllocator != nullptr;
#else
  return false;
#endif
}

void take_allocator() {
#if defined(__SANITIZE_ADDRESS__)
  __lsan::LockThreadRegistry();
  __lsan::LockAllocator();
#endif
}

void release_allocator() {
#if defined(__SANITIZE_ADDRESS__)
  __lsan::UnlockAllocator();
  __lsan::UnlockThreadRegistry();
#endif
}

// Registered before every other handler of the program's (shared libraries register none
// as they load), so that its prepare runs last, when no other handler will allocate, and
// its parent and child handlers first. A thread holds the allocator's locks only while it
// allocates, frees or starts or ends a thread: a brief wait for the fork.
[[gnu::constructor(101)]] void guard_allocator_across_fork() {
  if (allocator_reachable()) ::pthread_atfork(&take_allocator, &release_allocator, &release_allocator);
}

}  // namespace

bool hold_allocator_for_testing() {
  if (!allocator_reachable()) return false;
  take_allocator();
  return true;
}

void let_go_of_allocator_for_testing() {
  if (allocator_reachable()) release_allocator();
}

void guard_across_fork(fork_rank rank, void (*take)(), void (*release)(), void (*renew)()) {
  brief_lock& lock = g_brief[static_cast<int>(rank)];
  if (lock.take.load(std::memory_order_acquire) != nullptr) return;
  lock.release = release;
  lock.renew = renew;
  void (*none)() = nullptr;
  lock.take.compare_exchange_strong(none, take, std::memory_order_acq_rel);
}

void start_afresh_in_child(void (*start_afresh)()) {
  const int at = g_afresh_count.fetch_add(1, std::memory_order_acq_rel);
  if (at < kMaxAfresh) g_afresh[at].store(start_afresh, std::memory_order_release);
}

}  // namespace kvn::platform::detail
