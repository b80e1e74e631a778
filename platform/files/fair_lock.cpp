#include "platform/files/detail/fair_lock.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

// How long nothing moves before a head whose thread is stopped or gone has its turn
// passed on.
gate_clock::duration pass_over_pause() {
  const std::int64_t ms = g_pass_over_ms.load(std::memory_order_relaxed);
  return std::chrono::milliseconds(ms > 0 ? ms : 50);
}

// A hand-over asked for longer ago than this by a head that has not tried since lets
// callers come ahead again.
constexpr std::int32_t handover_hold_ms = 2;
// The head looks again this often: a holder that ended wakes nobody.
constexpr auto head_look = std::chrono::milliseconds(2);
// The others look whether the head is still in the line this often.
constexpr auto line_look = std::chrono::milliseconds(20);
// A line whose turn has not moved for this long has its head passed over whatever its
// thread seems to do (a place word no waiter wrote, a thread of another pid namespace).
constexpr auto stalled_line = std::chrono::seconds(1);
// How many times a caller that found the lock held yields the processor and tries again
// before it takes a place in the line.
constexpr int come_ahead_yields = 3;
// A waiter passed over this many times (its process was not run when its turn came)
// waits without the line.
constexpr int max_lines = 8;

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

}  // namespace

bool retry_until(const std::function<bool()>& attempt_once, gate_clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (attempt_once()) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES && errno != EWOULDBLOCK) return false;
    const auto now = gate_clock::now();
    if (now >= deadline) {
      errno = ETIMEDOUT;
      return false;
    }
    std::this_thread::sleep_for(std::min<gate_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
  }
}

bool fcfs_lock::lock_until(gate_clock::time_point deadline) { return wait_turn(next_.fetch_add(1), deadline); }

bool fcfs_lock::wait_turn(std::uint32_t ticket, gate_clock::time_point deadline) {
  futex_word& turn = turns_[ticket % marks];
  for (;;) {
    // The turn's word read before the turn is looked at: a hand-over after the look
    // raises it, and the sleep returns at once.
    const std::uint32_t seen = turn.load();
    if (serving_.load() == ticket) return true;
    if (gate_clock::now() >= deadline) break;
    (void)futex_wait(turn, seen, monotonic(deadline));
  }
  // Marked first, then the turn looked at: either this waiter or the one handing the turn
  // on sees the other and passes the ticket over.
  left_[ticket % marks].store(ticket + 1);
  if (serving_.load() == ticket) advance(ticket);
  return false;
}

void fcfs_lock::unlock() { advance(serving_.load()); }

bool fcfs_lock::lock_ahead_until(gate_clock::time_point deadline) {
  std::uint32_t free = 0;
  if (handover_.load() == 0 && held_.compare_exchange_strong(free, 1)) return true;
  const std::uint32_t ticket = next_.fetch_add(1);
  if (!wait_turn(ticket, deadline)) return false;
  // First in the line: takes the lock as it is let go of, and once it has waited the
  // pause, asks that nobody comes ahead of it any more.
  const auto first_since = gate_clock::now();
  for (;;) {
    free = 0;
    if (held_.compare_exchange_strong(free, 1)) {
      handover_.store(0);
      advance(ticket);
      return true;
    }
    const auto now = gate_clock::now();
    if (now >= deadline) {
      handover_.store(0);
      advance(ticket);
      return false;
    }
    auto look = deadline;
    if (now - first_since >= handover_pause()) handover_.store(1);
    else look = std::min(deadline, first_since + handover_pause());
    (void)futex_wait(held_, 1, monotonic(look));
  }
}

bool fcfs_lock::try_lock_ahead() {
  std::uint32_t free = 0;
  return handover_.load() == 0 && held_.compare_exchange_strong(free, 1);
}

void fcfs_lock::unlock_ahead() {
  held_.store(0);
  // The line's first waiter sleeps on the word; nobody does while the line is empty.
  if (next_.load() != serving_.load()) futex_wake(held_, 1);
}

void fcfs_lock::advance(std::uint32_t from) {
  std::uint32_t at = from;
  if (!serving_.compare_exchange_strong(at, from + 1)) return;
  for (at = from + 1; left_[at % marks].load() == at + 1;) {
    std::uint32_t expected = at;
    if (!serving_.compare_exchange_strong(expected, at + 1)) return;
    ++at;
  }
  // Only the waiter whose turn it is (and any whose ticket shares its word) is woken.
  futex_word& turn = turns_[at % marks];
  turn.fetch_add(1);
  futex_wake(turn, INT_MAX);
}

void fcfs_lock::renew() {
  next_.store(0, std::memory_order_relaxed);
  serving_.store(0, std::memory_order_relaxed);
  for (auto& mark : left_) mark.store(0, std::memory_order_relaxed);
  for (auto& turn : turns_) turn.store(0, std::memory_order_relaxed);
  held_.store(0, std::memory_order_relaxed);
  handover_.store(0, std::memory_order_relaxed);
}

void set_fair_line_pauses_for_tests(std::chrono::milliseconds handover, std::chrono::milliseconds pass_over) {
  g_handover_ms.store(handover.count());
  g_pass_over_ms.store(pass_over.count());
}

namespace {

// The lines this process keeps mapped, one per gate file and page (its device, inode and
// the page's offset): a
// waiter of the namespace lock opens the file anew at each call, and mapping it at each
// would cost every thread of the process the address space's lock. Never unmapped (a
// child forked bare uses the same shared page); past the last entry a waiter maps the
// file for its own wait.
struct kept_line {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 in use, 3 of a removed file
  dev_t device = 0;
  ino_t inode = 0;
  off_t at = 0;
  int fd = -1;  // the file, to tell when it was removed (its inode may be another file's then)
  fair_line_words* words = nullptr;
  std::atomic<bool> cut{false};
};
constexpr int kept_lines = 16;
constinit kept_line g_kept[kept_lines];

kept_line* find_kept(const struct stat& st, off_t at) {
  for (kept_line& kept : g_kept) {
    if (kept.state.load(std::memory_order_acquire) != 2 || kept.device != st.st_dev || kept.inode != st.st_ino ||
        kept.at != at)
      continue;
    struct stat now{};
    if (::fstat(kept.fd, &now) == 0 && now.st_nlink > 0) return &kept;
    // The file was removed (a machine folder removed), and a new one has its inode:
    // the mapping stays (a thread may still read it), unused.
    int in_use = 2;
    kept.state.compare_exchange_strong(in_use, 3);
  }
  return nullptr;
}

}  // namespace

bool fair_line::mapped() {
  if (map_tried_) return usable();
  map_tried_ = true;
  struct stat st{};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (kept_line* kept = find_kept(st, line_at_)) {
    words_ = kept->words;
    cut_ = &kept->cut;
    return usable();
  }
  // The page is given its blocks before it is mapped: a store into a hole faults on a
  // full disk. A file another process cuts short later reads as zeros (the watch).
  const off_t end = line_at_ + line_page;
  if (st.st_size < end && ::ftruncate(fd_, end) != 0) return false;
  if (st.st_blocks * 512 < end && reserve_blocks(fd_, line_at_, line_page) != 0) return false;
  void* view = ::mmap(nullptr, line_page, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, line_at_);
  if (view == MAP_FAILED) return false;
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
    words_ = kept.words;
    cut_ = &kept.cut;
    return usable();
  }
  watch_ = watch_shared_mapping(view, line_page, &own_cut_);
  if (watch_ < 0) {
    ::munmap(view, line_page);
    return false;
  }
  words_ = static_cast<fair_line_words*>(view);
  owned_ = true;
  return true;
}

namespace {

// The line's first words as the file holds them, read without mapping it (zeros for a
// file shorter than them).
struct line_head {
  std::uint32_t next = 0;
  std::uint32_t serving = 0;
  std::uint32_t handover = 0;
  std::uint32_t asked_at = 0;
};

line_head read_head(int fd, off_t at) {
  std::uint32_t words[4] = {0, 0, 0, 0};
  const ssize_t got = ::pread(fd, words, sizeof words, at);
  if (got != static_cast<ssize_t>(sizeof words)) return {};
  return {words[0], words[1], words[2], words[3]};
}

// The monotonic clock in milliseconds, as the line's words keep it (wrapping).
std::uint32_t now_ms() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(gate_clock::now().time_since_epoch()).count());
}

// Whether a caller may take a free lock ahead of the line: nobody asked for the
// hand-over, or the head that asked has not tried for a while (it is not being run: the
// lock is not left idle for it).
bool may_come_ahead(std::uint32_t handover, std::uint32_t asked_at) {
  return handover == 0 || static_cast<std::int32_t>(now_ms() - asked_at) > handover_hold_ms;
}

}  // namespace

fair_line::~fair_line() {
  if (!owned_) return;
  unwatch_shared_mapping(watch_);
  ::munmap(words_, line_page);
}

bool fair_line::usable() const { return words_ != nullptr && !cut_->load(); }

struct flock fair_line::place_lock(short type, std::uint32_t ticket) const {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = places_at_ + static_cast<off_t>(ticket % fair_line_places);
  lock.l_len = 1;
  return lock;
}

bool fair_line::place_held(std::uint32_t ticket) const {
  struct flock probe = place_lock(F_WRLCK, ticket);
  if (::fcntl(fd_, F_OFD_GETLK, &probe) != 0) return true;  // can't tell: taken for held
  return probe.l_type != F_UNLCK;
}

bool fair_line::take_place(std::uint32_t ticket) {
  const struct flock lock = place_lock(F_WRLCK, ticket);
  if (::fcntl(fd_, F_OFD_SETLK, &lock) != 0) return false;
  words_->thread[ticket % fair_line_places].store(static_cast<std::uint32_t>(::gettid()));
  return true;
}

bool fair_line::head_stopped(std::uint32_t ticket) const {
  const std::uint32_t thread = words_->thread[ticket % fair_line_places].load();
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

void fair_line::let_go_of_place(std::uint32_t ticket) {
  const struct flock lock = place_lock(F_UNLCK, ticket);
  ::fcntl(fd_, F_OFD_SETLK, &lock);
}

void fair_line::wake_turn() {
  if (!usable()) return;
  const std::uint32_t serving = words_->serving.load();
  if (words_->next.load() == serving) return;  // nobody in the line
  futex_word& turn = words_->turn[serving % fair_line_places];
  turn.fetch_add(1);
  if (usable()) futex_wake(turn, INT_MAX);
}

void fair_line::pass_turn(std::uint32_t from) {
  if (!usable()) return;
  std::uint32_t expected = from;
  if (!words_->serving.compare_exchange_strong(expected, from + 1)) return;
  expected = from + 1;
  words_->handover.compare_exchange_strong(expected, 0);
  wake_turn();
}

bool fair_line::take(const std::function<bool()>& try_take, gate_clock::time_point deadline) {
  ticketed_ = false;
  // Ahead of the line while nobody asked for the hand-over.
  const auto may_come_ahead_now = [&] {
    const line_head head = words_ != nullptr ? line_head{0, 0, words_->handover.load(), words_->asked_at.load()}
                                             : read_head(fd_, line_at_);
    return may_come_ahead(head.handover, head.asked_at);
  };
  if (may_come_ahead_now()) {
    const int tried = attempt(try_take);
    if (tried != 0) return tried > 0;
    // A lock held for a moment is usually free again once its holder has been run: the
    // processor is yielded to it a few times before the caller sleeps in the line, whose
    // every turn waits for a woken thread to be run. Never once the head asked.
    for (int yielded = 0; yielded < come_ahead_yields; ++yielded) {
      ::sched_yield();
      if (!may_come_ahead_now()) break;
      const int again = attempt(try_take);
      if (again != 0) return again > 0;
    }
  }
  if (!mapped()) return retry_until(try_take, deadline);
  for (int lines = 0; lines < max_lines; ++lines) {
    if (!usable()) break;
    const std::uint32_t ticket = words_->next.fetch_add(1);
    // A ring whose every place is taken: the ticket is left to be passed over.
    if (!take_place(ticket)) break;
    const auto leave = [&] {
      if (usable()) {
        std::uint32_t mine = ticket + 1;
        words_->handover.compare_exchange_strong(mine, 0);
        pass_turn(ticket);  // when it is this ticket's turn
      }
      let_go_of_place(ticket);
    };
    std::uint32_t seen_serving = words_->serving.load();
    auto still_since = gate_clock::now();
    std::optional<gate_clock::time_point> head_since;  // when this ticket's turn came
    bool passed = false;
    for (;;) {
      if (!usable()) {
        let_go_of_place(ticket);
        return retry_until(try_take, deadline);
      }
      futex_word& turn = words_->turn[ticket % fair_line_places];
      const std::uint32_t seen_turn = turn.load();
      const std::uint32_t serving = words_->serving.load();
      const auto now = gate_clock::now();
      if (serving != seen_serving) {
        seen_serving = serving;
        still_since = now;
      }
      const auto ahead = static_cast<std::int32_t>(ticket - serving);
      if (ahead < 0) {
        // Passed over while it was not run: in the line again, at its end.
        passed = true;
        break;
      }
      bool try_now = false;
      if (ahead == 0) {
        if (!head_since) head_since = now;
        if (now - *head_since >= handover_pause()) {
          // Asked again at each try: a head that is run keeps the lock's next turn.
          words_->asked_at.store(now_ms());
          if (words_->handover.load() != ticket + 1) words_->handover.store(ticket + 1);
        }
        try_now = true;
      } else if (ahead > static_cast<std::int32_t>(fair_line_places)) {
        try_now = true;  // words no waiter wrote: the line tells nothing
      } else if (!place_held(serving)) {
        pass_turn(serving);  // the head has left or ended
        continue;
      } else if (now - still_since >= pass_over_pause() &&
                 (head_stopped(serving) ||
                  now - still_since >= std::max<gate_clock::duration>(stalled_line, pass_over_pause()))) {
        // The head's thread is stopped or gone (its place held by a copy of its
        // description), or nothing has moved for long: its turn is passed on. A head that
        // holds the lock keeps it: the next one only tries.
        pass_turn(serving);
        continue;
      }
      if (try_now) {
        const int tried = attempt(try_take);
        if (tried > 0) {
          std::uint32_t mine = ticket + 1;
          words_->handover.compare_exchange_strong(mine, 0);
          ticketed_ = true;
          ticket_ = ticket;
          return true;
        }
        if (tried < 0) {
          const int error = errno;
          leave();
          errno = error;
          return false;
        }
      }
      if (now >= deadline) {
        leave();
        errno = ETIMEDOUT;
        return false;
      }
      const auto look = std::min(deadline, now + (ahead == 0 ? gate_clock::duration(head_look) : line_look));
      (void)futex_wait_checked(turn, seen_turn, monotonic(look));
    }
    if (passed) let_go_of_place(ticket);
  }
  return retry_until(try_take, deadline);
}

void fair_line::handed_back() {
  if (ticketed_) {
    ticketed_ = false;
    if (usable()) {
      std::uint32_t mine = ticket_;
      words_->serving.compare_exchange_strong(mine, ticket_ + 1);
    }
    let_go_of_place(ticket_);
  }
  if (words_ == nullptr) {
    // A holder that came ahead of the line maps it only to wake the line's head.
    const line_head head = read_head(fd_, line_at_);
    if (head.next == head.serving || !mapped()) return;
  }
  wake_turn();
}

}  // namespace kvn::platform::detail
