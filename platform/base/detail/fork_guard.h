// A child forked without exec goes on using the layer (a program may fork and carry on
// in both processes): it waits on no lock a thread of its parent held at the fork, and
// holds none of the parent's. The layer's in-process locks are of two kinds.
//  - Brief ones (a table's shard, a list of waiters, the lines said once): the forking
//    thread takes each around the fork, in the fixed order of `fork_rank`, and each side
//    lets go of it (the child by starting it afresh: a lock of a thread that is not the
//    child's can't be unlocked there, and a condition's waiters of the parent are not
//    the child's).
//  - Ones held across a wait on another process (the registry store's mutex, the gates'
//    process locks, the machine's making, a per-machine cache's making): no fork waits
//    for them. The child starts each afresh, with the state it guards; a per-machine
//    object of the parent (a gate's descriptor, the registry store and its SQLite
//    connection) is left in the child untouched, never used nor destroyed there, and the
//    child makes its own at its next use (`fork_generation`).
#pragma once

#include <atomic>
#include <cstdint>

namespace kvn::platform::detail {

// How many forks without exec lie between this process and the one that exec'd it: 0
// there, one more in each child (raised before the child's first call returns to it).
// What a process made for itself notes the generation, and is made again where it
// differs.
extern std::atomic<std::uint32_t> g_fork_generation;
inline std::uint32_t fork_generation() { return g_fork_generation.load(std::memory_order_acquire); }

// The brief locks taken around a fork, in the order they are taken (a lock of a lower
// rank is never waited for while one of a higher rank is held).
enum class fork_rank : int {
  machine_state,    // the machine's list of machines and of what a switch drops
  said_lines,       // the lines said once
  namespace_waits,  // the namespace lock's waits per machine
  file_locks,       // the live file objects, then each one's locks mutex
  handle_shards,    // the handle table's shards, in their order
  blocked_calls,    // the blocked calls of waits
  registry_folders, // the registry's descriptors of its folders
  sqlite,           // SQLite's own process-wide mutexes, in the order SQLite nests them
  count
};

// Registers the lock of `rank`: `take` before a fork (on the forking thread; it may wait
// for a holder that lets go soon), `release` in the parent after it, `renew` in the child
// (single-threaded: starts the lock afresh, free). Once per rank; a fork that begins
// before the registration returns neither takes nor renews it.
void guard_across_fork(fork_rank rank, void (*take)(), void (*release)(), void (*renew)());

// Runs `start_afresh` in every child forked from now on (before the child's first call
// returns to it), after the brief locks are renewed: for a lock held across a wait, which
// is put back free, its guarded state left to be made again. At most 16 of them.
void start_afresh_in_child(void (*start_afresh)());

}  // namespace kvn::platform::detail
