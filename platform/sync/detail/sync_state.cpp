#include "platform/sync/detail/sync_state.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "platform/base/detail/proc_files.h"
#include "platform/base/errors.h"

namespace kvn::platform::detail {

namespace {

struct unnamed_state {
  sync_state state;
};

struct thread_stat {
  char state = '?';
  std::uint64_t start_time = 0;
};

// State and start time (fields 3 and 22) of a /proc stat file's text; nullopt when
// the text is not one.
std::optional<thread_stat> parse_stat(const std::string& text) {
  const std::size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= text.size()) return std::nullopt;
  thread_stat result;
  const char* at = text.c_str() + close_paren + 2;
  for (int index = 3; *at != '\0'; ++index) {
    while (*at == ' ') ++at;
    if (*at == '\0') break;
    if (index == 3) result.state = *at;
    if (index == 22) {
      char* end = nullptr;
      errno = 0;
      result.start_time = std::strtoull(at, &end, 10);
      if (end == at || errno != 0) return std::nullopt;
      return result;
    }
    while (*at != ' ' && *at != '\0') ++at;
  }
  return std::nullopt;
}

// The calling thread's owner word, once read; dropped in the child after a fork (its
// one thread is another thread, with another id and start time).
struct own_word_cache {
  bool known = false;
  std::uint64_t word = 0;
};
thread_local own_word_cache own_word;

void forget_own_word() { own_word = own_word_cache{}; }
// Registered as the program starts, before any thread: a fork never finds it half made.
[[maybe_unused]] const int g_forget_own_word_registered = pthread_atfork(nullptr, nullptr, &forget_own_word);

// The looks again of waits on named objects (set_named_looks_again_for_testing).
std::atomic<bool> looks_again{true};

// How long a process leaves alone marks it found held by live threads that no wake
// reached, and a full table in which it found no entry to take back.
constexpr std::int64_t hold_off_ns = 100'000'000;

std::int64_t now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::uint64_t bit_of(std::size_t entry) { return std::uint64_t{1} << (entry % 64); }
std::atomic_ref<std::uint64_t> mark_word(sync_state& s, std::size_t entry) { return word_of(s.asleep[entry / 64]); }
std::atomic_ref<std::uint64_t> entry_word(sleeper_table& t, std::size_t entry) { return word_of(t.entry[entry]); }

// Gives back entry `i`, which the thread of word `me` holds: its bit first (only the
// entry's holder sets or clears it), then the entry, unless another process wrote over
// it meanwhile.
void give_back(sync_state& s, sleeper_table& t, std::size_t i, std::uint64_t me) {
  mark_word(s, i).fetch_and(~bit_of(i), std::memory_order_seq_cst);
  std::uint64_t held = me;
  entry_word(t, i).compare_exchange_strong(held, 0, std::memory_order_seq_cst);
}

struct sweep_result {
  int freed = 0;  // entries taken back (from gone threads, or free ones with a bit set)
  int live = 0;   // entries held by live threads (or threads that can't be told gone)
};

// Looks at the entries whose bit `marks` has (every entry when null) and takes back
// each that names a gone thread: the calling thread (word `me`) takes the entry from
// exactly the word it judged, clears the entry's bit as its holder, and frees it. A set
// bit whose entry is free (no call leaves one) is cleared the same way.
sweep_result sweep(sync_state& s, sleeper_table& t, std::uint64_t me, const std::uint64_t* marks) {
  sweep_result result;
  for (std::size_t i = 0; i < sleeper_entries; ++i) {
    if (marks != nullptr && (marks[i / 64] & bit_of(i)) == 0) continue;
    std::uint64_t seen = entry_word(t, i).load(std::memory_order_seq_cst);
    if (seen == me) {
      ++result.live;
      continue;
    }
    if (seen == 0) {
      if ((mark_word(s, i).load(std::memory_order_seq_cst) & bit_of(i)) != 0 &&
          entry_word(t, i).compare_exchange_strong(seen, me, std::memory_order_seq_cst)) {
        give_back(s, t, i, me);
        ++result.freed;
      }
      continue;
    }
    const std::optional<bool> gone = owner_gone(seen);
    if (!gone || !*gone) {
      ++result.live;
      continue;
    }
    if (entry_word(t, i).compare_exchange_strong(seen, me, std::memory_order_seq_cst)) {
      give_back(s, t, i, me);
      ++result.freed;
    }
  }
  return result;
}

// The marks and the words of their entries, mixed into one word.
std::uint64_t fingerprint(sync_state& s, sleeper_table& t) {
  std::uint64_t mixed = 0x9e3779b97f4a7c15ULL;
  const auto mix = [&](std::uint64_t value) {
    mixed ^= value + 0x9e3779b97f4a7c15ULL + (mixed << 6) + (mixed >> 2);
    mixed = (mixed ^ (mixed >> 31)) * 0xbf58476d1ce4e5b9ULL;
  };
  for (std::size_t w = 0; w < sleeper_mark_words; ++w) {
    std::uint64_t marks = word_of(s.asleep[w]).load(std::memory_order_relaxed);
    mix(marks);
    for (; marks != 0; marks &= marks - 1)
      mix(entry_word(t, w * 64 + static_cast<std::size_t>(std::countr_zero(marks))).load(std::memory_order_relaxed));
  }
  return mixed;
}

}  // namespace

void set_named_looks_again_for_testing(bool enabled) { looks_again.store(enabled, std::memory_order_relaxed); }

bool named_looks_again() { return looks_again.load(std::memory_order_relaxed); }

int mark_sleeper(const sync_storage& storage) {
  sync_state& s = *storage.state;
  if (storage.sleepers == nullptr) {
    s.sleepers.fetch_add(1, std::memory_order_seq_cst);
    return 0;
  }
  const own_word_result me = own_owner_word();
  if (me.error != 0) return waitable::unmarked;
  sleeper_table& t = *storage.sleepers;
  for (int pass = 0; pass < 2; ++pass) {
    // The first free entry whose bit is clear, taken by compare-and-swap from 0; its bit
    // is set once it is this thread's.
    for (std::size_t w = 0; w < sleeper_mark_words; ++w) {
      std::uint64_t clear = ~word_of(s.asleep[w]).load(std::memory_order_relaxed);
      for (; clear != 0; clear &= clear - 1) {
        const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(clear));
        std::uint64_t expected = 0;
        if (entry_word(t, i).load(std::memory_order_relaxed) != 0 ||
            !entry_word(t, i).compare_exchange_strong(expected, me.word, std::memory_order_seq_cst))
          continue;
        mark_word(s, i).fetch_or(bit_of(i), std::memory_order_seq_cst);
        return static_cast<int>(i);
      }
    }
    // Every entry is held: those whose threads are gone are taken back (a look that
    // freed none is not made again for a while).
    if (pass > 0 || storage.memo == nullptr) break;
    const std::int64_t now = now_ns();
    if (now < storage.memo->full_until_ns.load(std::memory_order_relaxed)) break;
    if (sweep(s, t, me.word, nullptr).freed == 0) {
      storage.memo->full_until_ns.store(now + hold_off_ns, std::memory_order_relaxed);
      break;
    }
  }
  return waitable::unmarked;
}

void unmark_sleeper(const sync_storage& storage, int mark) {
  sync_state& s = *storage.state;
  if (storage.sleepers == nullptr) {
    s.sleepers.fetch_sub(1, std::memory_order_seq_cst);
    return;
  }
  if (mark < 0 || static_cast<std::size_t>(mark) >= sleeper_entries) return;
  const std::optional<std::uint64_t> me = known_own_owner_word();
  sleeper_table& t = *storage.sleepers;
  const auto i = static_cast<std::size_t>(mark);
  if (!me || entry_word(t, i).load(std::memory_order_seq_cst) != *me) return;
  give_back(s, t, i, *me);
}

void notify_state(const sync_storage& storage) {
  sync_state& s = *storage.state;
  if (storage.sleepers == nullptr) {
    notify_sleepers(s.change, s.sleepers);
    return;
  }
  // The change is bumped before the marks are read (the fence orders the two, as a
  // sleeper's mark is ordered before its sleep compares the word): a sleeper marked
  // after this read finds the word bumped, and its sleep returns at once.
  s.change.fetch_add(1, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::uint64_t marks[sleeper_mark_words];
  bool marked = false;
  for (std::size_t w = 0; w < sleeper_mark_words; ++w) {
    marks[w] = word_of(s.asleep[w]).load(std::memory_order_seq_cst);
    marked = marked || marks[w] != 0;
  }
  if (!marked) return;
  if (futex_wake(s.change, INT_MAX) != 0) return;
  // Nobody slept on the word: the marked threads are about to sleep, stopped, asleep on
  // another word of a wait on several objects, or gone. The gone ones' entries are
  // taken back; marks found held by live threads a moment ago are not looked at again.
  const own_word_result me = own_owner_word();
  if (me.error != 0) return;
  sleeper_table& t = *storage.sleepers;
  sleeper_memo* memo = storage.memo;
  const std::int64_t now = now_ns();
  if (memo != nullptr && now < memo->until_ns.load(std::memory_order_relaxed) &&
      memo->fingerprint.load(std::memory_order_relaxed) == fingerprint(s, t))
    return;
  const sweep_result swept = sweep(s, t, me.word, marks);
  if (memo != nullptr && swept.live > 0) {
    memo->fingerprint.store(fingerprint(s, t), std::memory_order_relaxed);
    memo->until_ns.store(now + hold_off_ns, std::memory_order_relaxed);
  }
  if (swept.freed > 0 && storage.kind == named_kind::event) settle_grants(storage);
}

bool has_sleepers(const sync_storage& storage) {
  sync_state& s = *storage.state;
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (storage.sleepers == nullptr) return s.sleepers.load(std::memory_order_seq_cst) != 0;
  for (std::size_t w = 0; w < sleeper_mark_words; ++w)
    if (word_of(s.asleep[w]).load(std::memory_order_seq_cst) != 0) return true;
  return false;
}

void settle_grants(const sync_storage& storage) {
  sync_state& s = *storage.state;
  // Only an auto-reset event's SetEvent gives grants: a manual-reset event's flag word
  // also counts its SetEvents, which a grant written there by another process would wipe.
  if (word_of(s.manual_reset).load(std::memory_order_relaxed) != 0) return;
  auto grants = word_of(s.grants);
  // Read after the marks: a sleeper that marks itself later looks after this, and
  // finds either the grants or the set state made of them. A SetEvent that adds a
  // grant reads the marks after it, and settles it itself if it finds none.
  if (grants.load(std::memory_order_seq_cst) == 0 || has_sleepers(storage)) return;
  std::uint32_t taken = grants.load(std::memory_order_seq_cst);
  while (taken != 0 && !grants.compare_exchange_weak(taken, 0, std::memory_order_seq_cst)) {
  }
  if (taken == 0) return;
  word_of(s.signalled).store(1, std::memory_order_seq_cst);
  notify_state(storage);
}

own_word_result own_owner_word() {
  if (own_word.known) return {own_word.word, 0};
  const auto text = read_small_file("/proc/thread-self/stat");
  if (!text) return {0, win32_error_from_errno(errno != 0 ? errno : EIO)};
  const auto stat = parse_stat(*text);
  if (!stat) return {0, ERROR_INVALID_DATA};
  const auto tid = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  own_word.word = mutex_owner_word::make(tid, stat->start_time);
  own_word.known = true;
  return {own_word.word, 0};
}

std::optional<std::uint64_t> known_own_owner_word() {
  if (!own_word.known) return std::nullopt;
  return own_word.word;
}

std::optional<bool> owner_gone(std::uint64_t word) {
  const std::uint32_t tid = mutex_owner_word::tid_of(word);
  if (tid == 0 || tid > static_cast<std::uint32_t>(INT_MAX)) return true;
  errno = 0;
  const auto text = read_proc_file(static_cast<pid_t>(tid), "stat");
  if (!text) {
    if (errno == ENOENT || errno == ESRCH) return true;
    return std::nullopt;
  }
  const auto stat = parse_stat(*text);
  if (!stat) return std::nullopt;
  if (stat->state == 'Z' || stat->state == 'X') return true;
  return static_cast<std::uint32_t>(stat->start_time) != mutex_owner_word::start_of(word);
}

void init_sync_state(sync_state& state) {
  std::memset(static_cast<void*>(&state), 0, sizeof(state));
  new (&state.change) futex_word(0);
  new (&state.sleepers) futex_word(0);
}

sync_open_result open_sync_state(LPCWSTR name, named_kind kind, named_disposition how,
                                 const std::function<void(sync_state&)>& init) {
  sync_open_result result;
  if (name == nullptr || *name == L'\0') {
    auto unnamed = std::make_shared<unnamed_state>();
    init_sync_state(unnamed->state);
    init(unnamed->state);
    result.storage.state = &unnamed->state;
    result.storage.owner = std::move(unnamed);
    return result;
  }
  named_open_result opened = open_named_record(name, kind, how, [&](void* payload) {
    auto* state = static_cast<sync_state*>(payload);
    init_sync_state(*state);
    init(*state);
  });
  if (!opened.record) {
    result.error = opened.error;
    return result;
  }
  result.existed = opened.existed;
  // The record, held with what this process finds of its sleeper table.
  struct named_hold {
    std::shared_ptr<named_record> record;
    sleeper_memo memo;
  };
  auto hold = std::make_shared<named_hold>();
  hold->record = std::move(opened.record);
  named_record& record = *hold->record;
  result.storage.kind = kind;
  result.storage.state = static_cast<sync_state*>(record.payload());
  result.storage.sleepers = reinterpret_cast<sleeper_table*>(static_cast<char*>(record.payload()) + sizeof(sync_state));
  result.storage.memo = &hold->memo;
  result.storage.cut = &record.cut_mark();
  result.storage.owner = std::move(hold);
  return result;
}

}  // namespace kvn::platform::detail
