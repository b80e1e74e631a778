// The order in which the waiters of a lock between processes try it: the line of a
// gate file (objects/.namespace.lock, names.gate, share_modes.gate). The lock itself stays the kernel's
// (a flock, or an open-file-description lock on a byte): it alone keeps two holders
// apart, and the kernel frees it when its holder ends. The line only decides who tries
// next; it never lets a caller in.
//
// The line is kept in a page of the gate file itself (the first, unless the file keeps
// other words there: the registry's store.sync has it in its second), mapped once per
// process, file and page and watched for a cut (platform/exceptions/detail/shared_mappings.h): a ticket
// counter, the ticket whose turn it is, a word by which the waiter at the head asks for
// the lock to be handed to it (and when it last asked), and per place of a ring a futex
// word and the place's thread id. A waiter takes a ticket and holds a write lock on the
// byte of its place (an open-file-description lock of its own description, which the
// kernel frees when the waiter's process ends): so a waiter killed in the line is told
// from a live one, and passed over at once. A head whose thread is stopped or gone (its
// place held by a copy of its description) is passed over once nothing has moved for a
// moment, any head once nothing has moved for a second. A caller takes a free lock ahead
// of the line unless the head asked for the hand-over (a busy lock keeps passing between
// running threads instead of waiting for a woken waiter to be run), and one that found
// it held yields the processor a few times, trying again, before it takes its place. The
// head asks once its turn has lasted a few milliseconds, renews the request at each try,
// and one not renewed for a few milliseconds (a head the processor does not run) lets
// callers come ahead again. Every wait keeps its deadline, whatever the words say: another account
// that may write the gate can garble them, which costs waits within the limit, never the
// exclusion.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/files/detail/gate_file.h"
#include "platform/sync/detail/futex.h"

namespace kvn::platform::detail {

// The places of the ring: a line longer than that waits as the lock did without one
// (tries at growing pauses).
inline constexpr std::uint32_t fair_line_places = 256;

struct fair_line_words {
  futex_word next;     // the next ticket handed out
  futex_word serving;  // the ticket whose turn it is
  futex_word handover; // the head's ticket + 1 once it asked for the lock to be handed to it; else 0
  futex_word asked_at; // when the head last asked (milliseconds of the monotonic clock)
  futex_word turn[fair_line_places];  // raised (and woken) when the place's waiter's turn may have come
  futex_word thread[fair_line_places];  // the thread id of the place's waiter (a hint: its lock decides)
};

// The line of one gate file, as one waiter (or one process's waiting thread) sees it: its
// descriptor (whose description takes the lock and the place's byte) and its mapping of
// the words. A file whose first page can't be mapped (no blocks for it on a full disk,
// a file another account can't grow) has no line: its waiters try at growing pauses.
class fair_line {
 public:
  // `fd`: the gate, opened for reading and writing. `places_at`: the first byte of the
  // places' locks (bytes the lock itself never uses). `line_at`: the page of the file
  // that keeps the words (a multiple of 4096; the file is made that long plus the page
  // when the line is first needed).
  fair_line(int fd, off_t places_at, off_t line_at = 0) : fd_(fd), places_at_(places_at), line_at_(line_at) {}
  ~fair_line();
  fair_line(const fair_line&) = delete;
  fair_line& operator=(const fair_line&) = delete;

  // Takes the lock through `try_take` (one try without waiting: true when it is had,
  // false with errno EAGAIN, EWOULDBLOCK or EACCES while another holds it, EINTR to try
  // again, anything else a failure) in the line's order, until `deadline`. True when
  // held; false with errno ETIMEDOUT when the deadline passed, or the try's error.
  bool take(const std::function<bool()>& try_take, gate_clock::time_point deadline);
  // After the lock was let go: hands the turn on and wakes the waiter whose turn it is.
  void handed_back();


 private:
  bool usable() const;
  // Maps the words when the line is first needed: a lock nobody waits for costs a read.
  bool mapped();
  // The lock of `type` on the byte of the ticket's place.
  struct flock place_lock(short type, std::uint32_t ticket) const;
  bool place_held(std::uint32_t ticket) const;
  // Whether the thread that wrote the place's word is stopped or has ended.
  bool head_stopped(std::uint32_t ticket) const;
  bool take_place(std::uint32_t ticket);
  void let_go_of_place(std::uint32_t ticket);
  void pass_turn(std::uint32_t from);
  void wake_turn();

  int fd_;
  off_t places_at_;
  off_t line_at_;
  fair_line_words* words_ = nullptr;
  std::atomic<bool> own_cut_{false};
  const std::atomic<bool>* cut_ = &own_cut_;  // the mapping's cut mark
  bool owned_ = false;  // the mapping is this object's (not the process's kept one)
  int watch_ = -1;
  bool map_tried_ = false;
  bool ticketed_ = false;   // the lock is held through a ticket
  std::uint32_t ticket_ = 0;
};

// The threads of one process in line for a lock they take through one description
// (a gate's): first come, first served, each wait with its deadline. A waiter that gives
// up leaves its ticket marked, and the turn passes over it. Zero-initialised free; a child
// forked bare starts it afresh (renew), as the parent's waiters are not the child's.
class fcfs_lock {
 public:
  constexpr fcfs_lock() = default;
  fcfs_lock(const fcfs_lock&) = delete;
  fcfs_lock& operator=(const fcfs_lock&) = delete;
  // False when the deadline passed first.
  bool lock_until(gate_clock::time_point deadline);
  // The same lock for threads that come back to it at once, call after call: a caller
  // takes it free ahead of the line until the line's first waiter has waited a few
  // milliseconds (then it asks for the lock to be handed to it), so the lock passes
  // between running threads instead of waiting for each woken waiter to be run; the
  // waiters keep their order among themselves. A lock is taken and let go of in one of
  // the two ways only.
  bool lock_ahead_until(gate_clock::time_point deadline);
  // Takes it so without waiting: when it is free and nobody asked for the hand-over.
  bool try_lock_ahead();
  void unlock_ahead();
  void unlock();
  // In a child forked bare, from its child handler: free, with nobody in line.
  void renew();

 private:
  static constexpr std::uint32_t marks = 1024;
  void advance(std::uint32_t from);
  // Waits for the ticket's turn in the line until the deadline; false (its turn passed
  // on, now or later) when the deadline passed first.
  bool wait_turn(std::uint32_t ticket, gate_clock::time_point deadline);

  futex_word next_{0};
  futex_word serving_{0};
  std::atomic<std::uint32_t> left_[marks] = {};  // ticket + 1 of a waiter that gave up
  futex_word turns_[marks] = {};  // raised (and woken) when a ticket's turn comes: its waiter sleeps on it
  futex_word held_{0};            // 1 while held (lock_ahead_until); the line's first waiter sleeps on it
  std::atomic<std::uint32_t> handover_{0};  // 1 once the line's first waiter asked for the hand-over
};

// Retries `attempt` until it succeeds, fails otherwise than by a held lock, or the
// deadline passes, pausing 1 ms growing to 16 ms between tries: the wait of a lock
// that has no line. False with errno ETIMEDOUT when the deadline passed.
bool retry_until(const std::function<bool()>& attempt, gate_clock::time_point deadline);

// For tests: the pause of the head of a line before it asks for the hand-over, and how
// long nothing moves before a stopped head is passed over (also the least a line stalls
// before any head is; 0: the defaults).
void set_fair_line_pauses_for_tests(std::chrono::milliseconds handover, std::chrono::milliseconds pass_over);

}  // namespace kvn::platform::detail
