// The order in which the waiters of a lock between processes try it: the line of a
// gate file (objects/.namespace.lock, names.gate, share_modes.gate, the registry's
// store.sync). The lock itself stays the kernel's (a flock, or an open-file-description
// lock on a byte): it alone keeps two holders apart, and the kernel frees it when its
// holder ends. The line decides who tries first, and nothing else: it never lets a
// caller in, and it never keeps one from the lock while the lock is free.
//
// The line is kept in a page of the gate file itself (the first, unless the file keeps
// other words there: the registry's store.sync has it in its second), mapped once per
// process, file and page and watched for a cut (platform/exceptions/detail/shared_mappings.h;
// a file cut short is mapped again at its next wait): a ticket counter, a word by which
// the head of a line asks for the lock to be handed to it (and when it last asked), a
// count of the takes made through the line (by key), and per place of a ring of 256 the
// place's word (the ticket of its waiter and what that waiter waits for, its key), a
// futex word and the waiter's thread id. A waiter takes a ticket, holds a write lock on
// the byte of its place (an open-file-description lock, which the kernel frees when the
// waiter's description closes or its process ends) and writes the place's word: a place
// counts only while its byte is held and its word names the ticket, so a waiter killed
// in the line, or one that left, is passed over at once, and a ticket never stands for
// another that shares its place. The waiters of one key are served in the order of their
// tickets; waiters of different keys (the share gate's bytes) never wait for each other.
//
// A caller takes a free lock ahead of the line unless the head of its key asked for the
// hand-over (a busy lock keeps passing between running threads instead of waiting for a
// woken waiter to be run), and one that found it held yields the processor a few times,
// trying again, before it takes its place. The head tries at each wake-up and every few
// milliseconds, asks for the hand-over once its turn has lasted a few milliseconds and
// renews the request at each try; a request not renewed for a few milliseconds (a head
// the processor does not run) lets callers come ahead again. A waiter behind the head
// whose line has not moved for 20 ms tries the lock itself from then on, as a caller with
// no line would (at pauses growing to 16 ms; 50 ms while a head of its key asks), keeping
// its place while it is held; one that finds it free while the head asks gives it back to
// the head, unless it found it free 20 ms before too with the line as it is. A head whose
// thread is stopped or gone, or that did not take the lock while a waiter behind it
// could, has its word cleared (passed over: it joins the line again at its end), and any
// head once it kept its turn for a second. Past the 256 places a waiter waits as a caller
// with no line does (retry_until). Every wait returns by its deadline plus one try, and
// fails only on its own try, whatever the words say: another account that may write the
// gate can garble them, which costs waits, never a failure while the lock is free nor
// the exclusion. Words no waiter writes (a hand-over asked in the future or long ago,
// for a ticket no place stands for; a place of a ticket not handed out yet) are set
// right by the next waiter that takes the lock, and the close of an opened machine
// writes the lines afresh (write_line_afresh).
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/files/detail/gate_file.h"
#include "platform/sync/detail/futex.h"

namespace kvn::platform::detail {

// The places of the ring: a longer line's later waiters wait as a caller with no line.
inline constexpr std::uint32_t fair_line_places = 256;
// The takes are counted by key modulo this.
inline constexpr std::uint32_t fair_line_take_counts = 128;
// A key is the low 12 bits of what a waiter waits for (a share gate's byte; 0 for a lock of one).
inline constexpr std::uint32_t fair_line_key_bits = 12;

struct fair_line_words {
  futex_word next;      // the next ticket handed out
  futex_word unused;
  futex_word handover;  // ticket + 1 of the head that asked for the lock to be handed to it; 0: none
  futex_word asked_at;  // when it last asked (milliseconds of the monotonic clock)
  futex_word spare[4];
  futex_word takes[fair_line_take_counts];  // raised at each take through the line, at key % 128
  futex_word place[fair_line_places];   // the place's waiter (fair_line_place_word), 0 for none
  futex_word turn[fair_line_places];    // raised (and woken) when the place's waiter may take the lock
  futex_word thread[fair_line_places];  // the thread id of the place's waiter (a hint)
};

// The word of the place of `ticket` (its place is ticket % 256) for a waiter of `key`:
// the ticket's upper bits plus one, and the key.
constexpr std::uint32_t fair_line_place_word(std::uint32_t ticket, std::uint32_t key) {
  return (((ticket >> 8) + 1) << fair_line_key_bits) | (key & ((1u << fair_line_key_bits) - 1));
}

// The places of the lines the layer keeps (the first byte of their places' locks, and the
// page of their words): objects/.namespace.lock, names.gate and share_modes.gate; the
// registry's store.sync keeps its line in its second page (registry/detail/store_files.h).
inline constexpr off_t namespace_line_places = 0;
inline constexpr off_t names_gate_line_places = 4096;
inline constexpr off_t share_gate_line_places = 8192;

// The line of one gate file, as the waiters of one process see it: its descriptor (whose
// description takes the lock and, unless a waiter takes its own, the place's byte) and
// its mapping of the words. Threads may wait in one line at once for different keys. A
// file whose page can't be mapped (no blocks for it on a full disk, a file another
// account can't grow) has no line: its waiters try at growing pauses.
class fair_line {
 public:
  // `fd`: the gate, opened for reading and writing. `places_at`: the first byte of the
  // places' locks (bytes the lock itself never uses). `line_at`: the page of the file
  // that keeps the words (a multiple of 4096; the file is made that long plus the page
  // when the line is first used).
  fair_line(int fd, off_t places_at, off_t line_at = 0) : fd_(fd), places_at_(places_at), line_at_(line_at) {}
  ~fair_line();
  fair_line(const fair_line&) = delete;
  fair_line& operator=(const fair_line&) = delete;

  // Takes the lock through `try_take` (one try without waiting: true when it is had,
  // false with errno EAGAIN, EWOULDBLOCK or EACCES while another holds it, EINTR to try
  // again, anything else a failure) in the line's order among the waiters of `key`,
  // until `deadline`: a deadline already passed makes one try. True when held; false
  // with errno ETIMEDOUT when the deadline passed (the last try at it found the lock
  // held), or the try's error. `own_places`: each waiter takes its place through a
  // description of its own (the threads of a process wait for different keys at once
  // through one description, whose locks never conflict with one another). `let_go`
  // lets go of the lock a try took: a waiter behind the head that finds the lock free
  // while the head asks for it gives it back to it (none: it keeps it).
  bool take(const std::function<bool()>& try_take, gate_clock::time_point deadline, std::uint32_t key = 0,
            bool own_places = false, const std::function<void()>& let_go = {});
  // After the lock of `key` was let go: wakes the first waiter of that key.
  void handed_back(std::uint32_t key = 0);
  // The takes counted for `key` so far (the line mapped for it); none without a line.
  std::optional<std::uint32_t> takes(std::uint32_t key = 0);

 private:
  enum class in_line { taken, failed, timed_out, rejoin, no_place };
  // The words, mapped when first needed (and again after a cut); null without a line.
  fair_line_words* words();
  bool map_words();
  bool may_come_ahead(std::uint32_t key);
  in_line wait_in_line(const std::function<bool()>& try_take, gate_clock::time_point deadline, std::uint32_t key,
                       bool own_places, const std::function<void()>& let_go);
  bool retry(const std::function<bool()>& try_take, gate_clock::time_point deadline, std::uint32_t key);
  void taken(std::uint32_t key);
  bool place_free(int fd, std::uint32_t index) const;
  // Whether the thread that wrote the place's thread word is stopped or has ended.
  bool thread_stopped(std::uint32_t index) const;

  int fd_;
  off_t places_at_;
  off_t line_at_;
  std::atomic<fair_line_words*> words_{nullptr};
  std::atomic<bool> own_cut_{false};
  std::atomic<const std::atomic<bool>*> cut_{&own_cut_};  // the mapping's cut mark
  std::atomic<bool> mapping_{false};  // a thread maps the words
  std::atomic<std::int64_t> map_again_at_{0};  // after a failed map: not tried again before (steady ns)
  void* owned_ = nullptr;  // the mapping, when it is this object's (not the process's kept one)
  int watch_ = -1;
};

// Writes the line of the gate open at `fd` (its places' bytes from `places_at`, its words
// in the page at `line_at`) afresh, as the close of an opened machine does: no hand-over
// asked, no place whose byte is not held, and every waiter woken to look again. Nothing
// when the file has no line yet.
void write_line_afresh(int fd, off_t places_at, off_t line_at);

// Lets go of the lines this process keeps of the file open at `fd` (a store that lets go
// of its files): their descriptors are closed, and the next wait maps the file anew.
void let_go_of_kept_lines(int fd);

namespace fcfs_detail {
struct waiter;
// The queue of an in-process first-come-first-served lock: waiters on their own threads'
// stacks, linked under a short lock of its own.
class queue {
 public:
  constexpr queue() = default;
  void enter();
  void leave();
  void append(waiter& w);
  void remove(waiter& w);
  waiter* first() const { return first_; }
  // The first waiter of `key`, or null.
  waiter* first_of(std::uint32_t key) const;
  bool empty() const { return first_ == nullptr; }
  void renew();

 private:
  futex_word guard_{0};  // 0 free, 1 held, 2 held with sleepers
  waiter* first_ = nullptr;
  waiter* last_ = nullptr;
};
}  // namespace fcfs_detail

// The threads of one process in line for a lock they take through one description
// (a gate's): first come, first served, each wait with its deadline. Each waiter is a
// node on its own stack, linked in the queue while it waits: one that gives up unlinks
// itself, so any number of waiters may give up. Takes nothing from the heap.
// Zero-initialised free; a child forked bare starts it afresh (renew), as the parent's
// waiters are not the child's.
class fcfs_lock {
 public:
  constexpr fcfs_lock() = default;
  fcfs_lock(const fcfs_lock&) = delete;
  fcfs_lock& operator=(const fcfs_lock&) = delete;
  // False when the deadline passed first (the lock then held by another: the turn is
  // handed from holder to waiter directly).
  bool lock_until(gate_clock::time_point deadline);
  // The same lock for threads that come back to it at once, call after call: a caller
  // takes it free ahead of the line until the line's first waiter has waited a few
  // milliseconds (then it asks for the lock to be handed to it), so the lock passes
  // between running threads instead of waiting for each woken waiter to be run; the
  // waiters keep their order among themselves, and each tries the lock once more at its
  // deadline. A lock is taken and let go of in one of the two ways only.
  bool lock_ahead_until(gate_clock::time_point deadline);
  // Takes it so without waiting: when it is free and nobody asked for the hand-over.
  bool try_lock_ahead();
  void unlock_ahead();
  void unlock();
  // In a child forked bare, from its child handler: free, with nobody in line.
  void renew();

 private:
  fcfs_detail::queue queue_;
  bool owned_ = false;              // lock_until's form: held (under the queue's lock)
  futex_word held_{0};              // lock_ahead_until's form: 1 while held; the first waiter sleeps on it
  std::atomic<std::uint32_t> handover_{0};  // 1 once the line's first waiter asked for the hand-over
  std::atomic<std::uint32_t> waiting_{0};   // waiters in the queue (lock_ahead_until's form)
};

// A first-come-first-served lock per key of one process's threads (the share gate's
// bytes): waiters for one key are served in the order they came, waiters for different
// keys never wait for each other. As fcfs_lock: nodes on the waiters' stacks, nothing
// from the heap, renewed empty in a bare-forked child.
class fcfs_keyed_lock {
 public:
  static constexpr std::uint32_t keys = 4096;
  constexpr fcfs_keyed_lock() = default;
  fcfs_keyed_lock(const fcfs_keyed_lock&) = delete;
  fcfs_keyed_lock& operator=(const fcfs_keyed_lock&) = delete;
  bool lock_until(std::uint32_t key, gate_clock::time_point deadline);
  void unlock(std::uint32_t key);
  void renew();

 private:
  bool owned(std::uint32_t key) const { return (owned_[key / 32] >> (key % 32)) & 1; }
  void set_owned(std::uint32_t key, bool on);
  fcfs_detail::queue queue_;
  std::uint32_t owned_[keys / 32] = {};  // under the queue's lock
};

// Retries `attempt` until it succeeds, fails otherwise than by a held lock, or the
// deadline passes, pausing 1 ms growing to 16 ms between tries, the last at the deadline:
// the wait of a lock that has no line. False with errno ETIMEDOUT when the deadline passed.
bool retry_until(const std::function<bool()>& attempt, gate_clock::time_point deadline);

// For tests: the pause of the head of a line before it asks for the hand-over, and how
// long a head whose thread is stopped keeps its turn (0: the defaults).
void set_fair_line_pauses_for_tests(std::chrono::milliseconds handover, std::chrono::milliseconds pass_over);

}  // namespace kvn::platform::detail
