#include "platform/base/detail/shared_file.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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

bool lock_word_damaged(const pthread_mutex_t& lock, file_identity file) {
  const auto word = [&] { return static_cast<unsigned>(__atomic_load_n(&lock.__data.__lock, __ATOMIC_ACQUIRE)); };
  const unsigned first = word();
  // An owner that died is taken over by the next lock call.
  if ((first & kOwnerDied) != 0) return false;
  const unsigned owner = first & ~(kOwnerDied | kWaiters);
  if (owner == 0) return (first & kWaiters) != 0 && word() == first;
  // Processes that share a machine folder share a pid space. /proc must show this
  // process and another account's (pid 1): mounted with hidepid, a live holder of
  // another account would look gone.
  struct stat st {};
  if (::stat("/proc/self", &st) != 0 || ::stat("/proc/1", &st) != 0) return false;
  const std::string tid = std::to_string(owner);
  if (::stat(("/proc/" + tid).c_str(), &st) != 0) return errno == ENOENT && word() == first;
  // A live thread: a holder only when its process maps the file. Where this process's
  // own mappings don't show the file so (a file system whose mappings name another
  // device), nothing can be told.
  if (maps_file(tid, file) != maps_answer::does_not_map) return false;
  return maps_file("self", file) == maps_answer::maps && word() == first;
}

shared_lock_outcome lock_shared_mutex(pthread_mutex_t& lock, file_identity file,
                                      const std::optional<timespec>& until) {
  std::optional<timespec> give_up;
  if (until) {
    const timespec first_turn = add_ns(monotonic_now(), kTurnNs);
    give_up = before(*until, first_turn) ? first_turn : *until;
  }
  for (;;) {
    if (!shared_mutex_type_intact(lock)) return shared_lock_outcome::damaged;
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
    // EINVAL (a garbled mutex), ENOTRECOVERABLE, EDEADLK (a word naming this thread,
    // which holds no such lock while it asks for one)...
    if (rc != ETIMEDOUT) return shared_lock_outcome::damaged;
    if (lock_word_damaged(lock, file)) return shared_lock_outcome::damaged;
    if (give_up && !before(monotonic_now(), *give_up)) return shared_lock_outcome::timed_out;
  }
}

void unlock_shared_mutex(pthread_mutex_t& lock) {
  if (shared_mutex_type_intact(lock)) pthread_mutex_unlock(&lock);
}

}  // namespace kvn::platform::detail
