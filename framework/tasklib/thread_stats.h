// Per-thread time records of the performance measurement: a thread's cycle
// count, its GetThreadTimes values and four optional counters, and
// `kvn::perfstats::ThreadStats`, the process's table of reference-counted
// records by thread id (lifetime singleton of longevity 10, so it outlives every
// module; after its destruction the operations answer empty records).
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>

#include "platform/base/win_types.h"
#include "platform/sync/sync_srwlock.h"

namespace kvn::perfstats {

// Three optional parts, each followed by its own "present" byte.
struct thread_times_record {
  std::uint64_t cycle_time = 0;
  bool has_cycle_time = false;
  // Creation and exit time (100 ns units since 1970-01-01 UTC), kernel and user
  // time (100 ns units).
  std::array<std::uint64_t, 4> times{};
  bool has_times = false;
  // Filled by nothing in this program; carried along and compared when present.
  std::array<std::uint64_t, 4> counters{};
  bool has_counters = false;
};
static_assert(sizeof(thread_times_record) == 96);

// A copy of `record` with the cycle time and the thread times of `thread`
// replaced where those calls succeed (a failed call leaves its part as it was).
thread_times_record read_thread_times(HANDLE thread, const thread_times_record& record) noexcept;
thread_times_record read_current_thread_times(const thread_times_record& record) noexcept;

class ThreadStats {
 public:
  ThreadStats();
  ThreadStats(const ThreadStats&) = delete;
  ThreadStats& operator=(const ThreadStats&) = delete;

  // Creates the table on first use; false once exit processing destroyed it.
  static bool exists() noexcept;
  // Finds or creates the entry of `thread_id`, counts one more reference and
  // returns a copy of its record; an empty record when the table is gone.
  static thread_times_record add_ref(DWORD thread_id);
  // Copies the entry's record, counts one reference less and erases the entry
  // at 0; an empty record (and no change) when there is no entry.
  static thread_times_record release(DWORD thread_id);
  // The entry's reference count; 0 when there is none.
  static std::int64_t reference_count(DWORD thread_id);
  // Stores the four counters of an existing entry (marking them present); false
  // when the thread has no entry.
  static bool set_counters(DWORD thread_id, const std::array<std::uint64_t, 4>& counters);

 private:
  struct entry {
    thread_times_record record;
    std::int64_t references = 0;
  };
  static ThreadStats* find() noexcept;

  SRWLOCK lock_ = SRWLOCK_INIT;
  std::unordered_map<DWORD, entry> entries_;
};

}  // namespace kvn::perfstats
