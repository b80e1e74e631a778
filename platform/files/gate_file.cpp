#include "platform/files/detail/gate_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/base/layer_lines.h"
#include "platform/base/lock_holder.h"
#include "platform/base/machine.h"
#include "platform/base/machine_fit.h"
#include "platform/files/detail/fair_lock.h"
#include "platform/files/detail/lock_census.h"

namespace kvn::platform::detail {

namespace {

constexpr std::chrono::milliseconds default_gate_wait{4000};
std::atomic<std::int64_t> g_gate_wait_ms{0};

// Logs a refused gate once per process and file: it is opened again on every use of a
// named object.
void log_refused_once(const std::string& path, const std::string& why) {
  say_line_once("objects", "refused " + path, "the gate file " + path + " " + why + "; not used");
}

// The gate files the owner's or root's first use makes, each with its mode on a closed
// machine (machine.h: shared_object_files, the lock table after them).
struct gate_file_mode {
  const char* name;
  mode_t mode;
};
constexpr gate_file_mode gate_files[] = {{".namespace.lock", 0600}, {"names.gate", 0644}, {"share_modes.gate", 0644}};

}  // namespace

void say_not_the_machines_once(const std::string& path, uid_t owner) {
  say_line_once("objects", "not the machine's " + path, not_the_machines(path, owner));
}

void fit_shared_file(const machine& used, int fd, mode_t closed_mode) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) return;
  if (shared_mode(folder_mode_now(used), shared_place::file) != 0) {
    share_now(used, fd, shared_place::file);
    return;
  }
  const mode_t mode = st.st_mode & 07777;
  // One an opened machine made writable by others is 0600 once it is closed: another
  // account may have hard-linked it meanwhile, and a link reaches the file itself.
  const mode_t fitted = (mode & (S_IWGRP | S_IWOTH)) != 0 ? mode & 0600 : mode & closed_mode;
  if (fitted != mode && ::fchmod(fd, fitted) != 0)
    say_line("objects", "cannot close a shared file of " + used.root() + "/objects to other accounts: " +
                                 std::strerror(errno));
}

namespace {

// Whether this process's account makes what the machine's processes share: its owner
// and root do, at their first use; another account uses what they made.
bool makes_shared_files(const machine& used) {
  const uid_t self = ::geteuid();
  return self == 0 || self == used.owner_uid();
}

}  // namespace

opened_gate open_gate_file(const char* name, mode_t mode) {
  opened_gate out;
  const machine* current = nullptr;
  try {
    current = &machine::current();
  } catch (const machine_unusable& unusable) {
    // An account the machine refuses, or a folder that can't be made: what the gate
    // guards is refused to it.
    out.refused = true;
    out.machine_error = answer_unusable(unusable);
    errno = EACCES;
    return out;
  }
  const machine& used = *current;
  const std::string path = used.root() + "/objects/" + name;
  const int dirfd = used.open_folder("objects");
  if (dirfd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      out.refused = true;
      log_refused_once(path, "is in an objects folder that is a link or not a folder");
    }
    return out;
  }
  constexpr int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  bool created = false;
  int fd = ::openat(dirfd, name, flags);
  if (fd < 0 && errno == ENOENT && !makes_shared_files(used)) {
    // Gone since the machine's start (its owner or root removed it): not made by an
    // account whose file the owner's processes would not use.
    ::close(dirfd);
    out.refused = true;
    log_refused_once(path, "is missing (the owner's or root's next use makes it)");
    errno = ENOENT;
    return out;
  }
  if (fd < 0 && errno == ENOENT) {
    fd = ::openat(dirfd, name, flags | O_CREAT | O_EXCL, mode);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::openat(dirfd, name, flags);
  }
  const int error = errno;
  ::close(dirfd);
  if (fd < 0) {
    // A link (ELOOP), a socket (ENXIO) or a folder (EISDIR) at the name; anything else
    // (no rights, a read-only file system) leaves the gate unused.
    if (error == ELOOP || error == ENXIO || error == EISDIR) {
      out.refused = true;
      log_refused_once(path, "is a link or not a regular file");
    }
    errno = error;
    return out;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    out.refused = true;
    log_refused_once(path, "is not a regular file");
    return out;
  }
  if (!used.owned_by_machine(st)) {
    // A third account's file at a gate's name: its holder could keep every process of
    // the machine out of what the gate guards.
    ::close(fd);
    out.refused = true;
    say_not_the_machines_once(path, st.st_uid);
    errno = EACCES;
    return out;
  }
  // Every account of an opened machine opens the gate for writing: it is as open as the
  // machine folder (one this account made while the machine was closed too), never wider
  // than `mode` on a closed one. A gate made here as another uid than the machine's owner
  // (a root service) would keep the owner's own processes out of it.
  fit_shared_file(used, fd, mode);
  if (created) used.give_to_owner(fd);
  out.fd = fd;
  return out;
}

}  // namespace kvn::platform::detail

namespace kvn::platform {

void make_shared_object_files(const machine& made, int objects_fd) {
  for (const auto& gate : detail::gate_files) {
    const int fd = ::openat(objects_fd, gate.name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, gate.mode);
    struct stat st{};
    if (fd < 0) continue;  // a link or not a file: refused, and said, where it is used
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      detail::fit_shared_file(made, fd, gate.mode);
      made.give_to_owner(fd);
    }
    ::close(fd);
  }
  detail::make_lock_table(made, objects_fd);
}

}  // namespace kvn::platform

namespace kvn::platform::detail {

int open_in_objects(const std::string& name, int flags, mode_t mode) {
  const int dirfd = machine::current().open_folder("objects");
  if (dirfd < 0) return -1;
  // What is at the name is looked at through a descriptor that opens nothing (O_PATH) and
  // reopened only where it is a regular file: a FIFO put there is never opened, not even
  // without blocking. A name found free is made with O_EXCL, so that what is made is a new
  // regular file; one taken meanwhile is looked at again.
  const bool create = (flags & O_CREAT) != 0;
  const int reopened = (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_NONBLOCK | O_CLOEXEC;
  int fd = -1;
  int error = ENOENT;
  for (int tries = 0; tries < 4 && fd < 0; ++tries) {
    if ((flags & O_EXCL) == 0) {
      const int looked = ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (looked >= 0) {
        struct stat st{};
        if (::fstat(looked, &st) != 0 || !S_ISREG(st.st_mode)) {
          error = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
          ::close(looked);
          break;
        }
        fd = ::open(("/proc/self/fd/" + std::to_string(looked)).c_str(), reopened);
        error = errno;
        ::close(looked);
        if (fd < 0 && error == ENOENT) continue;  // removed meanwhile
        break;
      }
      error = errno;
      if (error != ENOENT || !create) break;
    }
    fd = ::openat(dirfd, name.c_str(), reopened | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    error = errno;
    if (fd < 0 && (error != EEXIST || (flags & O_EXCL) != 0)) break;
  }
  ::close(dirfd);
  if (fd < 0) {
    errno = error;
    return -1;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = ENXIO;
    return -1;
  }
  return fd;
}

int unlink_in_objects(const std::string& name) {
  const int dirfd = machine::current().open_folder("objects");
  if (dirfd < 0) return -1;
  const int result = ::unlinkat(dirfd, name.c_str(), 0);
  const int error = errno;
  ::close(dirfd);
  errno = error;
  return result;
}

gate_clock::time_point gate_deadline() {
  const std::int64_t ms = g_gate_wait_ms.load();
  return gate_clock::now() + (ms > 0 ? std::chrono::milliseconds(ms) : default_gate_wait);
}

void set_gate_wait_limit_for_tests(std::chrono::milliseconds limit) { g_gate_wait_ms.store(limit.count()); }

namespace {
// The whole bound of a wait whose lock keeps changing hands: long beside the limit of a
// name or a file, so that only a host that stands still for that long fails such a wait.
constexpr auto default_whole_wait = std::chrono::seconds(60);
std::atomic<std::int64_t> g_whole_wait_ms{0};
}  // namespace

wait_limit::wait_limit(gate_clock::time_point deadline, bool moves)
    : began_(gate_clock::now()), deadline_(deadline), moved_at_(began_), moves_(moves) {}

void wait_limit::moved(gate_clock::time_point at) { moved_at_ = std::max(moved_at_, at); }

gate_clock::time_point wait_limit::until() const {
  const gate_clock::duration limit = deadline_ - began_;
  if (!moves_ || limit <= gate_clock::duration::zero()) return deadline_;
  const std::int64_t ms = g_whole_wait_ms.load(std::memory_order_relaxed);
  const gate_clock::duration whole =
      std::max<gate_clock::duration>(ms > 0 ? std::chrono::milliseconds(ms) : default_whole_wait, limit);
  return std::min(began_ + whole, std::max(deadline_, moved_at_ + limit));
}

void set_whole_wait_for_tests(std::chrono::milliseconds whole) { g_whole_wait_ms.store(whole.count()); }

namespace {
std::atomic<void (*)(const char*)> g_gate_taken_hook{nullptr};
}  // namespace

void set_gate_taken_hook_for_testing(void (*hook)(const char* gate)) { g_gate_taken_hook.store(hook); }

void run_gate_taken_hook(const char* gate) {
  if (auto* hook = g_gate_taken_hook.load(std::memory_order_relaxed)) hook(gate);
}

bool try_lock_byte(int fd, short type, off_t byte) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

void unlock_byte(int fd, off_t byte) {
  struct flock lock{};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  ::fcntl(fd, F_OFD_SETLK, &lock);
}

bool lock_byte_until(int fd, short type, off_t byte, gate_clock::time_point deadline) {
  return retry_until([&] { return try_lock_byte(fd, type, byte); }, deadline);
}

bool flock_until(int fd, gate_clock::time_point deadline) {
  return retry_until([&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }, deadline);
}

std::optional<lock_seen> lock_seen_on(int fd, off_t byte) {
  struct flock probe{};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = byte;
  probe.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return std::nullopt;
  return lock_seen{probe.l_start, probe.l_len, probe.l_type, probe.l_pid};
}

namespace {

// A look at the holder while the rule holds, at most this often per process and gate:
// a holder that let go while another took the lock outside every line (a program of its
// own) counts as the same until then.
constexpr std::chrono::seconds holder_look_every{1};

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(gate_clock::now().time_since_epoch()).count();
}

// What the patience rule keeps of a holder: its process, or -1 when it can't be told; 0
// for none to note (let go of meanwhile, or this process's own).
std::int64_t holder_key(const lock_holder& holder) {
  switch (holder.found) {
    case lock_holder::state::live:
    case lock_holder::state::ended:
      return holder.pid == ::getpid() ? 0 : holder.pid;
    case lock_holder::state::unknown:
      return -1;
    case lock_holder::state::none:
      break;
  }
  return 0;
}

}  // namespace

bool gate_patience::known_held() const { return rule().has_value(); }

std::optional<std::pair<gate_patience::noted, std::uint32_t>> gate_patience::rule() const {
  for (int look = 0; look < 64; ++look) {
    const std::uint32_t serial = serial_.load(std::memory_order_acquire);
    if ((serial & 1) != 0) {
      std::this_thread::yield();
      continue;
    }
    const bool on = on_.load(std::memory_order_relaxed) != 0;
    noted rule;
    rule.key = key_.load(std::memory_order_relaxed);
    rule.holder = holder_.load(std::memory_order_relaxed);
    if (const std::int64_t takes = takes_.load(std::memory_order_relaxed); takes >= 0)
      rule.takes = static_cast<std::uint32_t>(takes);
    if (has_seen_.load(std::memory_order_relaxed) != 0)
      rule.seen = lock_seen{static_cast<off_t>(seen_start_.load(std::memory_order_relaxed)),
                            static_cast<off_t>(seen_length_.load(std::memory_order_relaxed)),
                            static_cast<short>(seen_type_.load(std::memory_order_relaxed)),
                            static_cast<pid_t>(seen_pid_.load(std::memory_order_relaxed))};
    std::atomic_thread_fence(std::memory_order_acquire);
    if (serial_.load(std::memory_order_relaxed) != serial) continue;
    if (!on) return std::nullopt;
    return std::make_pair(rule, serial);
  }
  return std::nullopt;  // written all along (a writer that stopped): no rule
}

bool gate_patience::write(const noted& now) {
  for (int look = 0; look < 64; ++look) {
    std::uint32_t serial = serial_.load();
    if ((serial & 1) != 0 || !serial_.compare_exchange_strong(serial, serial + 1, std::memory_order_acquire)) {
      std::this_thread::yield();
      continue;
    }
    key_.store(now.key, std::memory_order_relaxed);
    holder_.store(now.holder, std::memory_order_relaxed);
    takes_.store(now.takes ? static_cast<std::int64_t>(*now.takes) : -1, std::memory_order_relaxed);
    has_seen_.store(now.seen ? 1 : 0, std::memory_order_relaxed);
    if (now.seen) {
      seen_start_.store(now.seen->start, std::memory_order_relaxed);
      seen_length_.store(now.seen->length, std::memory_order_relaxed);
      seen_type_.store(now.seen->type, std::memory_order_relaxed);
      seen_pid_.store(now.seen->pid, std::memory_order_relaxed);
    }
    looked_at_.store(steady_ns(), std::memory_order_relaxed);
    on_.store(1, std::memory_order_relaxed);
    serial_.store(serial + 2, std::memory_order_release);
    return true;
  }
  return false;
}

bool gate_patience::outlasted(const noted& now, const lock_holder& found, bool& first) {
  first = false;
  const std::int64_t holder = holder_key(found);
  if (holder == 0) return false;
  const auto before = rule();
  noted kept = now;
  kept.holder = holder;
  if (!write(kept)) return false;
  first = !before || before->first.key != now.key || before->first.holder != holder;
  return true;
}

void gate_patience::end(std::uint32_t serial) {
  std::uint32_t expected = serial;
  if (!serial_.compare_exchange_strong(expected, serial + 1, std::memory_order_acquire)) return;
  on_.store(0, std::memory_order_relaxed);
  serial_.store(serial + 2, std::memory_order_release);
}

bool gate_patience::look_due(std::uint32_t serial) {
  if (serial_.load() != serial) return false;
  std::int64_t looked = looked_at_.load();
  const std::int64_t now = steady_ns();
  if (now - looked < std::chrono::duration_cast<std::chrono::nanoseconds>(holder_look_every).count()) return false;
  return looked_at_.compare_exchange_strong(looked, now);
}

namespace {

// How long one look at a gate's holder serves the waits that run out after it.
constexpr std::chrono::seconds holder_look_serves{1};
// How long a wait that ran out waits for another thread's look at the holder.
constexpr std::chrono::seconds holder_look_wait{2};

}  // namespace

lock_holder gate_patience::holder_for(gate_clock::time_point since, std::uint32_t key,
                                      std::optional<std::uint32_t> takes, const std::optional<lock_seen>& seen,
                                      const std::function<lock_holder()>& look) {
  std::unique_lock<std::timed_mutex> held(looking_, std::defer_lock);
  // A thread that looks holds the lock for as long as its look lasts.
  if (!held.try_lock_for(holder_look_wait)) return look();
  if (last_look_.at && *last_look_.at >= since && gate_clock::now() - *last_look_.at < holder_look_serves &&
      last_look_.key == key && last_look_.takes == takes && last_look_.seen == seen)
    return last_look_.found;
  const auto at = gate_clock::now();
  const lock_holder found = look();
  last_look_ = holder_look{key, takes, seen, at, found};
  return found;
}

namespace {

// Whether the holder `found` counts as the noted `holder`: the same process, or, for one
// that could not be told, one that still can't.
bool same_holder(std::int64_t holder, const lock_holder& found) { return holder_key(found) == holder; }

}  // namespace

gate_wait wait_for_gate(gate_patience& patience, wait_limit& limit, bool notes, const gate_view& gate,
                        const std::function<bool(wait_limit&)>& take, std::string& line) {
  line.clear();
  if (const auto rule = patience.rule()) {
    const auto& [noted, serial] = *rule;
    // One try of the lock: a deadline already passed.
    wait_limit once(gate_clock::now());
    if (take(once)) {
      if (noted.key == gate.key) patience.end(serial);
      return gate_wait::had;
    }
    if (errno != ETIMEDOUT) return gate_wait::failed;
    bool same = false;
    if (noted.key == gate.key) {
      // The lock has not changed hands since the wait that ran out: no take counted in
      // the line, the lock shows as it did, and a look at the holder (one a second)
      // finds the same.
      same = true;
      if (noted.takes && gate.line != nullptr) {
        const auto takes = gate.line->takes(gate.key);
        same = takes && *takes == *noted.takes;
      }
      if (same && noted.seen && gate.seen) same = gate.seen() == noted.seen;
      if (same && patience.look_due(serial)) same = same_holder(noted.holder, gate.holder());
      if (!same) patience.end(serial);
    } else if (noted.seen && gate.seen) {
      // Another key kept out by the same lock (one over both bytes, shown alike).
      same = gate.seen() == noted.seen;
    }
    if (same) {
      errno = ETIMEDOUT;
      return gate_wait::busy;
    }
  }
  if (take(limit)) {
    if (const auto rule = patience.rule(); rule && rule->first.key == gate.key) patience.end(rule->second);
    return gate_wait::had;
  }
  if (errno != ETIMEDOUT) return gate_wait::failed;
  gate_patience::noted now;
  now.key = gate.key;
  if (gate.line != nullptr) now.takes = gate.line->takes(gate.key);
  if (gate.seen) now.seen = gate.seen();
  const lock_holder found = patience.holder_for(limit.began(), now.key, now.takes, now.seen, gate.holder);
  bool first = false;
  const bool noted = notes && patience.outlasted(now, found, first);
  if (!noted || first) line = "held by " + describe(found);
  errno = ETIMEDOUT;
  return gate_wait::busy;
}

std::string gate_holder(int fd, short type, off_t start, off_t length) {
  return "held by " + lock_holder_text(fd, lock_request::ofd, type, start, length);
}

std::string flock_holder(int fd) { return "held by " + lock_holder_text(fd, lock_request::flock, F_WRLCK); }

}  // namespace kvn::platform::detail
