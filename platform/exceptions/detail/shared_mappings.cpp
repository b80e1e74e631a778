// The table of watched shared mappings (see shared_mappings.h).
//
// A slot goes free -> claimed (being filled) -> live -> closing -> free. The fault
// handler enters a live slot by raising its count of handlers inside, then checks
// that the slot is still live; unwatch marks the slot closing, then waits for the
// count to fall to zero. Both steps are sequentially consistent, so either the
// handler sees "closing" and leaves, or unwatch sees the handler inside and waits
// for it: a range is never replaced after its unwatch returned.
#include "platform/exceptions/detail/shared_mappings.h"

#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace kvn::platform::detail {
namespace {

enum slot_state : int { slot_free = 0, slot_claimed = 1, slot_live = 2, slot_closing = 3 };

struct watched_slot {
  std::atomic<int> state{slot_free};
  std::atomic<int> inside{0};  // fault handlers working on the slot
  std::atomic<std::uintptr_t> base{0};
  std::atomic<std::size_t> length{0};
  std::atomic<int> protection{0};
  std::atomic<std::atomic<bool>*> cut{nullptr};
  std::atomic<bool> replaced{false};
};
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free && std::atomic<std::size_t>::is_always_lock_free);

constinit watched_slot g_slots[kMaxWatchedMappings];
// One past the highest slot ever claimed: the handler looks no further.
constinit std::atomic<int> g_slots_used{0};

// How long unwatch waits for a handler inside the slot (it only maps zero pages).
constexpr long kUnwatchWaitNs = 2'000'000'000;

std::size_t page_rounded(std::size_t length) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (length + page - 1) / page * page;
}

}  // namespace

int watch_shared_mapping(void* base, std::size_t length, std::atomic<bool>* cut, int protection) {
  if (base == nullptr || length == 0 || cut == nullptr) return -1;
  for (int i = 0; i < kMaxWatchedMappings; ++i) {
    watched_slot& slot = g_slots[i];
    int expected = slot_free;
    if (!slot.state.compare_exchange_strong(expected, slot_claimed, std::memory_order_seq_cst)) continue;
    slot.base.store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_relaxed);
    slot.length.store(page_rounded(length), std::memory_order_relaxed);
    slot.protection.store(protection, std::memory_order_relaxed);
    slot.cut.store(cut, std::memory_order_relaxed);
    slot.replaced.store(false, std::memory_order_relaxed);
    int used = g_slots_used.load(std::memory_order_seq_cst);
    while (used < i + 1 && !g_slots_used.compare_exchange_weak(used, i + 1, std::memory_order_seq_cst)) {
    }
    slot.state.store(slot_live, std::memory_order_seq_cst);
    return i;
  }
  return -1;
}

void unwatch_shared_mapping(int index) {
  if (index < 0 || index >= kMaxWatchedMappings) return;
  watched_slot& slot = g_slots[index];
  slot.state.store(slot_closing, std::memory_order_seq_cst);
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  while (slot.inside.load(std::memory_order_seq_cst) != 0) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long elapsed = (now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec);
    if (elapsed > kUnwatchWaitNs) break;  // a handler stopped inside: not waited for beyond the bound
    ::sched_yield();
  }
  slot.cut.store(nullptr, std::memory_order_relaxed);
  slot.base.store(0, std::memory_order_relaxed);
  slot.length.store(0, std::memory_order_relaxed);
  slot.state.store(slot_free, std::memory_order_seq_cst);
}

bool mend_cut_shared_mapping(int signal_number, const siginfo_t& info) {
  if (signal_number != SIGBUS || info.si_code == BUS_ADRALN) return false;
  const auto address = reinterpret_cast<std::uintptr_t>(info.si_addr);
  const int used = g_slots_used.load(std::memory_order_seq_cst);
  for (int i = 0; i < used; ++i) {
    watched_slot& slot = g_slots[i];
    if (slot.state.load(std::memory_order_seq_cst) != slot_live) continue;
    slot.inside.fetch_add(1, std::memory_order_seq_cst);
    if (slot.state.load(std::memory_order_seq_cst) != slot_live) {
      slot.inside.fetch_sub(1, std::memory_order_seq_cst);
      continue;
    }
    const std::uintptr_t base = slot.base.load(std::memory_order_relaxed);
    const std::size_t length = slot.length.load(std::memory_order_relaxed);
    if (address < base || address - base >= length) {
      slot.inside.fetch_sub(1, std::memory_order_seq_cst);
      continue;
    }
    // Another thread of the process that faulted in the same range at the same time
    // finds it replaced already: its access is simply retried.
    if (!slot.replaced.exchange(true, std::memory_order_seq_cst)) {
      // A system call rather than mmap(): no interposed wrapper runs in the handler.
      const long mapped = ::syscall(SYS_mmap, base, length, slot.protection.load(std::memory_order_relaxed),
                                    MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapped != static_cast<long>(base)) {
        // Nothing could be put there: the fault is dispatched as it would have been.
        slot.replaced.store(false, std::memory_order_seq_cst);
        slot.inside.fetch_sub(1, std::memory_order_seq_cst);
        return false;
      }
    }
    if (std::atomic<bool>* cut = slot.cut.load(std::memory_order_relaxed)) cut->store(true, std::memory_order_seq_cst);
    slot.inside.fetch_sub(1, std::memory_order_seq_cst);
    return true;
  }
  return false;
}

}  // namespace kvn::platform::detail
