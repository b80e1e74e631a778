// What a child forked without exec may do with the layer. The threads of a process are
// of two kinds:
//  - the layer's own, which run only the layer's code: the machine's folder watch, the
//    children's reaper (waitable_process.cpp), the registry's key-watch thread
//    (registry_notify.cpp), the pipe listeners (pipe_endpoint.cpp), the directory-change
//    monitor (directory_changes.cpp) and the thread pool's wait threads
//    (threadpool_wait.cpp) but while they run a callback registered to run on them;
//  - the program's: every thread that runs the program's code, those the layer starts to
//    run it too (thread pool workers, a wait thread while it runs a callback registered
//    with WT_EXECUTEINWAITTHREAD, the RPC runtime's threads, which run a server's
//    procedures in place and hand replies to the program's calls, asynchronous name
//    resolution and HTTP requests, the debugger's threads).
// A child forked while no other thread of its program is inside a layer call goes on
// using the layer (a program may fork and carry on in both processes), whatever the
// layer's own threads were doing: it waits on no lock one of them held at the fork, and
// holds none of the parent's. A child forked while another thread of its program may be
// inside a layer call may make only async-signal-safe calls until it execs, as POSIX
// allows a child of a multithreaded process: the layer guards there what it guards, and
// promises nothing more. The parent never waits at a fork but for brief locks' holders.
//
// The layer's in-process locks are of two kinds.
//  - Brief ones (a table's shard, a list of waiters, the lines said once, SQLite's own):
//    the forking thread takes each around the fork, in the fixed order of `fork_rank`, and
//    each side lets go of it (the child by starting it afresh: a lock of a thread that is
//    not the child's can't be unlocked there, and a condition's waiters of the parent are
//    not the child's). No code holds one while it takes one of an earlier rank.
//  - Ones held across a wait on anything (the registry store's mutex, the gates' process
//    locks, the machine's making, a per-machine cache's making, the pipe listeners' list,
//    the store VFS's lists, the session record's), and the other locks the layer's own
//    threads take (the fit's, the reaper's, the directory-change monitor's, the wait
//    threads', the thread pool's queue's, the registry's fit list's): no fork waits for
//    them. The child starts each afresh, with the state it guards (`start_afresh_in_child`);
//    a per-machine object of the parent (a gate's descriptor, the registry store and its
//    SQLite connection) is left in the child untouched, never used nor destroyed there, and
//    the child makes its own at its next use (`fork_generation`). What a layer thread makes
//    at its first use is made without a lock, or before the thread starts.
// The child handlers take no lock another thread may hold, and allocate nothing.
//
// The C library's allocator keeps itself usable in a child; the test configuration's does
// not: the address sanitizer's runtime keeps locks of its own (one per size of block, the
// large blocks', its list of threads) and takes none of them around a fork, so the child
// of a fork made while another thread was inside `malloc` or `free`, or starting or ending,
// would wait for good at its next allocation of that size, or at its first thread. Where
// the runtime is linked into the program, the fork guard takes those locks as well, the
// last of all at a fork (after every other handler, which may allocate) and the first let
// go in both processes. Left as they are: the runtime's records of allocation stacks
// (taking their million bucket locks would cost each fork tens of milliseconds; a child
// waits on one only where it records the very stack another thread was recording) and its
// quarantine's, held for a moment while a thread hands on a megabyte of freed blocks.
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
  sqlite,           // SQLite's own process-wide mutexes, in an order that agrees with its nesting
  count
};

// Registers the lock of `rank`: `take` before a fork (on the forking thread; it may wait
// for a holder that lets go soon), `release` in the parent after it, `renew` in the child
// (single-threaded: starts the lock afresh, free). Once per rank; a fork that begins
// before the registration returns neither takes nor renews it.
void guard_across_fork(fork_rank rank, void (*take)(), void (*release)(), void (*renew)());

// For tests: takes the sanitizer allocator's locks as a thread inside the allocator holds
// them, or lets go of them. False where the program has none that the fork guard takes
// (a release build, or the sanitizer's runtime linked as a shared library, whose locks
// can't be reached): a fork then leaves them as it finds them.
bool hold_allocator_for_testing();
void let_go_of_allocator_for_testing();

// Runs `start_afresh` in every child forked from now on (before the child's first call
// returns to it), after the brief locks are renewed: for a lock no fork takes, which is
// put back free, its guarded state left to be made again. At most 32 of them (they may be
// registered as the program starts). Like every child handler, it takes no lock and
// allocates nothing.
void start_afresh_in_child(void (*start_afresh)());

// A process-wide object made at its first use without a lock (a fork never finds it half
// made) and never destroyed, so that exit-time code and the layer's threads use it to the
// end. A child forked without exec starts with none and makes its own at its next use: the
// parent's, whose lock a thread of the parent may have held at the fork, is kept
// reachable, never used nor destroyed there. Declared `constinit` at namespace scope, with
// `forget` registered by start_afresh_in_child.
template <class T>
class made_anew_in_child {
 public:
  constexpr made_anew_in_child() = default;
  made_anew_in_child(const made_anew_in_child&) = delete;
  made_anew_in_child& operator=(const made_anew_in_child&) = delete;

  T& get() {
    T* now = now_.load(std::memory_order_acquire);
    if (now != nullptr) return *now;
    auto* fresh = new T();
    if (now_.compare_exchange_strong(now, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
    return *now;
  }

  // In a child handler: the child makes its own at its next use.
  void forget() {
    left_at_fork_.store(now_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    now_.store(nullptr, std::memory_order_release);
  }

 private:
  std::atomic<T*> now_{nullptr};
  std::atomic<T*> left_at_fork_{nullptr};  // the parent's, kept reachable in a child
};

}  // namespace kvn::platform::detail
