#include "platform/files/share_modes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "platform/base/detail/fork_guard.h"
#include "platform/base/detail/per_machine.h"
#include "platform/base/errors.h"
#include "platform/base/layer_lines.h"
#include "platform/files/files.h"
#include "platform/base/machine.h"
#include "platform/base/no_magic_links.h"
#include "platform/base/owners_rights.h"
#include "platform/files/detail/fair_lock.h"
#include "platform/files/detail/fcfs_lock.h"
#include "platform/files/detail/gate_file.h"

namespace kvn::platform {

namespace {

enum share_byte : std::int64_t {
  has_read = 0,
  has_write = 1,
  has_delete = 2,
  denies_read = 3,
  denies_write = 4,
  denies_delete = 5,
  writable_section = 6,  // held by a writable mapping (section_hold)
};

bool byte_held_by_others(int fd, std::int64_t byte) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = share_lock_base + byte;
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}

constexpr const char* gate_name = "share_modes.gate";

// `holder`: who holds it ("held by ...").
void log_busy(const std::string& what, const std::string& holder) {
  say_line("files", what + " is held by another process or thread beyond the wait limit (" + holder + "); not opened");
}

std::string gate_path() { return machine::current().folder("objects") + "/" + gate_name; }

// Takes one of the file's own share bytes (shared), waiting until `deadline` for a
// process that holds it exclusively; false when it can't (errno ETIMEDOUT when the wait
// ran out).
bool hold_byte(int fd, std::int64_t byte, detail::gate_clock::time_point deadline) {
  return detail::lock_byte_until(fd, F_RDLCK, share_lock_base + byte, deadline);
}

// Serialises test-and-take of share bytes for one file across the machine: the
// process's line for the gate's byte chosen by the file's identity (threads share the
// gate's descriptor) and an exclusive lock on that byte of the machine's gate file, both
// waited for until the deadline. Files whose bytes differ never wait for each other:
// the process's line and the gate file's line serve each byte on its own.
class share_gate {
 public:
  share_gate(int fd, detail::gate_clock::time_point deadline) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return;
    const auto byte = static_cast<off_t>((st.st_ino * 31 + st.st_dev) % 4096);
    const auto key = static_cast<std::uint32_t>(byte);
    detail::wait_limit limit(deadline);
    // The lock changes hands for this process's waiters too while the gate's line moves.
    if (!process_lock().lock_until(key, limit, [key] { return gate().line.takes(key); })) {
      error_ = detail::gate_busy_error;
      log_busy("the gate file " + gate_path(), "held by another thread of this process");
      return;
    }
    in_line_ = true;
    key_ = key;
    gate_file& file = gate();
    const detail::opened_gate& g = file.gate;
    if (g.refused) {
      error_ = detail::gate_refused_error;
      return;
    }
    if (g.fd < 0) return;
    std::string line;
    detail::gate_view view;
    view.key = key;
    view.line = &file.line;
    view.seen = [&] { return detail::lock_seen_on(g.fd, byte); };
    view.holder = [&] { return find_lock_holder(g.fd, lock_request::ofd, F_WRLCK, byte, 1); };
    const detail::gate_wait waited = detail::wait_for_gate(
        file.patience, limit, true, view,
        [&](detail::wait_limit& until) {
          return file.line.take([&] { return detail::try_lock_byte(g.fd, F_WRLCK, byte); }, until, key, true,
                                [&] { detail::unlock_byte(g.fd, byte); });
        },
        line);
    if (!line.empty()) log_busy("the gate file " + gate_path(), line);
    if (waited != detail::gate_wait::had) {
      error_ = detail::gate_busy_error;
      return;
    }
    fd_ = g.fd;
    byte_ = byte;
    line_ = &file.line;
    detail::run_gate_taken_hook(gate_name);
  }
  ~share_gate() {
    if (fd_ >= 0) {
      struct flock lock {};
      lock.l_type = F_UNLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = byte_;
      lock.l_len = 1;
      fcntl(fd_, F_OFD_SETLK, &lock);
      line_->handed_back(key_);
    }
    if (in_line_) process_lock().unlock(key_);
  }
  share_gate(const share_gate&) = delete;
  share_gate& operator=(const share_gate&) = delete;

  // ERROR_SUCCESS (the gate held, or the machine goes without it: its file can't be
  // opened for lack of rights), gate_busy_error or gate_refused_error.
  DWORD error() const { return error_; }

  // Whether the current machine's gate is known held by another process.
  static bool known_held() { return gate().patience.known_held(); }

 private:
  // Held through the gate's wait on other processes, a line per byte: a child forked
  // meanwhile starts it afresh, and takes the gate through a description of its own
  // (gate() is made again in it).
  static detail::fcfs_keyed_lock& process_lock() {
    static constinit detail::fcfs_keyed_lock lock;
    static const bool renewed_in_child = (detail::start_afresh_in_child([] { process_lock().renew(); }), true);
    (void)renewed_in_child;
    return lock;
  }
  // The gate file of the current machine, open while the process uses that machine.
  struct gate_file {
    detail::opened_gate gate = detail::open_gate_file(gate_name, 0644);
    detail::gate_patience patience;
    // The line of the processes waiting for a byte of the gate, each byte's waiters in
    // their own order (the byte is the waiter's key), its places from byte 8192, past
    // the files' bytes; each waiter takes its place through a description of its own,
    // since this process's threads wait for different bytes at once.
    detail::fair_line line{gate.fd, detail::share_gate_line_places};
    gate_file() = default;
    gate_file(const gate_file&) = delete;
    gate_file& operator=(const gate_file&) = delete;
    ~gate_file() {
      if (gate.fd >= 0) ::close(gate.fd);
    }
  };
  static gate_file& gate() {
    static auto& gate = detail::make_per_machine<gate_file>([] { return new gate_file(); });
    return gate.get();
  }

  bool in_line_ = false;  // the process's line for the byte was had
  std::uint32_t key_ = 0;
  int fd_ = -1;  // the gate descriptor locked, or -1
  off_t byte_ = -1;
  detail::fair_line* line_ = nullptr;
  DWORD error_ = ERROR_SUCCESS;
};

}  // namespace

share_reservation::share_reservation(share_reservation&& other) noexcept
    : own_fd_(std::exchange(other.own_fd_, -1)), held_(std::exchange(other.held_, false)) {}

share_reservation& share_reservation::operator=(share_reservation&& other) noexcept {
  if (this != &other) {
    if (own_fd_ >= 0) ::close(own_fd_);
    own_fd_ = std::exchange(other.own_fd_, -1);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

void share_reservation::let_go(int fd) {
  if (!held_) return;
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = share_lock_base;
  lock.l_len = denies_delete + 1;
  fcntl(own_fd_ >= 0 ? own_fd_ : fd, F_OFD_SETLK, &lock);
  held_ = false;
}

share_reservation::~share_reservation() {
  if (own_fd_ >= 0) ::close(own_fd_);
}

DWORD share_reservation::acquire(int fd, bool fd_readable, DWORD access, DWORD share, const std::string& rights_host) {
  bool reads = access & (FILE_READ_DATA | FILE_EXECUTE);
  bool writes = access & (FILE_WRITE_DATA | FILE_APPEND_DATA);
  bool deletes = access & DELETE;
  if (!reads && !writes && !deletes) return ERROR_SUCCESS;

  int lock_fd = fd;
  if (!fd_readable) {
    // The process's own descriptor, reopened plainly (its /proc link is the layer's own)
    // with the identity it was opened with: root's rights would read a file the owner of
    // another account's machine can't.
    std::optional<owners_rights> rights;
    if (!rights_host.empty()) rights.emplace(rights_host);
    if (rights && rights->refused()) return ERROR_SUCCESS;
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    own_fd_ = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (own_fd_ < 0) return ERROR_SUCCESS;  // an unreadable file can't carry the locks; it stays unguarded
    lock_fd = own_fd_;
  }

  // One bound for the gate and the file's own bytes: a process that holds either stalls
  // the open no longer than that.
  const auto deadline = detail::gate_deadline();
  share_gate gate(lock_fd, deadline);
  if (DWORD code = gate.error(); code != ERROR_SUCCESS) return code;
  if ((reads && byte_held_by_others(lock_fd, denies_read)) || (writes && byte_held_by_others(lock_fd, denies_write)) ||
      (deletes && byte_held_by_others(lock_fd, denies_delete)) ||
      (!(share & FILE_SHARE_READ) && byte_held_by_others(lock_fd, has_read)) ||
      (!(share & FILE_SHARE_WRITE) && byte_held_by_others(lock_fd, has_write)) ||
      (!(share & FILE_SHARE_DELETE) && byte_held_by_others(lock_fd, has_delete)) ||
      (!(share & FILE_SHARE_WRITE) && byte_held_by_others(lock_fd, writable_section)))
    return ERROR_SHARING_VIOLATION;

  std::int64_t failed_byte = 0;
  held_ = true;
  auto hold = [&](std::int64_t byte) {
    failed_byte = byte;
    return hold_byte(lock_fd, byte, deadline);
  };
  bool ok = (!reads || hold(has_read)) && (!writes || hold(has_write)) && (!deletes || hold(has_delete)) &&
            ((share & FILE_SHARE_READ) || hold(denies_read)) && ((share & FILE_SHARE_WRITE) || hold(denies_write)) &&
            ((share & FILE_SHARE_DELETE) || hold(denies_delete));
  if (ok) return ERROR_SUCCESS;
  const int failed = errno;
  let_go(fd);  // the bytes taken so far: the caller closes the file
  if (failed == ETIMEDOUT) {
    char path[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(lock_fd)).c_str(), path, sizeof path - 1);
    log_busy("a share byte of the file " + (n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("?")),
             detail::gate_holder(lock_fd, F_RDLCK, share_lock_base + failed_byte, 1));
    return detail::gate_busy_error;
  }
  return ERROR_NOT_ENOUGH_MEMORY;
}

section_hold::~section_hold() {
  if (fd_ >= 0) ::close(fd_);
}

bool section_hold::take(int fd) {
  fd_ = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) return false;
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = share_lock_base + writable_section;
  lock.l_len = 1;
  // Shared with every other holder; only a test of the byte for writing conflicts with it.
  if (fcntl(fd_, F_OFD_SETLK, &lock) == 0) return true;
  ::close(fd_);
  fd_ = -1;
  return false;
}

void section_hold::let_go(bool keep_for_fork) {
  if (fd_ < 0) return;
  if (!keep_for_fork) {
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = share_lock_base + writable_section;
    lock.l_len = 1;
    fcntl(fd_, F_OFD_SETLK, &lock);
  }
  ::close(fd_);
  fd_ = -1;
}

DWORD check_delete_shared(const std::string& host_path) {
  // O_NONBLOCK: a FIFO in the file's place must not hold the check until a writer comes.
  // Opened with the rights the file's place gives (owners_rights.h); the gate with the
  // process's own.
  int fd = -1;
  if (const owners_rights rights(host_path); !rights.refused())
    fd = open_reached(host_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return ERROR_SUCCESS;
  DWORD result;
  {
    share_gate gate(fd, detail::gate_deadline());
    result = gate.error() != ERROR_SUCCESS ? gate.error()
             : byte_held_by_others(fd, denies_delete) ? ERROR_SHARING_VIOLATION
                                                      : ERROR_SUCCESS;
  }
  ::close(fd);
  return result;
}

bool share_gate_held() { return share_gate::known_held(); }

}  // namespace kvn::platform
