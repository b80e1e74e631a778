#include "platform/registry/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "platform/base/detail/per_machine.h"
#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/registry/registry_names.h"

namespace kvn::platform {

void ensure_registry_machine_facts(registry_store& store);

namespace {

bool read_whole(int fd, std::string& out) {
  out.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

bool write_whole(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::unique_ptr<detail::registry_tree> fresh_tree(const std::string& boot_id) {
  auto tree = std::make_unique<detail::registry_tree>();
  tree->boot_id = boot_id;
  tree->add_child(tree->top(), u"MACHINE", false);
  tree->add_child(tree->top(), u"USER", false);
  return tree;
}

// Holds the machine-wide lock for one update.
class file_lock {
 public:
  explicit file_lock(int fd) : fd_(fd) {
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~file_lock() { flock(fd_, LOCK_UN); }
  file_lock(const file_lock&) = delete;
  file_lock& operator=(const file_lock&) = delete;

 private:
  int fd_;
};

}  // namespace

std::string current_boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

registry_store& registry_store::machine_store() {
  // Kept when the machine changes: a thread the previous test left running (a
  // watcher, a sampler) may still be inside a call on it.
  static auto& store = detail::make_per_machine<registry_store>(
      [] {
        auto* s = new registry_store(machine::current().folder("registry"));
        ensure_registry_machine_facts(*s);
        return s;
      },
      detail::per_machine<registry_store>::on_switch::keep);
  return store.get();
}

registry_store::registry_store(std::string folder, std::string boot_id)
    : folder_(std::move(folder)), boot_id_(boot_id.empty() ? current_boot_id() : std::move(boot_id)) {
  lock_fd_ = ::open((folder_ + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock_fd_ < 0) throw std::runtime_error("cannot open the registry lock in " + folder_);
}

registry_store::~registry_store() {
  if (cached_fd_ >= 0) ::close(cached_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

LONG registry_store::refresh_locked() {
  std::string path = folder_ + "/store";
  struct stat current {};
  if (::stat(path.c_str(), &current) != 0) {
    if (errno != ENOENT) return static_cast<LONG>(ERROR_REGISTRY_IO_FAILED);
    if (!tree_ || cached_fd_ >= 0) {
      if (cached_fd_ >= 0) ::close(cached_fd_);
      cached_fd_ = -1;
      tree_ = fresh_tree(boot_id_);
    }
    return ERROR_SUCCESS;
  }
  if (tree_ && cached_fd_ >= 0) {
    struct stat held {};
    if (::fstat(cached_fd_, &held) == 0 && held.st_ino == current.st_ino && held.st_dev == current.st_dev)
      return ERROR_SUCCESS;
  }
  // O_NONBLOCK: a FIFO in the store's place must not hold the registry until a writer comes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return static_cast<LONG>(errno == ENOENT ? ERROR_REGISTRY_IO_FAILED : ERROR_CANTREAD);
  std::string bytes;
  if (!read_whole(fd, bytes)) {
    ::close(fd);
    return static_cast<LONG>(ERROR_CANTREAD);
  }
  auto tree = detail::registry_tree::parse(bytes);
  if (!tree) {
    ::close(fd);
    return static_cast<LONG>(ERROR_REGISTRY_CORRUPT);
  }
  if (tree->boot_id != boot_id_) {
    tree->drop_volatile();
    tree->boot_id = boot_id_;
  }
  for (const char16_t* hive : {u"MACHINE", u"USER"})
    if (!tree->top().child(hive)) tree->add_child(tree->top(), hive, false);
  if (cached_fd_ >= 0) ::close(cached_fd_);
  cached_fd_ = fd;
  tree_ = std::move(tree);
  return ERROR_SUCCESS;
}

LONG registry_store::save_locked() {
  // The file every process reads next must parse: content that breaks the rules
  // the reader checks (a key beyond the depth limit, say) is never written.
  if (!tree_->valid()) return static_cast<LONG>(ERROR_CANTWRITE);
  std::string bytes = tree_->serialize();
  std::string temp = folder_ + "/store.tmp";
  // Made afresh: whatever a killed writer or another program left under the name (a
  // FIFO that would hold the open, a link) is removed first; writers hold the lock.
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return static_cast<LONG>(win32_error_from_errno(errno));
  if (!write_whole(fd, bytes) || ::rename(temp.c_str(), (folder_ + "/store").c_str()) != 0) {
    DWORD error = errno == ENOSPC || errno == EDQUOT ? ERROR_DISK_FULL : ERROR_CANTWRITE;
    ::close(fd);
    ::unlink(temp.c_str());
    return static_cast<LONG>(error);
  }
  if (cached_fd_ >= 0) ::close(cached_fd_);
  cached_fd_ = fd;
  tree_->dirty = false;
  writes_.fetch_add(1, std::memory_order_relaxed);
  return ERROR_SUCCESS;
}

LONG registry_store::read(const reader& fn) {
  std::lock_guard guard(mutex_);
  if (LONG status = refresh_locked(); status != ERROR_SUCCESS) return status;
  return fn(*tree_);
}

LONG registry_store::update(const updater& fn) {
  std::lock_guard guard(mutex_);
  file_lock lock(lock_fd_);
  if (LONG status = refresh_locked(); status != ERROR_SUCCESS) return status;
  bool changed_before = tree_->dirty;
  tree_->dirty = false;
  LONG status = fn(*tree_);
  if (status != ERROR_SUCCESS && tree_->dirty) {
    // A failed change must not stay half applied: read the file again next time.
    tree_.reset();
    if (cached_fd_ >= 0) ::close(cached_fd_);
    cached_fd_ = -1;
    return status;
  }
  if (changed_before) tree_->dirty = true;
  if (tree_->dirty) {
    if (LONG saved = save_locked(); saved != ERROR_SUCCESS) {
      tree_.reset();
      if (cached_fd_ >= 0) ::close(cached_fd_);
      cached_fd_ = -1;
      return saved;
    }
  }
  return status;
}

}  // namespace kvn::platform
