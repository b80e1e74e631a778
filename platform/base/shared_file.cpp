#include "platform/base/detail/shared_file.h"

#include <fcntl.h>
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
    int rc = pthread_mutex_clocklock(&lock, CLOCK_MONOTONIC, &turn);
    // The last holder died inside its few stores: the fields are consistent enough.
    if (rc == EOWNERDEAD) {
      rc = pthread_mutex_consistent(&lock);
      if (rc != 0) {
        pthread_mutex_unlock(&lock);
        return shared_lock_outcome::damaged;
      }
    }
    if (rc == 0) return shared_lock_outcome::held;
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
  if (shared_mutex_type_intact(lock)) pthread_mutex_unlock(&lock);
}

}  // namespace kvn::platform::detail
