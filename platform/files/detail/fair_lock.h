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
// woken waiter to be run), and one that found it held yields the processor 3 times,
// trying again, before it takes its place. The head tries at each wake-up and every 2 ms,
// asks for the hand-over once its turn has lasted 10 ms and renews the request at each
// try; a request not renewed for 2 ms (a head the processor does not run) lets callers
// come ahead again.
//
// A waiter's own tries behind the head. A waiter behind the head looks at its line every
// 20 ms. Once the line has not moved (no waiter ahead of it left) for 20 ms, it tries the
// lock itself, as a caller with no line would, at pauses growing from 2 ms to 16 ms, or
// of 50 ms while the head is run (it asked for the hand-over within 100 ms, or became the
// head within 100 ms: such a head tries every 2 ms itself); it keeps its place while the
// lock is held. A try that finds the lock free while the head is run gives it back and
// wakes the head, unless a try 20-250 ms before found it free too with the line as it is
// (a head that is run would have taken it meanwhile): then the waiter keeps it.
//
// A head whose thread is stopped or gone once it kept its turn 50 ms, one that did not
// take the lock while a waiter behind it could (that waiter's own try got it), and any
// head once it kept its turn for 1 s has its word cleared (passed over: it joins the line
// again at its end, at most 8 times). Past the 256 places a waiter waits as a caller with
// no line does, looking at the line's count of takes.
//
// Every wait returns by the end of its limit plus one try (wait_limit, gate_file.h: its
// deadline, later while the takes counted for its key in the line keep moving), and
// fails only on its own try, whatever the words say: another account that may write the
// gate can garble them, which costs waits, never a failure while the lock is free nor the
// exclusion. Words no waiter writes (a hand-over asked in the future or over a second
// ago, for a ticket no place stands for; a place of a ticket not handed out yet) are set
// right by the next waiter that takes the lock, and the close of an opened machine writes
// the lines afresh (write_line_afresh).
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
  futex_word taker;     // the process whose take was counted last (a hint, for the lines that name a holder)
  futex_word spare[3];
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
  // until `deadline` (later while the lock keeps changing hands: wait_limit): a deadline
  // already passed makes one try. True when held; false with errno ETIMEDOUT when the
  // wait ran out (its last try found the lock held), or the try's error. `own_places`: each waiter takes its place through a
  // description of its own (the threads of a process wait for different keys at once
  // through one description, whose locks never conflict with one another). `let_go`
  // lets go of the lock a try took: a waiter behind the head that finds the lock free
  // while the head asks for it gives it back to it (none: it keeps it).
  bool take(const std::function<bool()>& try_take, gate_clock::time_point deadline, std::uint32_t key = 0,
            bool own_places = false, const std::function<void()>& let_go = {}) {
    wait_limit limit(deadline);
    return take(try_take, limit, key, own_places, let_go);
  }
  // The same within `limit` (gate_file.h), the rest of a call's wait: the lock changes
  // hands when a take of its key is counted in the line. The takes are counted by key
  // modulo 128, so on the share gate another file's takes (one whose byte is the same
  // modulo 128) count as well: a wait for a file whose holder doesn't move then lasts up
  // to the whole bound while that other file's opens go on.
  bool take(const std::function<bool()>& try_take, wait_limit& limit, std::uint32_t key = 0, bool own_places = false,
            const std::function<void()>& let_go = {});
  // After the lock of `key` was let go: wakes the first waiter of that key.
  void handed_back(std::uint32_t key = 0);
  // The takes counted for `key` so far (the line mapped for it); none without a line.
  std::optional<std::uint32_t> takes(std::uint32_t key = 0);
  // The process whose take was counted last, of any key (0: none, or no line): most
  // likely the holder of a lock of one key that a wait found held.
  pid_t last_taker();

 private:
  enum class in_line { taken, failed, timed_out, rejoin, no_place };
  // The words, mapped when first needed (and again after a cut); null without a line.
  fair_line_words* words();
  bool map_words();
  // One waiter's wait in the line (fair_lock.cpp).
  class line_wait;
  bool may_come_ahead(std::uint32_t key);
  bool retry(const std::function<bool()>& try_take, wait_limit& limit, std::uint32_t key, std::uint32_t& seen_takes);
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

// Retries `attempt` until it succeeds, fails otherwise than by a held lock, or the
// deadline passes, pausing 1 ms growing to 16 ms between tries, the last at the deadline:
// the wait of a lock that has no line. False with errno ETIMEDOUT when the deadline passed.
// Such a lock has no count of its takes to look at: the deadline stands whether or not
// the lock changes hands meanwhile.
bool retry_until(const std::function<bool()>& attempt, gate_clock::time_point deadline);

// For tests: the pause of the head of a line before it asks for the hand-over, and how
// long a head whose thread is stopped keeps its turn (0: the defaults).
void set_fair_line_pauses_for_tests(std::chrono::milliseconds handover, std::chrono::milliseconds pass_over);

}  // namespace kvn::platform::detail
