#include "platform/files/detail/fair_lock.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "platform/base/detail/shared_file.h"
#include "platform/files/detail/lock_waits.h"
#include "platform/exceptions/detail/shared_mappings.h"

namespace kvn::platform::detail {

namespace {

constexpr off_t line_page = 4096;
static_assert(sizeof(fair_line_words) <= static_cast<std::size_t>(line_page));

std::atomic<std::int64_t> g_handover_ms{0};
std::atomic<std::int64_t> g_pass_over_ms{0};

// How long the head of the line waits, once its turn came, before it asks for the
// hand-over: some milliseconds, so that a lock passed between running threads is not
// held up for each woken waiter to be run, and the line still moves by one at least that
// often.
gate_clock::duration handover_pause() {
  const std::int64_t ms = g_handover_ms.load(std::memory_order_relaxed);
  return std::chrono::milliseconds(ms > 0 ? ms : 10);
}

// How long a head whose thread is stopped or gone keeps its turn, and how long one keeps
// it that did not take the lock while a waiter behind it could.
gate_clock::duration pass_over_pause() {
  const std::int64_t ms = g_pass_over_ms.load(std::memory_order_relaxed);
  return std::chrono::milliseconds(ms > 0 ? ms : 50);
}

// Tickets as a place's word keeps them: 28 bits (the place gives the lowest 8).
constexpr std::uint32_t ticket_mask = 0x0FFFFFFF;
constexpr std::uint32_t key_mask = (1u << fair_line_key_bits) - 1;

std::uint32_t word_ticket(std::uint32_t word, std::uint32_t index) {
  return ((((word >> fair_line_key_bits) - 1) & 0xFFFFF) << 8) | index;
}
std::uint32_t word_key(std::uint32_t word) { return word & key_mask; }
// Whether the ticket `a` came before `b` (both as places keep them).
bool came_before(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t distance = (b - a) & ticket_mask;
  return distance != 0 && distance < (1u << 27);
}

timespec monotonic(gate_clock::time_point at) {
  const auto since = at.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  return timespec{static_cast<time_t>(seconds.count()),
                  static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
}

// One try: 1 held, 0 held by another, -1 failed (errno kept).
int attempt(const std::function<bool()>& try_take) {
  for (;;) {
    if (try_take()) return 1;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EACCES || errno == EWOULDBLOCK ? 0 : -1;
  }
}

// The monotonic clock in milliseconds, as the line's words keep it (wrapping).
std::uint32_t now_ms() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(gate_clock::now().time_since_epoch()).count());
}

// How long ago the head asked for the hand-over (negative: a time in the future).
std::int32_t asked_ago(const fair_line_words& words) {
  return static_cast<std::int32_t>(now_ms() - words.asked_at.load());
}

// What this process saw of the hand-over requests of its lines: the request, and the
// takes of its key counted when it was first seen. A head that asks takes the lock at
// its next let-go; one whose request stays while the lock changed hands twice is not
// taking it (another account's words): its request holds nobody back.
struct asker_seen {
  std::atomic<const fair_line_words*> words{nullptr};
  std::atomic<std::uint64_t> seen{0};  // the request << 32 | the takes then
};
constexpr int askers_kept = 32;
constinit asker_seen g_askers[askers_kept];

bool asker_idle(const fair_line_words& words, std::uint32_t handover, std::uint32_t key) {
  const std::uint32_t takes = words.takes[key % fair_line_take_counts].load();
  asker_seen* slot = nullptr;
  for (asker_seen& kept : g_askers) {
    const fair_line_words* in = kept.words.load(std::memory_order_acquire);
    if (in == &words) {
      slot = &kept;
      break;
    }
    if (in == nullptr && kept.words.compare_exchange_strong(in, &words)) {
      slot = &kept;
      break;
    }
    if (in == &words) {
      slot = &kept;
      break;
    }
  }
  if (slot == nullptr) return false;
  const std::uint64_t seen = slot->seen.load(std::memory_order_relaxed);
  if (static_cast<std::uint32_t>(seen >> 32) != handover) {
    slot->seen.store(static_cast<std::uint64_t>(handover) << 32 | takes, std::memory_order_relaxed);
    return false;
  }
  return takes - static_cast<std::uint32_t>(seen) >= 2;
}

// Whether a head waiting for `key` asked for the hand-over within `within_ms`: the word
// names a ticket whose place stands for a waiter of that key, and that head takes the
// lock when it can.
bool asked_by_head_of(const fair_line_words& words, std::uint32_t key, std::int32_t within_ms) {
  const std::uint32_t handover = words.handover.load();
  if (handover == 0) return false;
  const std::int32_t ago = asked_ago(words);
  if (ago < 0 || ago > within_ms) return false;
  const std::uint32_t ticket = handover - 1;
  if (words.place[ticket % fair_line_places].load() != fair_line_place_word(ticket, key)) return false;
  return !asker_idle(words, handover, key);
}

struct flock byte_lock(short type, off_t byte) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return lock;
}

bool byte_free(int fd, off_t byte) {
  struct flock probe = byte_lock(F_WRLCK, byte);
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;  // can't tell: taken for held
  return probe.l_type == F_UNLCK;
}

}  // namespace

namespace {

// Tries until the lock is had, a try fails otherwise than by a held lock, or the limit's
// last try found it held, pausing 1 ms growing to 16 ms between tries. `look(now)` notes
// in the limit whether the lock changed hands.
template <typename Look>
bool retry_within(const std::function<bool()>& attempt_once, wait_limit& limit, Look look) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (attempt_once()) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES && errno != EWOULDBLOCK) return false;
    const auto now = gate_clock::now();
    look(now);
    const auto until = limit.until();
    if (now >= until) {
      errno = ETIMEDOUT;
      return false;
    }
    std::this_thread::sleep_for(std::min<gate_clock::duration>(pause, until - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
  }
}

}  // namespace

bool retry_until(const std::function<bool()>& attempt_once, gate_clock::time_point deadline) {
  const noted_lock_wait noted;
  wait_limit limit(deadline);
  return retry_within(attempt_once, limit, [](gate_clock::time_point) {});
}

void set_fair_line_pauses_for_tests(std::chrono::milliseconds handover, std::chrono::milliseconds pass_over) {
  g_handover_ms.store(handover.count());
  g_pass_over_ms.store(pass_over.count());
}

// ---- the lines between processes ---------------------------------------------------------

namespace {

// The lines this process keeps mapped, one per gate file and page (its device, inode and
// the page's offset): a waiter of the namespace lock opens the file anew at each call, and
// mapping it at each would cost every thread of the process the address space's lock.
// Never unmapped (a child forked bare uses the same shared page); past the last entry a
// waiter maps the file for its own wait. An entry whose mapping was cut is left (a thread
// may still read it), and the file is mapped again.
struct kept_line {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 in use, 3 of a removed or cut file
  dev_t device = 0;
  ino_t inode = 0;
  off_t at = 0;
  int fd = -1;  // the file, to tell when it was removed (its inode may be another file's then)
  fair_line_words* words = nullptr;
  std::atomic<bool> cut{false};
};
constexpr int kept_lines = 64;
constinit kept_line g_kept[kept_lines];

kept_line* find_kept(const struct stat& st, off_t at) {
  for (kept_line& kept : g_kept) {
    if (kept.state.load(std::memory_order_acquire) != 2 || kept.device != st.st_dev || kept.inode != st.st_ino ||
        kept.at != at)
      continue;
    struct stat now{};
    if (!kept.cut.load() && ::fstat(kept.fd, &now) == 0 && now.st_nlink > 0) return &kept;
    // The file was removed (a machine folder removed), and a new one has its inode; or it
    // was cut short under the mapping: the mapping stays (a thread may still read it),
    // unused.
    int in_use = 2;
    kept.state.compare_exchange_strong(in_use, 3);
  }
  return nullptr;
}

}  // namespace

void let_go_of_kept_lines(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return;
  for (kept_line& kept : g_kept) {
    if (kept.state.load(std::memory_order_acquire) != 2 || kept.device != st.st_dev || kept.inode != st.st_ino)
      continue;
    int in_use = 2;
    if (!kept.state.compare_exchange_strong(in_use, 3)) continue;
    // The mapping stays (a thread may still read it); the file is held no more.
    const int held = kept.fd;
    kept.fd = -1;
    ::close(held);
  }
}

fair_line::~fair_line() {
  if (owned_ == nullptr) return;
  unwatch_shared_mapping(watch_);
  ::munmap(owned_, line_page);
}

fair_line_words* fair_line::words() {
  if (fd_ < 0) return nullptr;
  fair_line_words* words = words_.load(std::memory_order_acquire);
  if (words != nullptr && !cut_.load(std::memory_order_acquire)->load()) return words;
  if (!map_words()) return nullptr;
  words = words_.load(std::memory_order_acquire);
  return words != nullptr && !cut_.load(std::memory_order_acquire)->load() ? words : nullptr;
}

bool fair_line::map_words() {
  const auto now = gate_clock::now().time_since_epoch().count();
  if (now < map_again_at_.load()) return false;
  // One thread maps; the others wait for it a little, then go without the line.
  bool busy = false;
  for (int look = 0; !mapping_.compare_exchange_strong(busy, true); ++look) {
    busy = false;
    if (look >= 200) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    fair_line_words* words = words_.load(std::memory_order_acquire);
    if (words != nullptr && !cut_.load(std::memory_order_acquire)->load()) return true;
  }
  fair_line_words* words = words_.load(std::memory_order_acquire);
  if (words != nullptr && !cut_.load(std::memory_order_acquire)->load()) {
    mapping_.store(false);
    return true;
  }
  const auto done = [&](bool mapped) {
    if (!mapped)
      map_again_at_.store(gate_clock::now().time_since_epoch().count() +
                          std::chrono::duration_cast<gate_clock::duration>(std::chrono::milliseconds(100)).count());
    mapping_.store(false);
    return mapped;
  };
  struct stat st{};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return done(false);
  if (kept_line* kept = find_kept(st, line_at_)) {
    cut_.store(&kept->cut, std::memory_order_release);
    words_.store(kept->words, std::memory_order_release);
    return done(true);
  }
  // The page is given its blocks before it is mapped: a store into a hole faults on a
  // full disk. A file another process cuts short later reads as zeros (the watch), and is
  // mapped again at its next wait.
  const off_t end = line_at_ + line_page;
  if (st.st_size < end && ::ftruncate(fd_, end) != 0) return done(false);
  if ((st.st_size < end || st.st_blocks * 512 < end) && reserve_blocks(fd_, line_at_, line_page) != 0)
    return done(false);
  void* view = ::mmap(nullptr, line_page, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, line_at_);
  if (view == MAP_FAILED) return done(false);
  for (kept_line& kept : g_kept) {
    int expected = 0;
    if (!kept.state.compare_exchange_strong(expected, 1)) continue;
    // A description of its own that can take no lock: a copy of the waiter's would keep
    // its locks alive in a bare-forked child.
    const int path_fd = ::open(("/proc/self/fd/" + std::to_string(fd_)).c_str(), O_PATH | O_CLOEXEC);
    if (path_fd < 0 || watch_shared_mapping(view, line_page, &kept.cut) < 0) {
      if (path_fd >= 0) ::close(path_fd);
      kept.state.store(0);
      break;
    }
    kept.fd = path_fd;
    kept.device = st.st_dev;
    kept.inode = st.st_ino;
    kept.at = line_at_;
    kept.words = static_cast<fair_line_words*>(view);
    kept.state.store(2, std::memory_order_release);
    cut_.store(&kept.cut, std::memory_order_release);
    words_.store(kept.words, std::memory_order_release);
    return done(true);
  }
  // A mapping of this object's own. One cut before is left mapped (another thread may
  // still read it) and no longer watched.
  if (owned_ != nullptr) {
    unwatch_shared_mapping(watch_);
    watch_ = -1;
  }
  own_cut_.store(false);
  const int watch = watch_shared_mapping(view, line_page, &own_cut_);
  if (watch < 0) {
    ::munmap(view, line_page);
    return done(false);
  }
  watch_ = watch;
  owned_ = view;
  cut_.store(&own_cut_, std::memory_order_release);
  words_.store(static_cast<fair_line_words*>(view), std::memory_order_release);
  return done(true);
}

bool fair_line::place_free(int fd, std::uint32_t index) const {
  return byte_free(fd, places_at_ + static_cast<off_t>(index));
}

bool fair_line::thread_stopped(std::uint32_t index) const {
  fair_line_words* words = words_.load(std::memory_order_acquire);
  if (words == nullptr) return false;
  const std::uint32_t thread = words->thread[index].load();
  if (thread == 0) return false;
  // "<tid> (<name>) <state> ...": the state follows the last ')'.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", thread);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;  // gone: a copy of its description holds the place
  char text[512];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  const char* close = std::strrchr(text, ')');
  if (close == nullptr || close[1] != ' ') return false;
  return close[2] == 'T' || close[2] == 't';
}

namespace {

// The first waiter of `key` in the line that came before `ticket` (all of them when
// `ticket` is none), and how many such words there are. A first one whose place's byte is
// free (its waiter ended, or left) has its word cleared, and the next is looked at.
struct first_waiter {
  std::uint32_t ahead = 0;  // words of the key before the ticket
  int index = -1;           // the first's place, or -1: none
  std::uint32_t word = 0;
};

template <typename Free>
first_waiter first_of_key(fair_line_words& words, std::uint32_t key, std::optional<std::uint32_t> ticket, int own,
                          Free free) {
  for (std::uint32_t round = 0; round < fair_line_places; ++round) {
    first_waiter first;
    std::uint32_t first_ticket = 0;
    for (std::uint32_t index = 0; index < fair_line_places; ++index) {
      if (static_cast<int>(index) == own) continue;
      const std::uint32_t word = words.place[index].load(std::memory_order_relaxed);
      if (word == 0 || word_key(word) != key) continue;
      const std::uint32_t its = word_ticket(word, index);
      if (ticket && !came_before(its, *ticket)) continue;
      ++first.ahead;
      if (first.index < 0 || came_before(its, first_ticket)) {
        first.index = static_cast<int>(index);
        first.word = word;
        first_ticket = its;
      }
    }
    if (first.index < 0 || !free(static_cast<std::uint32_t>(first.index))) return first;
    std::uint32_t gone = first.word;
    words.place[first.index].compare_exchange_strong(gone, 0);
  }
  return {};
}

void wake_place(fair_line_words& words, std::uint32_t index) {
  futex_word& turn = words.turn[index];
  turn.fetch_add(1);
  futex_wake(turn, INT_MAX);
}

// Passes over the waiter of the place `index`, whose word was `word`: it no longer counts,
// and, woken, joins the line again at its end.
void pass_over(fair_line_words& words, std::uint32_t index, std::uint32_t word) {
  std::uint32_t expected = word;
  if (!words.place[index].compare_exchange_strong(expected, 0)) return;
  const std::uint32_t ticket = word_ticket(word, index);
  const std::uint32_t handover = words.handover.load();
  if (handover != 0 && ((handover - 1) & ticket_mask) == ticket) {
    std::uint32_t asked = handover;
    words.handover.compare_exchange_strong(asked, 0);
  }
  wake_place(words, index);
}

}  // namespace

namespace {

// A hand-over asked for longer ago than this by a head that has not tried since lets
// callers come ahead again: a head the processor does not run keeps nobody from a free
// lock for longer.
constexpr std::int32_t handover_hold_ms = 2;
// A hand-over asked for longer ago than this, or in the future, is no head's: the next
// taker of the lock clears it.
constexpr std::int32_t handover_stale_ms = 1000;

}  // namespace

bool fair_line::may_come_ahead(std::uint32_t key) {
  fair_line_words* words = this->words();
  return words == nullptr || !asked_by_head_of(*words, key, handover_hold_ms);
}

std::optional<std::uint32_t> fair_line::takes(std::uint32_t key) {
  fair_line_words* words = this->words();
  if (words == nullptr) return std::nullopt;
  return words->takes[(key & key_mask) % fair_line_take_counts].load();
}

pid_t fair_line::last_taker() {
  fair_line_words* words = this->words();
  return words == nullptr ? 0 : static_cast<pid_t>(words->taker.load(std::memory_order_relaxed));
}

void fair_line::taken(std::uint32_t key) {
  fair_line_words* words = this->words();
  if (words == nullptr) return;
  words->takes[key % fair_line_take_counts].fetch_add(1);
  words->taker.store(static_cast<std::uint32_t>(::getpid()), std::memory_order_relaxed);
  // Words no waiter writes, set right under the lock they order. A hand-over asked in the
  // future or long ago, or for a ticket no place stands for:
  if (const std::uint32_t handover = words->handover.load(); handover != 0) {
    const std::int32_t ago = asked_ago(*words);
    const std::uint32_t ticket = handover - 1;
    const std::uint32_t word = words->place[ticket % fair_line_places].load();
    if (ago < -handover_hold_ms || ago > handover_stale_ms || word == 0 ||
        word_ticket(word, ticket % fair_line_places) != (ticket & ticket_mask)) {
      std::uint32_t asked = handover;
      words->handover.compare_exchange_strong(asked, 0);
    }
  }
  // A place of a ticket not handed out yet: cleared when nobody holds it, else the
  // counter is put past it (the counter was set back: newcomers would come before it).
  for (std::uint32_t index = 0; index < fair_line_places; ++index) {
    const std::uint32_t word = words->place[index].load(std::memory_order_relaxed);
    if (word == 0) continue;
    const std::uint32_t ticket = word_ticket(word, index);
    std::uint32_t next = words->next.load();
    if (came_before(ticket, next & ticket_mask)) continue;
    if (place_free(fd_, index)) {
      std::uint32_t gone = word;
      words->place[index].compare_exchange_strong(gone, 0);
      continue;
    }
    while (!came_before(ticket, next & ticket_mask)) {
      const std::uint32_t past = next + ((ticket - next) & ticket_mask) + 1;
      if (words->next.compare_exchange_weak(next, past)) break;
    }
  }
}

bool fair_line::retry(const std::function<bool()>& try_take, wait_limit& limit, std::uint32_t key,
                      std::uint32_t& seen_takes) {
  const bool had = retry_within(try_take, limit, [&](gate_clock::time_point now) {
    if (const auto counted = takes(key); counted && *counted != seen_takes) {
      seen_takes = *counted;
      limit.moved(now);
    }
  });
  if (had) taken(key);
  return had;
}

// ---- one wait in the line ------------------------------------------------------------------

namespace {

// The head looks again this often: a holder that ended, or that takes its locks outside
// the line, wakes nobody.
constexpr auto head_look = std::chrono::milliseconds(2);
// The others look whether the line moved this often.
constexpr auto line_look = std::chrono::milliseconds(20);
// A waiter's own tries behind the head (the rule in fair_lock.h): from when its line stood
// still this long, at pauses growing from the first to the most, or the longer one while
// the head is run.
constexpr auto line_still = std::chrono::milliseconds(20);
constexpr auto probe_first = std::chrono::milliseconds(2);
constexpr auto probe_most = std::chrono::milliseconds(16);
constexpr auto probe_asked = std::chrono::milliseconds(50);
// A head counts as run in its first moments as the head (before it asks), and while it
// asked within this: a head that asks tries every few milliseconds when it is run.
constexpr std::int32_t head_runs_ms = 100;
// A lock found free behind a head that is run is kept when a try between these two before
// found it free too, with the line as it is: a head that is run would have taken it
// meanwhile.
constexpr auto confirm_after = std::chrono::milliseconds(20);
constexpr auto confirm_within = std::chrono::milliseconds(250);
// A head that has kept its turn this long is passed over whatever its thread seems to do
// (a place word no waiter wrote, a thread of another pid namespace).
constexpr auto stalled_line = std::chrono::seconds(1);

}  // namespace

// One waiter's wait in the line: its place, what it saw of the waiters ahead of it, and
// its own tries behind the head.
class fair_line::line_wait {
 public:
  // `seen_takes`: the takes of the key the wait saw last (a count that moved: the lock
  // changed hands, noted in `limit`).
  line_wait(fair_line& line, fair_line_words& words, const std::function<bool()>& try_take, wait_limit& limit,
            std::uint32_t key, const std::function<void()>& let_go, std::uint32_t& seen_takes)
      : line_(line),
        words_(words),
        try_take_(try_take),
        let_go_(let_go),
        limit_(limit),
        key_(key),
        seen_takes_(seen_takes) {}
  line_wait(const line_wait&) = delete;
  line_wait& operator=(const line_wait&) = delete;

  // Takes a ticket and its place (through a description of its own with `own_places`).
  // False when none can be had: past the places of the ring, or no description.
  bool enter(bool own_places);
  // Waits in the line until the lock is taken, the wait failed or ran out, or the waiter
  // was passed over (rejoin) or the file cut short (no_place). Its place is left then.
  in_line run();

 private:
  enum class step { wait, try_as_head, try_own, passed };
  // Who is ahead of it: notes when the line moved, whether the lock changed hands, and
  // whether it is the head.
  void look(gate_clock::time_point now);
  // What the waiter does at this look: the head tries (and asks for the hand-over once its
  // turn has lasted the pause); one behind it passes over a head that keeps its turn, or
  // tries itself once the line stood still.
  step next_step(gate_clock::time_point now);
  bool pass_over_head(gate_clock::time_point now);
  // One try: the wait's end when it took the lock or failed; none when the lock is held,
  // or was given back to the head.
  std::optional<in_line> try_lock(gate_clock::time_point now, bool own_try);
  // Whether a lock this waiter's own try found free goes back to the head that is run.
  bool give_back(gate_clock::time_point now);
  void sleep(gate_clock::time_point now, std::uint32_t seen_turn);
  // Leaves its place; a head that gives up hands its turn to the next of its key.
  void leave(bool had);
  void let_go_of_place();
  bool free(std::uint32_t at) const { return line_.place_free(places_fd(), at); }
  int places_fd() const { return own_ >= 0 ? own_ : line_.fd_; }
  // Its last try: later while the lock keeps changing hands (wait_limit).
  gate_clock::time_point deadline() const { return limit_.until(); }

  fair_line& line_;
  fair_line_words& words_;
  const std::function<bool()>& try_take_;
  const std::function<void()>& let_go_;
  wait_limit& limit_;
  std::uint32_t key_;
  std::uint32_t& seen_takes_;
  int own_ = -1;  // the description its place is taken through, when it has its own
  std::uint32_t ticket_ = 0;
  std::uint32_t index_ = 0;  // its place
  std::uint32_t mine_ = 0;   // its place's word
  // What it saw of the line.
  bool head_ = false;
  std::optional<gate_clock::time_point> head_since_;
  std::uint32_t least_ahead_ = UINT32_MAX;
  gate_clock::time_point line_moved_at_{};
  int first_index_ = -1;  // the head, while it is not
  std::uint32_t first_word_ = 0;
  gate_clock::time_point first_since_{};
  bool head_runs_ = false;
  // Its own tries while its line stands still.
  gate_clock::time_point probe_at_{};
  gate_clock::duration probe_pause_ = probe_first;
  std::optional<gate_clock::time_point> found_free_at_;  // a try given back: the lock was free then
  std::uint32_t found_free_word_ = 0;
  gate_clock::time_point found_free_moved_{};
};

bool fair_line::line_wait::enter(bool own_places) {
  if (own_places) {
    own_ = ::open(("/proc/self/fd/" + std::to_string(line_.fd_)).c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (own_ < 0) return false;
  }
  ticket_ = words_.next.fetch_add(1);
  index_ = ticket_ % fair_line_places;
  mine_ = fair_line_place_word(ticket_, key_);
  // A place whose byte an earlier waiter still holds: past the places of the ring.
  const struct flock lock = byte_lock(F_WRLCK, line_.places_at_ + static_cast<off_t>(index_));
  if (::fcntl(places_fd(), F_OFD_SETLK, &lock) != 0) {
    if (own_ >= 0) ::close(own_);
    own_ = -1;
    return false;
  }
  words_.thread[index_].store(static_cast<std::uint32_t>(::gettid()));
  words_.place[index_].store(mine_);
  line_moved_at_ = gate_clock::now();
  first_since_ = line_moved_at_;
  probe_at_ = line_moved_at_;
  return true;
}

fair_line::in_line fair_line::line_wait::run() {
  for (;;) {
    if (line_.cut_.load()->load()) {
      // The file was cut short under the wait: the rest of it without the line.
      leave(false);
      return in_line::no_place;
    }
    const std::uint32_t seen_turn = words_.turn[index_].load();
    const auto now = gate_clock::now();
    if (words_.place[index_].load() != mine_) {
      // Passed over (it kept its turn while the lock could be had, or was stopped): in
      // the line again, at its end.
      std::uint32_t asked = ticket_ + 1;
      words_.handover.compare_exchange_strong(asked, 0);
      let_go_of_place();
      return in_line::rejoin;
    }
    look(now);
    const step next = next_step(now);
    // At its deadline a waiter tries whatever its place: the wait's own last try.
    if (next == step::try_as_head || next == step::try_own || now >= deadline()) {
      if (const auto end = try_lock(now, next == step::try_own)) return *end;
    }
    if (now >= deadline()) {
      leave(false);
      return in_line::timed_out;
    }
    if (next != step::passed) sleep(now, seen_turn);
  }
}

void fair_line::line_wait::look(gate_clock::time_point now) {
  if (const std::uint32_t counted = words_.takes[key_ % fair_line_take_counts].load(); counted != seen_takes_) {
    seen_takes_ = counted;
    limit_.moved(now);
  }
  const first_waiter first = first_of_key(words_, key_, ticket_ & ticket_mask, static_cast<int>(index_),
                                          [&](std::uint32_t at) { return free(at); });
  if (first.ahead < least_ahead_) {
    least_ahead_ = first.ahead;
    line_moved_at_ = now;
    probe_pause_ = probe_first;
    probe_at_ = now + line_still;
  }
  head_ = first.index < 0;
  if (head_) {
    if (!head_since_) head_since_ = now;
    return;
  }
  head_since_.reset();
  if (first.index != first_index_ || first.word != first_word_) {
    first_index_ = first.index;
    first_word_ = first.word;
    first_since_ = now;
  }
  head_runs_ = now - first_since_ < std::chrono::milliseconds(head_runs_ms) ||
               asked_by_head_of(words_, key_, head_runs_ms);
}

fair_line::line_wait::step fair_line::line_wait::next_step(gate_clock::time_point now) {
  if (head_) {
    if (now - *head_since_ >= handover_pause()) {
      // Asked again at each try: a head that is run keeps the lock's next turn.
      words_.asked_at.store(now_ms());
      if (words_.handover.load() != ticket_ + 1) words_.handover.store(ticket_ + 1);
    }
    return step::try_as_head;
  }
  if (pass_over_head(now)) return step::passed;
  if (now < probe_at_) return step::wait;
  probe_at_ = now + (head_runs_ ? gate_clock::duration(probe_asked) : probe_pause_);
  probe_pause_ = std::min<gate_clock::duration>(probe_pause_ * 2, probe_most);
  return step::try_own;
}

bool fair_line::line_wait::pass_over_head(gate_clock::time_point now) {
  // The head's thread is stopped or gone (its place held by a copy of its description),
  // or it kept its turn for long. It only loses its turn: a head never holds the lock.
  const auto kept = now - first_since_;
  if (kept < pass_over_pause()) return false;
  if (kept < std::max<gate_clock::duration>(stalled_line, pass_over_pause()) &&
      (head_runs_ || !line_.thread_stopped(static_cast<std::uint32_t>(first_index_))))
    return false;
  pass_over(words_, static_cast<std::uint32_t>(first_index_), first_word_);
  return true;
}

std::optional<fair_line::in_line> fair_line::line_wait::try_lock(gate_clock::time_point now, bool own_try) {
  const int tried = attempt(try_take_);
  if (tried < 0) {
    const int error = errno;
    leave(false);
    errno = error;
    return in_line::failed;
  }
  if (tried == 0) return std::nullopt;
  if (own_try && now < deadline() && head_runs_ && let_go_ && give_back(now)) return std::nullopt;
  // A head that did not take the lock while this waiter could is not being run (or no
  // waiter's): passed over.
  if (own_try && now - first_since_ >= pass_over_pause())
    pass_over(words_, static_cast<std::uint32_t>(first_index_), first_word_);
  leave(true);
  line_.taken(key_);
  return in_line::taken;
}

bool fair_line::line_wait::give_back(gate_clock::time_point now) {
  const bool same_line = found_free_at_ && found_free_word_ == first_word_ && found_free_moved_ == line_moved_at_;
  if (same_line && now - *found_free_at_ >= confirm_after && now - *found_free_at_ <= confirm_within) return false;
  let_go_();
  wake_place(words_, static_cast<std::uint32_t>(first_index_));
  if (!same_line || now - *found_free_at_ > confirm_within) {
    found_free_at_ = now;
    found_free_word_ = first_word_;
    found_free_moved_ = line_moved_at_;
  }
  probe_at_ = std::min(probe_at_, *found_free_at_ + confirm_after);
  return true;
}

void fair_line::line_wait::sleep(gate_clock::time_point now, std::uint32_t seen_turn) {
  auto look = now + (head_ ? gate_clock::duration(head_look) : line_look);
  if (!head_ && probe_at_ > now) look = std::min(look, probe_at_);
  (void)futex_wait_checked(words_.turn[index_], seen_turn, monotonic(std::min(deadline(), look)));
}

void fair_line::line_wait::let_go_of_place() {
  if (own_ >= 0) {
    ::close(own_);  // its locks go with it
    own_ = -1;
    return;
  }
  const struct flock unlock = byte_lock(F_UNLCK, line_.places_at_ + static_cast<off_t>(index_));
  ::fcntl(line_.fd_, F_OFD_SETLK, &unlock);
}

void fair_line::line_wait::leave(bool had) {
  std::uint32_t word = mine_;
  words_.place[index_].compare_exchange_strong(word, 0);
  std::uint32_t asked = ticket_ + 1;
  words_.handover.compare_exchange_strong(asked, 0);
  // A head that gives up hands its turn to the next of its key (looked for while its own
  // description still tells the places apart).
  if (!had && head_ && !line_.cut_.load()->load()) {
    const first_waiter next = first_of_key(words_, key_, std::nullopt, -1, [&](std::uint32_t at) { return free(at); });
    if (next.index >= 0) wake_place(words_, static_cast<std::uint32_t>(next.index));
  }
  let_go_of_place();
}

namespace {

// How many times a caller that found the lock held yields the processor and tries again
// before it takes a place in the line.
constexpr int come_ahead_yields = 3;
// A waiter passed over this many times (its process was not run when its turn came)
// waits without the line.
constexpr int max_lines = 8;

}  // namespace

bool fair_line::take(const std::function<bool()>& try_take, wait_limit& limit, std::uint32_t key, bool own_places,
                     const std::function<void()>& let_go) {
  const noted_lock_wait noted;
  key &= key_mask;
  if (gate_clock::now() >= limit.until()) {
    // One try: the wait's own at its deadline.
    const int tried = attempt(try_take);
    if (tried > 0) taken(key);
    if (tried == 0) errno = ETIMEDOUT;
    return tried > 0;
  }
  // Ahead of the line while no head of this key asked for the hand-over.
  if (may_come_ahead(key)) {
    const int tried = attempt(try_take);
    if (tried > 0) taken(key);
    if (tried != 0) return tried > 0;
    // A lock held for a moment is usually free again once its holder has been run: the
    // processor is yielded to it a few times before the caller sleeps in the line, whose
    // every turn waits for a woken thread to be run. Never once the head asked.
    for (int yielded = 0; yielded < come_ahead_yields; ++yielded) {
      ::sched_yield();
      if (!may_come_ahead(key)) break;
      const int again = attempt(try_take);
      if (again > 0) taken(key);
      if (again != 0) return again > 0;
    }
  }
  fair_line_words* words = this->words();
  if (words == nullptr) return retry_within(try_take, limit, [](gate_clock::time_point) {});
  std::uint32_t seen_takes = words->takes[key % fair_line_take_counts].load();
  for (int lines = 0; lines < max_lines; ++lines) {
    line_wait wait(*this, *words, try_take, limit, key, let_go, seen_takes);
    if (!wait.enter(own_places)) break;
    switch (wait.run()) {
      case in_line::taken: return true;
      case in_line::failed: return false;
      case in_line::timed_out: errno = ETIMEDOUT; return false;
      case in_line::rejoin: break;
      case in_line::no_place: lines = max_lines; break;
    }
    words = this->words();
    if (words == nullptr) break;
  }
  // Past the places of the ring (or passed over many times): as a caller with no line,
  // looking at the line's count of takes.
  return retry(try_take, limit, key, seen_takes);
}

void fair_line::handed_back(std::uint32_t key) {
  key &= key_mask;
  fair_line_words* words = this->words();
  if (words == nullptr) return;
  const first_waiter first =
      first_of_key(*words, key, std::nullopt, -1, [&](std::uint32_t at) { return place_free(fd_, at); });
  if (first.index >= 0) wake_place(*words, static_cast<std::uint32_t>(first.index));
}

void write_line_afresh(int fd, off_t places_at, off_t line_at) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < line_at + line_page) return;
  void* view = ::mmap(nullptr, line_page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, line_at);
  if (view == MAP_FAILED) return;
  std::atomic<bool> cut{false};
  const int watch = watch_shared_mapping(view, line_page, &cut);
  if (watch < 0) {
    ::munmap(view, line_page);
    return;
  }
  auto& words = *static_cast<fair_line_words*>(view);
  words.handover.store(0);
  words.asked_at.store(0);
  for (std::uint32_t index = 0; index < fair_line_places && !cut.load(); ++index) {
    std::uint32_t word = words.place[index].load();
    if (word != 0 && byte_free(fd, places_at + static_cast<off_t>(index)))
      words.place[index].compare_exchange_strong(word, 0);
  }
  // Every waiter looks again.
  for (std::uint32_t index = 0; index < fair_line_places && !cut.load(); ++index) wake_place(words, index);
  unwatch_shared_mapping(watch);
  ::munmap(view, line_page);
}

}  // namespace kvn::platform::detail
