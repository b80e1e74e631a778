#include "platform/files/share_modes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "platform/base/detail/per_machine.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/base/machine.h"

namespace kvn::platform {

namespace {

enum share_byte : std::int64_t {
  has_read = 0,
  has_write = 1,
  has_delete = 2,
  denies_read = 3,
  denies_write = 4,
  denies_delete = 5,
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

bool hold_byte(int fd, std::int64_t byte) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = share_lock_base + byte;
  lock.l_len = 1;
  while (fcntl(fd, F_OFD_SETLKW, &lock) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Serialises test-and-take of share bytes for one file across the machine: a
// process mutex (threads share the gate's descriptor) and an exclusive lock on a
// byte of the machine's gate file chosen by the file's identity.
class share_gate {
 public:
  explicit share_gate(int fd) : guard_(process_lock()) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || gate_fd() < 0) return;
    byte_ = static_cast<std::int64_t>((st.st_ino * 31 + st.st_dev) % 4096);
    set(F_WRLCK);
  }
  ~share_gate() {
    if (byte_ >= 0) set(F_UNLCK);
  }
  share_gate(const share_gate&) = delete;
  share_gate& operator=(const share_gate&) = delete;

 private:
  static std::mutex& process_lock() {
    static std::mutex lock;
    return lock;
  }
  // The gate file of the current machine, open while the process uses that machine.
  struct gate_file {
    int fd = ::open((machine::current().folder("objects") + "/share_modes.gate").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                    0644);
    gate_file() = default;
    gate_file(const gate_file&) = delete;
    gate_file& operator=(const gate_file&) = delete;
    ~gate_file() {
      if (fd >= 0) ::close(fd);
    }
  };
  static int gate_fd() {
    static auto& gate = detail::make_per_machine<gate_file>([] { return new gate_file(); });
    return gate.get().fd;
  }
  void set(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte_;
    lock.l_len = 1;
    while (fcntl(gate_fd(), type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &lock) != 0 && errno == EINTR) {
    }
  }

  std::lock_guard<std::mutex> guard_;
  std::int64_t byte_ = -1;
};

}  // namespace

share_reservation::share_reservation(share_reservation&& other) noexcept
    : own_fd_(std::exchange(other.own_fd_, -1)) {}

share_reservation& share_reservation::operator=(share_reservation&& other) noexcept {
  if (this != &other) {
    if (own_fd_ >= 0) ::close(own_fd_);
    own_fd_ = std::exchange(other.own_fd_, -1);
  }
  return *this;
}

share_reservation::~share_reservation() {
  if (own_fd_ >= 0) ::close(own_fd_);
}

DWORD share_reservation::acquire(int fd, bool fd_readable, DWORD access, DWORD share) {
  bool reads = access & (FILE_READ_DATA | FILE_EXECUTE);
  bool writes = access & (FILE_WRITE_DATA | FILE_APPEND_DATA);
  bool deletes = access & DELETE;
  if (!reads && !writes && !deletes) return ERROR_SUCCESS;

  int lock_fd = fd;
  if (!fd_readable) {
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    own_fd_ = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (own_fd_ < 0) return ERROR_SUCCESS;  // an unreadable file can't carry the locks; it stays unguarded
    lock_fd = own_fd_;
  }

  share_gate gate(lock_fd);
  if ((reads && byte_held_by_others(lock_fd, denies_read)) || (writes && byte_held_by_others(lock_fd, denies_write)) ||
      (deletes && byte_held_by_others(lock_fd, denies_delete)) ||
      (!(share & FILE_SHARE_READ) && byte_held_by_others(lock_fd, has_read)) ||
      (!(share & FILE_SHARE_WRITE) && byte_held_by_others(lock_fd, has_write)) ||
      (!(share & FILE_SHARE_DELETE) && byte_held_by_others(lock_fd, has_delete)))
    return ERROR_SHARING_VIOLATION;

  bool ok = (!reads || hold_byte(lock_fd, has_read)) && (!writes || hold_byte(lock_fd, has_write)) &&
            (!deletes || hold_byte(lock_fd, has_delete)) &&
            ((share & FILE_SHARE_READ) || hold_byte(lock_fd, denies_read)) &&
            ((share & FILE_SHARE_WRITE) || hold_byte(lock_fd, denies_write)) &&
            ((share & FILE_SHARE_DELETE) || hold_byte(lock_fd, denies_delete));
  return ok ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

DWORD check_delete_shared(const std::string& host_path) {
  // O_NONBLOCK: a FIFO in the file's place must not hold the check until a writer comes.
  int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return ERROR_SUCCESS;
  DWORD result;
  {
    share_gate gate(fd);
    result = byte_held_by_others(fd, denies_delete) ? ERROR_SHARING_VIOLATION : ERROR_SUCCESS;
  }
  ::close(fd);
  return result;
}

}  // namespace kvn::platform
