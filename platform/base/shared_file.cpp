#include "platform/base/detail/shared_file.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

namespace kvn::platform::detail {

int reserve_blocks(int fd, off_t offset, off_t length) {
  if (length <= 0) return 0;
  int rc;
  do rc = ::posix_fallocate(fd, offset, length);
  while (rc == EINTR);
  return rc;
}

namespace {
std::atomic<void (*)()> section_hook{nullptr};
}  // namespace

void set_shared_section_hook_for_testing(void (*hook)()) { section_hook.store(hook); }

void run_shared_section_hook() {
  if (auto* hook = section_hook.load(std::memory_order_relaxed)) hook();
}

bool own_single_file(const struct stat& st) { return st.st_uid == ::geteuid() && st.st_nlink == 1; }

file_identity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

int init_shared_mutex(pthread_mutex_t* lock) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  const int rc = pthread_mutex_init(lock, &attributes);
  pthread_mutexattr_destroy(&attributes);
  return rc;
}

namespace {

// The C library's public layout of pthread_mutex_t, through which a mapped lock is
// looked at before it is handed to a lock call: its lock word (the holder's thread
// id, with the kernel's owner-died and waiters bits) and its type word, which no
// lock, owner death or pthread_mutex_consistent changes.
static_assert(sizeof(pthread_mutex_t) == 40 && offsetof(pthread_mutex_t, __data.__lock) == 0 &&
                  offsetof(pthread_mutex_t, __data.__kind) == 16 &&
                  std::is_same_v<decltype(std::declval<pthread_mutex_t>().__data.__lock), int> &&
                  std::is_same_v<decltype(std::declval<pthread_mutex_t>().__data.__kind), int>,
              "the layout of pthread_mutex_t is not the one this code reads");

static_assert(offsetof(pthread_mutex_t, __data.__list) == 24 && offsetof(__pthread_list_t, __next) == 8,
              "the layout of a robust mutex's list entry is not the one this code mends");

constexpr unsigned kOwnerDied = 0x40000000, kWaiters = 0x80000000;
constexpr long long kTurnNs = 100'000'000;

int shared_mutex_type() {
  static const int type = [] {
    pthread_mutex_t probe;
    init_shared_mutex(&probe);
    const int kind = probe.__data.__kind;
    pthread_mutex_destroy(&probe);
    return kind;
  }();
  return type;
}

enum class maps_answer { maps, does_not_map, unknown };

// Whether /proc/<pid>/maps (pid "self" or a thread id) lists a mapping of `file`.
maps_answer maps_file(const std::string& pid, file_identity file) {
  const int fd = ::open(("/proc/" + pid + "/maps").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return maps_answer::unknown;
  // Each line: "start-end perms offset major:minor inode path", the device numbers in
  // hex, the inode in decimal.
  const auto names_file = [&](std::string_view line) {
    std::size_t at = 0;
    for (int field = 0; field < 3; ++field) {
      at = line.find(' ', at);
      if (at == std::string_view::npos) return false;
      while (at < line.size() && line[at] == ' ') ++at;
    }
    char* end = nullptr;
    const std::string rest(line.substr(at, 64));
    const unsigned long major_number = std::strtoul(rest.c_str(), &end, 16);
    if (*end != ':') return false;
    const unsigned long minor_number = std::strtoul(end + 1, &end, 16);
    if (*end != ' ') return false;
    const unsigned long long inode = std::strtoull(end + 1, &end, 10);
    return inode == file.inode &&
           static_cast<std::uint64_t>(makedev(major_number, minor_number)) == file.device;
  };
  std::string pending;
  char buffer[16384];
  bool found = false, failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      if (names_file(std::string_view(pending).substr(start, end - start))) found = true;
    pending.erase(0, start);
    if (found) break;
  }
  ::close(fd);
  if (found) return maps_answer::maps;
  return failed ? maps_answer::unknown : maps_answer::does_not_map;
}

timespec monotonic_now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

timespec add_ns(timespec t, long long ns) {
  t.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
  t.tv_nsec += static_cast<long>(ns % 1'000'000'000);
  if (t.tv_nsec >= 1'000'000'000) {
    t.tv_nsec -= 1'000'000'000;
    ++t.tv_sec;
  }
  return t;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

bool shared_mutex_type_intact(const pthread_mutex_t& lock) {
  return __atomic_load_n(&lock.__data.__kind, __ATOMIC_RELAXED) == shared_mutex_type();
}

namespace {

enum class lock_word_verdict {
  damaged,  // no wait ends it
  held,     // a live holder that maps the file, or a word that changed meanwhile
  unseen,   // a holder this process can't look at
};

std::atomic<long long> unseen_holder_limit_ms{30'000};

unsigned read_lock_word(const pthread_mutex_t& lock) {
  return static_cast<unsigned>(__atomic_load_n(&lock.__data.__lock, __ATOMIC_ACQUIRE));
}

lock_word_verdict look_at_lock_word(const pthread_mutex_t& lock, file_identity file) {
  const unsigned first = read_lock_word(lock);
  const auto stable = [&](lock_word_verdict verdict) {
    return read_lock_word(lock) == first ? verdict : lock_word_verdict::held;
  };
  // An owner that died is taken over by the next lock call.
  if ((first & kOwnerDied) != 0) return lock_word_verdict::held;
  const unsigned owner = first & ~(kOwnerDied | kWaiters);
  if (owner == 0) return (first & kWaiters) != 0 ? stable(lock_word_verdict::damaged) : lock_word_verdict::held;
  // Processes that share a machine folder share a pid space. /proc must show this
  // process and another account's (pid 1): mounted with hidepid, a live holder of
  // another account would look gone.
  struct stat st {};
  if (::stat("/proc/self", &st) != 0 || ::stat("/proc/1", &st) != 0) return stable(lock_word_verdict::unseen);
  const std::string tid = std::to_string(owner);
  if (::stat(("/proc/" + tid).c_str(), &st) != 0)
    return stable(errno == ENOENT ? lock_word_verdict::damaged : lock_word_verdict::unseen);
  // A live thread: a holder only when its process maps the file. Where this process's
  // own mappings don't show the file so (a file system whose mappings name another
  // device), nothing can be told.
  switch (maps_file(tid, file)) {
    case maps_answer::maps: return lock_word_verdict::held;
    case maps_answer::unknown: return stable(lock_word_verdict::unseen);
    case maps_answer::does_not_map: break;
  }
  return stable(maps_file("self", file) == maps_answer::maps ? lock_word_verdict::damaged : lock_word_verdict::unseen);
}

}  // namespace

bool lock_word_damaged(const pthread_mutex_t& lock, file_identity file) {
  return look_at_lock_word(lock, file) == lock_word_verdict::damaged;
}

void set_unseen_holder_limit_for_testing(std::chrono::milliseconds limit) {
  unseen_holder_limit_ms.store(limit.count(), std::memory_order_relaxed);
}

// The robust list of a thread: the C library links every robust mutex the thread
// holds into a list whose head it registered with the kernel (set_robust_list), each
// entry being the `__next` field of a mutex's `__list`, each `__prev` the link that
// leads to it; a lock puts the mutex first, an unlock takes it out through its own
// links. A mapped lock cut short while held (zero pages in its place) or garbled
// loses those links, so the C library can't take it out, and its next lock or unlock
// would write through the stale entry, into an unmapped page or into whatever is
// mapped there later. The layer therefore keeps, for each shared lock the thread
// holds, the list's first entry from before the lock was taken (what the mutex's
// `__next` was given), and takes a lock the C library did not take out of the list
// itself.
namespace {

struct robust_head_abi {
  void* next;
  long futex_offset;
  void* pending;
};

struct held_shared_lock {
  const pthread_mutex_t* lock;
  void* next_before;  // the list's first entry before the lock was taken
};

// Plain data only: nothing to destroy at the thread's exit.
constexpr int kHeldSlots = 16;
thread_local held_shared_lock t_held[kHeldSlots];
thread_local int t_held_count = 0;
thread_local robust_head_abi* t_robust_head = nullptr;

robust_head_abi* robust_head() {
  if (t_robust_head == nullptr) {
    void* head = nullptr;
    std::size_t length = 0;
    if (::syscall(SYS_get_robust_list, 0, &head, &length) == 0 && length == sizeof(robust_head_abi))
      t_robust_head = static_cast<robust_head_abi*>(head);
  }
  return t_robust_head;
}

void* entry_of(const pthread_mutex_t& lock) {
  return const_cast<__pthread_internal_list**>(&lock.__data.__list.__next);
}

// Takes the entry of `lock` out of the calling thread's robust list when it is still
// there, linking the entry that followed it (`next_before`) in its place. The walk
// reads only the head and the entries of locks the thread still holds.
void drop_from_robust_list(const pthread_mutex_t& lock, void* next_before) {
  robust_head_abi* head = robust_head();
  if (head == nullptr) return;
  const auto entry = reinterpret_cast<std::uintptr_t>(entry_of(lock));
  const auto end = reinterpret_cast<std::uintptr_t>(head);
  void** link = &head->next;
  for (int steps = 0; steps < 64; ++steps) {
    const auto value = reinterpret_cast<std::uintptr_t>(*link);
    const std::uintptr_t at = value & ~std::uintptr_t{1};
    if (at == end || at == 0) return;
    if (at == entry) {
      *link = reinterpret_cast<void*>((reinterpret_cast<std::uintptr_t>(next_before) & ~std::uintptr_t{1}) |
                                      (value & 1));
      const std::uintptr_t following = reinterpret_cast<std::uintptr_t>(next_before) & ~std::uintptr_t{1};
      // The following entry's `__prev` (the field before its `__next`) leads to this link now.
      if (following != end && following != 0) *reinterpret_cast<void**>(following - sizeof(void*)) = link;
      if (head->pending == reinterpret_cast<void*>(entry)) head->pending = nullptr;
      return;
    }
    link = reinterpret_cast<void**>(at);
  }
}

void note_held(const pthread_mutex_t& lock, void* next_before) {
  if (t_held_count < kHeldSlots) t_held[t_held_count++] = {&lock, next_before};
}

}  // namespace

void* robust_list_first_entry() {
  robust_head_abi* head = robust_head();
  return head != nullptr ? head->next : nullptr;
}

void note_shared_mutex_held(const pthread_mutex_t& lock, void* first_entry_before) {
  note_held(lock, first_entry_before);
}

shared_lock_outcome lock_shared_mutex(pthread_mutex_t& lock, file_identity file,
                                      const std::optional<timespec>& until) {
  std::optional<timespec> give_up;
  if (until) {
    const timespec first_turn = add_ns(monotonic_now(), kTurnNs);
    give_up = before(*until, first_turn) ? first_turn : *until;
  }
  // The lock word while its holder can't be looked at, and when it was first seen so.
  std::optional<unsigned> unseen_word;
  timespec unseen_since{};
  const unsigned self = static_cast<unsigned>(::gettid());
  for (;;) {
    if (!shared_mutex_type_intact(lock)) return shared_lock_outcome::damaged;
    // A word naming this very thread, which holds no such lock while it asks for one:
    // the lock call of this (normal, robust) type would wait on it for ever.
    if (const unsigned word = read_lock_word(lock);
        (word & ~(kOwnerDied | kWaiters)) == self && read_lock_word(lock) == word)
      return shared_lock_outcome::damaged;
    timespec turn = add_ns(monotonic_now(), kTurnNs);
    if (give_up && before(*give_up, turn)) turn = *give_up;
    void* const first_entry = robust_list_first_entry();
    int rc = pthread_mutex_clocklock(&lock, CLOCK_MONOTONIC, &turn);
    if (rc == 0 || rc == EOWNERDEAD) note_held(lock, first_entry);
    // The last holder died inside its few stores: the fields are consistent enough.
    if (rc == EOWNERDEAD) {
      rc = pthread_mutex_consistent(&lock);
      if (rc != 0) {
        unlock_shared_mutex(lock);
        return shared_lock_outcome::damaged;
      }
    }
    if (rc == 0) {
      run_shared_section_hook();
      return shared_lock_outcome::held;
    }
    // EINVAL (a garbled mutex), ENOTRECOVERABLE...
    if (rc != ETIMEDOUT) return shared_lock_outcome::damaged;
    const unsigned word = read_lock_word(lock);
    switch (look_at_lock_word(lock, file)) {
      case lock_word_verdict::damaged: return shared_lock_outcome::damaged;
      case lock_word_verdict::held: unseen_word.reset(); break;
      case lock_word_verdict::unseen:
        // A holder of another account keeps the lock for a few stores: a word that
        // stays the same for the limit is damage.
        if (unseen_word != word) {
          unseen_word = word;
          unseen_since = monotonic_now();
        } else if (!before(monotonic_now(), add_ns(unseen_since, unseen_holder_limit_ms.load(std::memory_order_relaxed) *
                                                                     1'000'000))) {
          return shared_lock_outcome::damaged;
        }
        break;
    }
    if (give_up && !before(monotonic_now(), *give_up)) return shared_lock_outcome::timed_out;
  }
}

void unlock_shared_mutex(pthread_mutex_t& lock) {
  void* next_before = nullptr;
  bool known = false;
  for (int i = t_held_count - 1; i >= 0; --i) {
    if (t_held[i].lock != &lock) continue;
    next_before = t_held[i].next_before;
    known = true;
    for (int j = i; j + 1 < t_held_count; ++j) t_held[j] = t_held[j + 1];
    --t_held_count;
    break;
  }
  if (shared_mutex_type_intact(lock)) pthread_mutex_unlock(&lock);
  if (!known) return;
  // A lock cut or garbled before or during the unlock is still in the list: taken out
  // here, before its pages are unmapped or used again.
  drop_from_robust_list(lock, next_before);
  // A lock taken after this one (unlocked out of order) now follows what followed it.
  for (int i = 0; i < t_held_count; ++i)
    if (t_held[i].next_before == entry_of(lock)) t_held[i].next_before = next_before;
}

}  // namespace kvn::platform::detail
