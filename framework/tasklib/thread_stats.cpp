/*
 * Reads cycle counts and times of threads from the system and keeps reference-counted records by
 * thread id in one process-wide table. The table operations first fetch the singleton and answer
 * an empty, zero or false result when there is none. Otherwise they work on the map under its SRW
 * lock and hand out copies, so no caller holds a reference into the map once the lock is released.
 * Only add_ref creates entries; the other operations leave an unknown thread id alone.
 */
#include "framework/tasklib/thread_stats.h"

#include <exception>

#include "framework/core/singleton.h"
#include "framework/core/srw_guards.h"
#include "platform/system/system_time.h"
#include "platform/threads/thread.h"

namespace kvn::perfstats {
namespace {

// The widening cast has to come before the shift, because shifting a 32-bit DWORD by 32 is
// undefined. High part 1 and low part 2 give 0x100000002.
std::uint64_t filetime_value(const FILETIME& time) noexcept {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

kvn::lifetime::basic_singleton<ThreadStats, kvn::lifetime::const_longevity_traits<10>>& table_slot() {
  static kvn::lifetime::basic_singleton<ThreadStats, kvn::lifetime::const_longevity_traits<10>> slot;
  return slot;
}

// Exclusive for the scope, except while the loader shuts down: other threads
// are gone then and the lock's state means nothing.
class table_lock {
 public:
  explicit table_lock(SRWLOCK& lock) noexcept : lock_(&lock) {
    if (kvn::threading::dll_shutdown_in_progress()) return;
    AcquireSRWLockExclusive(lock_);
    owns_ = true;
  }
  // owns_ is still false when the constructor returned early, which tells the release that nothing
  // was acquired.
  ~table_lock() { kvn::threading::release_srw_exclusive(lock_, owns_); }
  table_lock(const table_lock&) = delete;
  table_lock& operator=(const table_lock&) = delete;

 private:
  SRWLOCK* lock_;
  bool owns_ = false;
};

}  // namespace

thread_times_record read_thread_times(HANDLE thread, const thread_times_record& record) noexcept {
  thread_times_record result = record;
  ULONG64 cycles = 0;
  if (QueryThreadCycleTime(thread, &cycles)) {
    result.cycle_time = cycles;
    result.has_cycle_time = true;
  }
  FILETIME creation{}, exit{}, kernel{}, user{};
  // Kernel and user time are durations, not points in time, so they are stored without the epoch
  // shift.
  if (GetThreadTimes(thread, &creation, &exit, &kernel, &user)) {
    // Creation and exit time move from the FILETIME epoch to 1970.
    result.times = {filetime_value(creation) - kvn::platform::filetime_unix_epoch,
                    filetime_value(exit) - kvn::platform::filetime_unix_epoch, filetime_value(kernel),
                    filetime_value(user)};
    result.has_times = true;
  }
  return result;
}

thread_times_record read_current_thread_times(const thread_times_record& record) noexcept {
  return read_thread_times(GetCurrentThread(), record);
}

ThreadStats::ThreadStats() : entries_(8) { entries_.max_load_factor(1.0f); }

ThreadStats* ThreadStats::find() noexcept {
  try {
    return &table_slot().get();
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool ThreadStats::exists() noexcept {
  try {
    return table_slot().is_alive();
  } catch (const std::exception&) {
    return false;
  }
}

thread_times_record ThreadStats::add_ref(DWORD thread_id) {
  ThreadStats* table = exists() ? find() : nullptr;
  if (table == nullptr) return {};
  table_lock guard(table->lock_);
  // operator[] creates a missing entry with an empty record and 0 references, so the first call
  // for a thread leaves the count at 1.
  entry& found = table->entries_[thread_id];
  ++found.references;
  return found.record;
}

thread_times_record ThreadStats::release(DWORD thread_id) {
  ThreadStats* table = find();
  if (table == nullptr) return {};
  table_lock guard(table->lock_);
  auto found = table->entries_.find(thread_id);
  if (found == table->entries_.end()) return {};
  // The copy must be taken before the erase, which destroys the record. With two references, the
  // first release leaves 1 and keeps the entry, and the second erases it.
  const thread_times_record copy = found->second.record;
  if (--found->second.references <= 0) table->entries_.erase(found);
  return copy;
}

std::int64_t ThreadStats::reference_count(DWORD thread_id) {
  ThreadStats* table = find();
  if (table == nullptr) return 0;
  table_lock guard(table->lock_);
  auto found = table->entries_.find(thread_id);
  return found == table->entries_.end() ? 0 : found->second.references;
}

bool ThreadStats::set_counters(DWORD thread_id, const std::array<std::uint64_t, 4>& counters) {
  ThreadStats* table = find();
  if (table == nullptr) return false;
  table_lock guard(table->lock_);
  auto found = table->entries_.find(thread_id);
  if (found == table->entries_.end()) return false;
  found->second.record.counters = counters;
  found->second.record.has_counters = true;
  return true;
}

}  // namespace kvn::perfstats
