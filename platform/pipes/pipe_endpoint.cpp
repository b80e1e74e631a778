#include "platform/pipes/pipe_endpoint.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/detail/fd_holder.h"
#include "platform/base/detail/fork_guard.h"
#include "platform/base/detail/server_name_lock.h"
#include "platform/base/detail/shared_file.h"
#include "platform/base/errors.h"
#include "platform/base/layer_lines.h"
#include "platform/base/machine.h"
#include "platform/base/machine_fit.h"
#include "platform/base/machine_users.h"
#include "platform/base/server_trust.h"
#include "platform/base/utf16.h"
#include "platform/exceptions/detail/shared_mappings.h"

namespace kvn::platform {
namespace {

// One byte from the connecting side, one byte back from the listener.
constexpr char kAskConnect = 'C';
constexpr char kAskWait = 'W';
constexpr char kGranted = 'K';
constexpr char kBusy = 'B';
// How long a fresh connection may take to say what it wants.
constexpr auto kRequestDeadline = std::chrono::milliseconds(2000);
// At most this many fresh connections that have not said what they want are kept; a
// further one pushes out the oldest. (A connecting side speaks at once.)
constexpr std::size_t kMaxSilentConnections = 32;
// How long a create waits for this process's own last close of the name to let go of it:
// that close removes a few files and ends the listener's thread.
constexpr auto kListenerEndWait = std::chrono::seconds(4);
// A time-out of 0 at creation means this default for waiters.
constexpr DWORD kDefaultWaitMs = 50;
// How long a waiter sleeps between two questions at most, so that it notices a new server
// of the name whose free-instance word it has not mapped.
constexpr DWORD kWaitSliceMs = 1000;
// How long a question may stay unanswered.
constexpr int kAnswerMs = 2000;

// The machine's pipes/ folder, through a descriptor of it: whoever may write the
// machine folder could put a link at pipes/ or at a record's name, and a process of
// another uid (a root server or client) would then act where it leads. No link is
// followed, no FIFO waited on, and only a regular file is used. What a process makes
// here in a machine of another uid is given to the machine folder's owner.
class pipes_folder {
 public:
  pipes_folder() : fd_(machine::current().open_folder("pipes")) {}
  // Takes the descriptor `fd` of a pipes/ folder (-1: none).
  explicit pipes_folder(int fd) : fd_(fd) {}
  ~pipes_folder() {
    if (fd_ >= 0) ::close(fd_);
  }
  pipes_folder(const pipes_folder&) = delete;
  pipes_folder& operator=(const pipes_folder&) = delete;

  // Opens the regular file `name` (made with `mode` under O_CREAT, whatever the umask): a
  // descriptor or -1. A file that group or others may write is not used (the layer makes
  // none so here), nor one of the layer's fixed files linked at the name by some process.
  // Only a file this call made is given to the owner: one already at the name (another
  // name of a file made elsewhere, say) stays whose it is.
  int open(const std::string& name, int flags, mode_t mode = 0) const {
    if (fd_ < 0) return -1;
    constexpr int always = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    bool created = false;
    int fd = -1;
    if ((flags & O_CREAT) != 0) {
      fd = ::openat(fd_, name.c_str(), flags | O_EXCL | always, mode);
      created = fd >= 0;
      if (fd < 0 && errno == EEXIST && (flags & O_EXCL) == 0)
        fd = ::openat(fd_, name.c_str(), (flags & ~O_CREAT) | always);
    } else {
      fd = ::openat(fd_, name.c_str(), flags | always);
    }
    struct stat st{};
    if (fd >= 0 && !created &&
        (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
         fixed_shared_file_elsewhere(machine::current().held_descriptor(), st, "pipes", name.c_str()))) {
      ::close(fd);
      return -1;
    }
    if (created) {
      ::fchmod(fd, mode);  // the mode asked for, whatever the umask
      machine::current().give_to_owner(fd);
    }
    return fd;
  }
  bool rename(const std::string& from, const std::string& to) const {
    return fd_ >= 0 && ::renameat(fd_, from.c_str(), fd_, to.c_str()) == 0;
  }
  void remove(const std::string& name) const {
    if (fd_ >= 0) ::unlinkat(fd_, name.c_str(), 0);
  }
  // An O_PATH descriptor of the socket file `name` (never a link), or -1.
  int open_socket(const std::string& name) const {
    if (fd_ < 0) return -1;
    const int fd = ::openat(fd_, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st{};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  int fd() const { return fd_; }
  // Hands over the descriptor: the folder no longer closes it.
  int release() { return std::exchange(fd_, -1); }

  static bool address_through(const std::string& path, sockaddr_un* addr, socklen_t* length) {
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
  }

 private:
  int fd_;
};

void log_line(const std::string& text) { say_line("pipes", text); }

// Whether a process of the account `peer` may use the machine, and so be served: this
// process's own account, and whoever the machine's one rule admits (machine_users.h:
// root, the owner, and on a machine its owner opened the accounts the folder's mode and
// ACL admit, with the peer's groups as the kernel took them at its connect). The folder
// as it is now, through the held descriptor: a server that started before its owner
// opened (or closed) the machine serves as the folder says today.
bool may_use_machine(const ucred& peer, int connection) {
  const machine& used = machine::current();
  if (peer.uid == ::geteuid()) return true;
  auto user = peer_user(connection);
  if (!user || user->uid != peer.uid) return false;
  return may_use_machine_folder(used.held_descriptor(), *user);
}

// Asks for the listener's credentials only: the caller closes the connection unused.
constexpr uid_t kCredentialsOnly = static_cast<uid_t>(-2);

// Whether a client of this process reaches a server of the account `server`: the
// clients' one rule (server_trust.h), with the one account `accepted` its caller names.
bool reaches_server(uid_t server, uid_t accepted) {
  if (accepted == kCredentialsOnly) return true;
  return trusts_server(server, server_trust::machine,
                       accepted != kNoOtherAccount ? std::optional<uid_t>(accepted) : std::nullopt);
}

std::atomic<void (*)()> g_free_word_mapped_hook{nullptr};
std::atomic<void (*)(int)> g_client_connected_hook{nullptr};
std::atomic<void (*)(const pipe_name&)> g_own_close_wait_hook{nullptr};

// The free-instance word of a pipe: a 32-bit counter in the file "<record>.free" that the
// server raises (and wakes its futex) whenever an instance becomes free, so that waiters
// sleep in their own process instead of holding a connection to the server.
//
// The file may be cut short (truncated) by another process while it is mapped: the
// mapping is watched (platform/exceptions/detail/shared_mappings.h), so the access
// after a cut reads the zero page put over it instead of ending the process, and a
// cut word is no longer used: its waiters look again every few milliseconds, as with
// no word, and its server raises nothing. The server keeps the word of a cut file
// (waiters that map the file anew find it short and go without it) until it ends.
class free_word {
 public:
  free_word(const std::string& name, bool create) {
    const pipes_folder folder;
    if (create) {
      make(folder, name);
      return;
    }
    // Mapped only when the file holds the whole word: a file cut short or still empty
    // would fault at the first look.
    const int fd = folder.open(name, O_RDONLY);
    if (fd < 0) return;
    struct stat st {};
    void* view = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(std::uint32_t)))
      view = ::mmap(nullptr, sizeof(std::uint32_t), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (view != MAP_FAILED) adopt(view, PROT_READ);
    if (word_ != nullptr) {
      if (auto hook = g_free_word_mapped_hook.load()) hook();
    }
  }
  ~free_word() {
    if (word_ == nullptr) return;
    detail::unwatch_shared_mapping(slot_);
    ::munmap(word_, sizeof(std::uint32_t));
  }
  free_word(const free_word&) = delete;
  free_word& operator=(const free_word&) = delete;

  std::uint32_t value() const {
    if (!usable()) return 0;
    const std::uint32_t seen = std::atomic_ref(*word_).load();
    return usable() ? seen : 0;
  }
  void raise() {
    if (!usable()) return;
    std::atomic_ref(*word_).fetch_add(1);
    if (usable()) ::syscall(SYS_futex, word_, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  }
  // Sleeps while the word holds `seen`, at most `timeout_ms`.
  void wait(std::uint32_t seen, DWORD timeout_ms) const {
    if (usable()) {
      timespec ts{static_cast<time_t>(timeout_ms / 1000), static_cast<long>(timeout_ms % 1000) * 1000000};
      if (::syscall(SYS_futex, word_, FUTEX_WAIT, seen, &ts, nullptr, 0) == 0 || errno != EFAULT) return;
      // The kernel could not read the word: its file was cut. The look below meets the
      // cut (and marks the word so); the wait goes on without the word.
      value();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<DWORD>(timeout_ms, kDefaultWaitMs)));
  }

 private:
  bool usable() const { return word_ != nullptr && !cut_.load(); }

  // Takes the view of the word, watched; without a watch slot it goes unused.
  void adopt(void* view, int protection) {
    slot_ = detail::watch_shared_mapping(view, sizeof(std::uint32_t), &cut_, protection);
    if (slot_ < 0) {
      ::munmap(view, sizeof(std::uint32_t));
      return;
    }
    word_ = static_cast<std::uint32_t*>(view);
  }

  // The server's word: made whole (its size set and its blocks reserved, so that a
  // store into it never faults on a full disk) under a temporary name, then put in
  // place of any word a server of the name left. Without the blocks the server goes
  // on without a word (waiters then look again every few milliseconds) and removes a
  // word left at the name, on which nobody would be woken.
  void make(const pipes_folder& folder, const std::string& name) {
    std::random_device random;
    const std::string temporary = name + "." + std::to_string(::getpid()) + "." + std::to_string(random()) + ".new";
    const int fd = folder.open(temporary, O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
      folder.remove(name);
      return;
    }
    void* view = MAP_FAILED;
    if (::ftruncate(fd, sizeof(std::uint32_t)) == 0 && detail::reserve_blocks(fd, 0, sizeof(std::uint32_t)) == 0)
      view = ::mmap(nullptr, sizeof(std::uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (view != MAP_FAILED) adopt(view, PROT_READ | PROT_WRITE);
    if (word_ == nullptr || !folder.rename(temporary, name)) {
      if (word_ != nullptr) {
        detail::unwatch_shared_mapping(slot_);
        ::munmap(word_, sizeof(std::uint32_t));
        word_ = nullptr;
      }
      folder.remove(temporary);
      folder.remove(name);
      return;
    }
  }

  std::uint32_t* word_ = nullptr;
  // Set by the fault handler when the file was cut under this process.
  std::atomic<bool> cut_{false};
  int slot_ = -1;
};

std::string free_word_name(const pipe_name& name) { return name.key() + ".free"; }

// Sends one byte: whether it went (a fresh connection has room for it; a peer that closed
// its end takes none).
bool send_byte(int fd, char byte) { return ::send(fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1; }

// Sends one byte with a descriptor the peer receives beside it (-1: the byte alone):
// whether it went.
bool send_byte_with(int fd, char byte, int passed) {
  if (passed < 0) return send_byte(fd, byte);
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &passed, sizeof(int));
  return ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL) == 1;
}

// Reads one byte within the time-out: the byte, or -1 on time-out, -2 at the end of the
// stream. `passed` (when given) gets the one descriptor that came with the byte, or -1;
// any other descriptor that came is closed.
int receive_byte(int fd, int timeout_ms, int* passed = nullptr) {
  if (passed != nullptr) *passed = -1;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    char byte;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); got >= 0 && header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int received;
        std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
        if (passed != nullptr && *passed < 0) {
          *passed = received;
        } else {
          ::close(received);
        }
      }
    }
    if (got == 1) return static_cast<unsigned char>(byte);
    if (passed != nullptr && *passed >= 0) {
      ::close(*passed);
      *passed = -1;
    }
    if (got < 0 && errno == EINTR) continue;
    return -2;
  }
}

// Says once per pipe name in this process that its server is of an account this process
// does not trust: a client tries a name again and again while it waits.
void say_untrusted_server(const pipe_name& name, uid_t server) {
  say_line_once("pipes", "untrusted " + name.key(),
                to_utf8(L"\\\\.\\pipe\\" + name.name()) + " is served by " + account_of(server) +
                    ", an account this process does not trust; taken as no server");
}

constexpr int kNoServer = -1;
constexpr int kBacklogFull = -2;

// Opens a connection to the pipe's socket file: the fd, kNoServer when no server has the
// name, or kBacklogFull when the listener has stopped taking connections (its queue is
// full). The connect itself never blocks: a blocking connect to a stuck listener with a
// full queue would wait without a limit. Only a socket file of the machine's pipes/
// folder is connected to (a link put at its name is not followed), and a server of an
// account this process does not trust (reaches_server) counts as none: it is said in one
// line, and nothing is written to it. `server` gets the listener's credentials.
int connect_socket(const pipe_name& name, uid_t accepted, ucred* server = nullptr) {
  const pipes_folder folder;
  const int file = folder.open_socket(name.socket_file());
  if (file < 0) return kNoServer;
  sockaddr_un addr{};
  socklen_t length = 0;
  const bool addressed = pipes_folder::address_through("/proc/self/fd/" + std::to_string(file), &addr, &length);
  int fd = addressed ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) : -1;
  if (fd < 0) {
    ::close(file);
    return kNoServer;
  }
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    if (errno == EINTR) continue;
    const int result = errno == EAGAIN ? kBacklogFull : kNoServer;
    ::close(fd);
    ::close(file);
    return result;
  }
  ::close(file);
  // The credentials of the process that listens on the socket, from the kernel.
  ucred cred{};
  socklen_t cred_length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_length) != 0) {
    ::close(fd);
    return kNoServer;
  }
  if (!reaches_server(cred.uid, accepted)) {
    say_untrusted_server(name, cred.uid);
    ::close(fd);
    return kNoServer;
  }
  if (server != nullptr) *server = cred;
  // The rest of the pipe's I/O expects a blocking descriptor.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

struct pipe_record {
  DWORD default_timeout_ms = 0;
};

std::optional<pipe_record> read_record(const pipe_name& name) {
  const int fd = pipes_folder().open(name.key(), O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[1024];
  // A record is a few short lines: more than 64 KiB is not read.
  for (ssize_t got; text.size() < 64 * 1024 && ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR));)
    if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  std::istringstream in(text);
  std::string line;
  pipe_record record;
  while (std::getline(in, line))
    if (line.rfind("default_timeout=", 0) == 0)
      record.default_timeout_ms = static_cast<DWORD>(std::strtoul(line.c_str() + 16, nullptr, 10));
  return record;
}

}  // namespace

// A pipe name taken by this process: the lock on "<key>.lock" and the listening socket
// bound at "<key>.sock", in the pipes/ folder held by `folder`.
struct bound_pipe {
  int folder = -1;
  int lock = -1;
  int socket = -1;
};

// The end of a listener: set once its name's files are removed and its lock let go, so
// that a create of the name in this process waits for the close that takes the name
// (the registry's pointer to the listener expires before that close has let go).
class listener_end {
 public:
  void finish() {
    std::lock_guard guard(lock_);
    done_ = true;
    ended_.notify_all();
  }
  // Whether the listener ended by `deadline`.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(lock_);
    return ended_.wait_until(guard, deadline, [&] { return done_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable ended_;
  bool done_ = false;
};

// The listening socket of one pipe name in this process, and the thread that hands its
// connections to free instances and answers waiters.
class pipe_listener {
 public:
  pipe_listener(pipe_name name, const bound_pipe& bound, const pipe_creation& creation)
      : name_(std::move(name)),
        folder_(bound.folder),
        lock_fd_(bound.lock),
        listen_fd_(bound.socket),
        max_instances_(creation.max_instances),
        free_(free_word_name(name_), true) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    write_record(creation);
    thread_ = std::thread([this] { run(); });
  }

  ~pipe_listener() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    for (auto& pending : pending_) ::close(pending.fd);
    // Gone before the socket is, so that the next server of the name makes a fresh word;
    // waiters are woken to find that the server has gone. A name another process took
    // over (holds_name) is that process's now, with its files: they stay.
    const bool held = holds_name();
    if (held) {
      const pipes_folder folder;
      folder.remove(free_word_name(name_));
      folder.remove(name_.key());
    }
    free_.raise();
    // The socket file and the lock file go while the lock is held: no other server can
    // have bound the name meanwhile.
    if (held) {
      folder_.remove(name_.socket_file());
      folder_.remove(name_.lock_file());
    }
    ::close(listen_fd_);
    ::close(lock_fd_);
    ::close(wake_fd_);
    end_->finish();  // the name is free now
  }

  const pipe_name& name() const { return name_; }
  const std::shared_ptr<listener_end>& end() const { return end_; }
  std::mutex& lock() { return lock_; }

  // Whether the name is still this listener's: the lock file at the name is the one it
  // holds. A process that takes a name over (take_name_over) removes the lock file first.
  bool holds_name() const {
    struct stat held{}, named{};
    return ::fstat(lock_fd_, &held) == 0 &&
           ::fstatat(folder_.fd(), name_.lock_file().c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_ino == named.st_ino && held.st_dev == named.st_dev;
  }

  // With lock() held: whether one more instance may be created.
  bool has_room() const { return instances_.size() < max_instances_; }
  void add(pipe_server_instance* instance) {
    instances_.push_back(instance);
  }
  void remove(pipe_server_instance* instance) {
    std::lock_guard guard(lock_);
    instances_.erase(std::remove(instances_.begin(), instances_.end(), instance), instances_.end());
  }

  // An instance became free: wake the waiters.
  void wake() {
    free_.raise();
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
  }

 private:
  struct pending_connection {
    int fd;
    pid_t pid;
    uid_t uid;
    std::chrono::steady_clock::time_point deadline;
  };

  void write_record(const pipe_creation& creation) {
    const pipes_folder folder;
    const std::string temporary = name_.key() + ".tmp" + std::to_string(getpid());
    const std::string text = "name=" + to_utf8(name_.name()) + "\npid=" + std::to_string(getpid()) +
                             "\nuid=" + std::to_string(getuid()) +
                             "\nmax_instances=" + std::to_string(creation.max_instances) +
                             "\ndefault_timeout=" + std::to_string(creation.default_timeout_ms) + "\n";
    // Made anew (a file left at the name, or linked there, is never written through).
    folder.remove(temporary);
    const int fd = folder.open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != text.size() || !folder.rename(temporary, name_.key())) folder.remove(temporary);
  }

  bool any_listening() const {
    return std::any_of(instances_.begin(), instances_.end(), [](auto* i) { return i->is_listening(); });
  }

  void accept_all() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      ucred cred{};
      socklen_t length = sizeof cred;
      // An account that may not use the machine is let go before anything is read.
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || !may_use_machine(cred, fd)) {
        ::close(fd);
        continue;
      }
      pending_connection pending{fd, cred.pid, cred.uid, std::chrono::steady_clock::now() + kRequestDeadline};
      if (handle_request(pending)) continue;  // it spoke at once, as connecting sides do
      pending_.push_back(pending);
      if (pending_.size() > kMaxSilentConnections) {
        let_go_silent(pending_.front());
        pending_.erase(pending_.begin());
      }
    }
  }

  // Lets go of a connection that has not spoken within the limits (kMaxSilentConnections,
  // kRequestDeadline): one whose request came meanwhile is answered; any other is answered
  // busy, so that a client that speaks late hears 231 (a waiter waits on), never the end of
  // the stream it would take for a server that is gone.
  void let_go_silent(pending_connection& pending) {
    if (handle_request(pending)) return;
    send_byte(pending.fd, kBusy);
    ::close(pending.fd);
  }

  // Handles one request byte; true when the connection left the pending list. A waiter is
  // answered at once, free or busy, and is never kept. A client that asks to connect is
  // granted by a listening instance (pipe_server_instance::offer_connection) or answered
  // busy: an instance closed before its grant is passed over.
  bool handle_request(pending_connection& pending) {
    char byte = 0;
    ssize_t got = ::recv(pending.fd, &byte, 1, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (got != 1) {
      ::close(pending.fd);
      return true;
    }
    std::lock_guard guard(lock_);
    if (byte == kAskConnect) {
      // The connection's disconnect mark goes to the client with its grant.
      const detail::fd_holder mark(make_disconnect_mark());
      for (auto* instance : instances_) {
        switch (instance->offer_connection(pending.fd, pending.pid, pending.uid, mark.get())) {
          case pipe_server_instance::offer_result::refused: continue;
          case pipe_server_instance::offer_result::taken: return true;
          case pipe_server_instance::offer_result::client_gone: ::close(pending.fd); return true;
        }
      }
      send_byte(pending.fd, kBusy);
    } else if (byte == kAskWait) {
      send_byte(pending.fd, any_listening() ? kGranted : kBusy);
    }
    ::close(pending.fd);
    return true;
  }

  void run() {
    for (;;) {
      {
        std::lock_guard guard(lock_);
        if (stopping_) return;
      }
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int timeout_ms = -1;
      const auto now = std::chrono::steady_clock::now();
      for (const auto& pending : pending_) {
        fds.push_back({pending.fd, POLLIN, 0});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pending.deadline - now).count();
        left = std::max<long long>(left, 0) + 1;
        timeout_ms = timeout_ms < 0 ? static_cast<int>(left) : std::min(timeout_ms, static_cast<int>(left));
      }
      int n = ::poll(fds.data(), fds.size(), timeout_ms);
      if (n < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) {
        std::uint64_t value;
        [[maybe_unused]] auto got = ::read(wake_fd_, &value, sizeof value);
      }
      // Requests of connections accepted earlier; then expired ones; then new ones.
      const auto later = std::chrono::steady_clock::now();
      std::vector<pending_connection> still;
      for (std::size_t i = 0; i < pending_.size(); ++i) {
        auto& pending = pending_[i];
        const auto& polled = fds[i + 2];
        if (polled.fd == pending.fd && polled.revents != 0) {
          if (handle_request(pending)) continue;
        } else if (later >= pending.deadline) {
          let_go_silent(pending);
          continue;
        }
        still.push_back(pending);
      }
      pending_ = std::move(still);
      if (fds[0].revents & POLLIN) accept_all();
    }
  }

  pipe_name name_;
  const pipes_folder folder_;  // where the socket and lock files are, whatever machine the process moves to
  int lock_fd_;
  int listen_fd_;
  int wake_fd_ = -1;
  DWORD max_instances_;
  std::mutex lock_;
  bool stopping_ = false;
  std::vector<pipe_server_instance*> instances_;
  std::vector<pending_connection> pending_;  // silent connections, oldest first; listener thread only
  free_word free_;
  std::thread thread_;
  std::shared_ptr<listener_end> end_ = std::make_shared<listener_end>();
};

namespace {

// Where the pipe's name files are, as the lines of the name's lock name them.
detail::server_name_place name_place(const pipes_folder& folder, const pipe_name& name) {
  return {folder.fd(), "pipes", machine::current().root() + "/pipes",
          "the pipe " + to_utf8(L"\\\\.\\pipe\\" + name.name()) + " is not served"};
}

// Says once per pipe name in a process that another live server, `holder`, holds it.
void say_held_once(const pipe_name& name, const std::string& holder) {
  say_line_once("pipes", "held " + name.key(),
                to_utf8(L"\\\\.\\pipe\\" + name.name()) + " is held by another server, " + holder +
                    "; the pipe is not served");
}

// Why this thread's last create of a first instance was refused (first_instance_refusal_here),
// and whether its refusals leave the holder unnamed (leave_name_holders_unsaid).
thread_local int t_first_instance_refusal = 0;
thread_local bool t_holders_unsaid = false;

// Takes the pipe's name for this process: its lock, then its socket file, put at the name
// in one step (put_server_socket: over a stale one left by a server that ended), 0600 on
// a closed machine and as open as the folder on an opened one, and the owner's when this
// process is root. Nothing (with the Win32 code in `error`) when another process holds the
// name or the name can't be taken; what stays at the socket file's name is named.
std::optional<bound_pipe> take_pipe_name(const pipe_name& name, const pipe_creation& creation, DWORD* error) {
  pipes_folder folder;
  if (folder.fd() < 0) {
    *error = ERROR_ACCESS_DENIED;
    return std::nullopt;
  }
  const detail::server_name_place place = name_place(folder, name);
  const bool holder_unsaid = t_holders_unsaid && creation.first_instance;
  const detail::taken_name_lock taken =
      detail::take_server_name_lock(place, name.lock_file(), to_utf8(name.folded()), !holder_unsaid);
  const int lock = taken.fd;
  if (lock < 0) {
    // A live server of the name holds it, as when the name exists.
    if (taken.busy && !holder_unsaid) say_held_once(name, taken.holder);
    if (creation.first_instance) t_first_instance_refusal = taken.busy ? 1 : 2;
    *error = taken.busy && !creation.first_instance ? ERROR_PIPE_BUSY : ERROR_ACCESS_DENIED;
    return std::nullopt;
  }
  // One made here by root is given to the machine folder's owner.
  if (taken.made) machine::current().give_to_owner(lock);
  bound_pipe bound;
  bound.lock = lock;
  auto give_up = [&](DWORD code) {
    if (bound.socket >= 0) ::close(bound.socket);
    ::close(bound.lock);
    *error = code;
    return std::nullopt;
  };
  bound.socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (bound.socket < 0) return give_up(win32_error_from_errno(errno));
  // Put at the name in one step: whatever is there (a socket file left by an ended
  // server, anything another account put there) is replaced, or named.
  if (const int put = detail::put_server_socket(place, name.socket_file(), bound.socket, 64); put != 0)
    return give_up(put == EACCES ? ERROR_ACCESS_DENIED : win32_error_from_errno(put));
  // A server runs on: it fits the machine when its owner closes or opens it meanwhile.
  watch_machine_folder_mode();
  bound.folder = folder.release();
  return bound;
}

// The pipe names this process listens on: each one's listener, and its end. A listener
// whose pointer expired may still be ending (its last instance's close is removing its
// files and letting go of its lock): a create of the name waits for that end rather than
// taking the name for another server's. The registry's lock guards the map alone; each
// name's creates take turns on the name's own lock, held while the name is taken (a
// machine perhaps made first) and while a create waits for the name's end, so that a
// create of one name waits for no other. No fork waits for either. A child forked
// without exec starts the registry afresh, listening on no name (the parent's listeners
// and their threads are the parent's; kept reachable there).
struct listener_registry {
  struct entry {
    std::mutex lock;  // the name's creates, one at a time
    std::weak_ptr<pipe_listener> listener;
    std::shared_ptr<listener_end> end;
  };
  std::mutex lock;
  std::map<std::string, std::shared_ptr<entry>> by_key;

  // The entry of `key`, made when the name has none.
  std::shared_ptr<entry> of(const std::string& key) {
    std::lock_guard guard(lock);
    std::shared_ptr<entry>& known = by_key[key];
    if (!known) known = std::make_shared<entry>();
    return known;
  }

  static listener_registry& instance();
};

constinit detail::made_anew_in_child<listener_registry> g_listeners;
[[maybe_unused]] const bool g_listeners_afresh_in_child =
    (detail::start_afresh_in_child([] { g_listeners.forget(); }), true);

listener_registry& listener_registry::instance() { return g_listeners.get(); }

}  // namespace

void pipe_end::on_handle_added(HANDLE handle) { cancel_.add_handle(handle); }

void pipe_end::on_handle_closed(HANDLE handle) {
  if (cancel_.close_handle(handle)) on_last_handle_closed();
}

DWORD pipe_end::read(void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) {
  if (overlapped != nullptr) return ERROR_NOT_SUPPORTED;
  return read(buffer, size, transferred);
}

DWORD pipe_end::write(const void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) {
  if (overlapped != nullptr) return ERROR_NOT_SUPPORTED;
  return write(buffer, size, transferred);
}

DWORD pipe_end::cancel(OVERLAPPED* overlapped) {
  if (overlapped != nullptr) return ERROR_NOT_FOUND;  // no overlapped call is ever pending
  return cancel_.cancel() ? ERROR_SUCCESS : ERROR_NOT_FOUND;
}

void pipe_client_end::on_last_handle_closed() { stream_->close_end(); }

DWORD pipe_client_end::read(void* buffer, DWORD size, DWORD* transferred) {
  return stream_->read(buffer, size, transferred, cancel_);
}
DWORD pipe_client_end::write(const void* buffer, DWORD size, DWORD* transferred) {
  return stream_->write(buffer, size, transferred, cancel_);
}
DWORD pipe_client_end::flush() { return stream_->flush(cancel_); }
DWORD pipe_client_end::peek(void* buffer, DWORD size, DWORD* copied, DWORD* available) {
  return stream_->peek(buffer, size, copied, available);
}
pipe_client_end::pipe_client_end(int fd, int mark_fd) : stream_(std::make_shared<pipe_stream>(fd, mark_fd)) {
  // The credentials of the process that listens on the pipe's socket.
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0) server_pid_ = cred.pid;
}

pid_t pipe_client_end::client_process() const { return getpid(); }

pipe_server_instance::pipe_server_instance(std::shared_ptr<pipe_listener> listener)
    : listener_(std::move(listener)) {}

pipe_server_instance::~pipe_server_instance() { leave_listener(); }

void pipe_server_instance::leave_listener() {
  std::shared_ptr<pipe_listener> listener;
  {
    std::lock_guard guard(lock_);
    listener = std::move(listener_);
  }
  if (listener) listener->remove(this);
  // The last instance of the name takes the listener (and its socket) with it here.
}

void pipe_server_instance::on_last_handle_closed() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    if (stream_) stream_->close_end();
  }
  connected_.notify_all();
  leave_listener();
}

bool pipe_server_instance::is_listening() const {
  std::lock_guard guard(lock_);
  return !closed_ && !disconnected_ && !stream_;
}

pipe_server_instance::offer_result pipe_server_instance::offer_connection(int fd, pid_t pid, uid_t uid,
                                                                         int mark_fd) {
  {
    std::lock_guard guard(lock_);
    if (closed_ || disconnected_ || stream_) return offer_result::refused;
    if (!send_byte_with(fd, kGranted, mark_fd)) return offer_result::client_gone;
    stream_ = std::make_shared<pipe_stream>(fd, mark_fd);
    client_pid_ = pid;
    client_uid_ = uid;
  }
  connected_.notify_all();
  return offer_result::taken;
}

std::shared_ptr<pipe_stream> pipe_server_instance::current_stream() const {
  std::lock_guard guard(lock_);
  return stream_;
}

DWORD pipe_server_instance::wait_for_client() {
  std::unique_lock guard(lock_);
  if (stream_) return ERROR_PIPE_CONNECTED;
  if (disconnected_ && !closed_) {
    // Listening again: the waiters learn it at once, as of a new instance.
    disconnected_ = false;
    std::shared_ptr<pipe_listener> listener = listener_;
    guard.unlock();
    if (listener) listener->wake();
  } else {
    guard.unlock();
  }
  const std::uint64_t generation = cancel_.begin();
  guard.lock();
  bool connected = cancel_.wait_condition(guard, connected_, generation, [&] { return stream_ != nullptr || closed_; });
  bool ok = connected && !closed_;
  guard.unlock();
  cancel_.end(generation);
  return ok ? ERROR_SUCCESS : ERROR_OPERATION_ABORTED;
}

void pipe_server_instance::disconnect() {
  std::lock_guard guard(lock_);
  // Unlike a close, marked: the client's calls answer ERROR_PIPE_NOT_CONNECTED.
  if (stream_) stream_->disconnect();
  stream_.reset();
  client_pid_ = 0;
  // Neither offered to a client nor shown free to a waiter until the next ConnectNamedPipe:
  // a server that disconnects to close its instance serves nobody more on it.
  disconnected_ = true;
}

DWORD pipe_server_instance::read(void* buffer, DWORD size, DWORD* transferred) {
  *transferred = 0;
  auto stream = current_stream();
  if (!stream) return ERROR_PIPE_LISTENING;
  return stream->read(buffer, size, transferred, cancel_);
}

DWORD pipe_server_instance::write(const void* buffer, DWORD size, DWORD* transferred) {
  *transferred = 0;
  auto stream = current_stream();
  if (!stream) return ERROR_PIPE_LISTENING;
  return stream->write(buffer, size, transferred, cancel_);
}

DWORD pipe_server_instance::peek(void* buffer, DWORD size, DWORD* copied, DWORD* available) {
  *copied = 0;
  *available = 0;
  auto stream = current_stream();
  if (!stream) return ERROR_PIPE_LISTENING;
  return stream->peek(buffer, size, copied, available);
}

DWORD pipe_server_instance::flush() {
  auto stream = current_stream();
  if (!stream) return ERROR_PIPE_LISTENING;
  return stream->flush(cancel_);
}

pid_t pipe_server_instance::server_process() const { return getpid(); }

pid_t pipe_server_instance::client_process() const {
  std::lock_guard guard(lock_);
  return client_pid_;
}

bool pipe_server_instance::name_taken_over() const {
  std::shared_ptr<pipe_listener> listener;
  {
    std::lock_guard guard(lock_);
    listener = listener_;
  }
  return listener != nullptr && !listener->holds_name();
}

std::optional<uid_t> pipe_server_instance::client_account() const {
  std::lock_guard guard(lock_);
  if (client_pid_ == 0) return std::nullopt;
  return client_uid_;
}

std::shared_ptr<pipe_server_instance> create_pipe_instance(const pipe_name& name, const pipe_creation& creation,
                                                           DWORD* error) {
  // Only this name's creates wait on its lock, here and in the wait for its end below.
  const std::shared_ptr<listener_registry::entry> slot = listener_registry::instance().of(name.key());
  std::lock_guard name_guard(slot->lock);
  t_first_instance_refusal = 0;
  listener_registry::entry& known = *slot;
  std::shared_ptr<pipe_listener> listener = known.listener.lock();
  if (!listener && known.end) {
    if (auto hook = g_own_close_wait_hook.load()) hook(name);
  }
  if (!listener && known.end && !known.end->wait_until(std::chrono::steady_clock::now() + kListenerEndWait)) {
    // This process's own last close of the name has not let go of it within the limit.
    log_line(to_utf8(L"\\\\.\\pipe\\" + name.name()) + " is still being closed in this process; no instance is made");
    *error = creation.first_instance ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY;
    if (creation.first_instance) t_first_instance_refusal = 2;
    return nullptr;
  }
  if (!listener) {
    known.end.reset();
    const auto bound = take_pipe_name(name, creation, error);
    if (!bound) {
      // Any refusal but another process's lock (the socket file, the folder, the bind).
      if (creation.first_instance && *error == ERROR_ACCESS_DENIED && t_first_instance_refusal == 0)
        t_first_instance_refusal = 2;
      return nullptr;
    }
    listener = std::make_shared<pipe_listener>(name, *bound, creation);
    known.listener = listener;
    known.end = listener->end();
  } else if (creation.first_instance) {
    // This process serves the name already.
    t_first_instance_refusal = 2;
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  auto instance = std::make_shared<pipe_server_instance>(listener);
  {
    std::lock_guard guard(listener->lock());
    if (!listener->has_room()) {
      *error = ERROR_PIPE_BUSY;
      return nullptr;
    }
    listener->add(instance.get());
  }
  listener->wake();
  return instance;
}

int first_instance_refusal_here() { return t_first_instance_refusal; }

void forget_first_instance_refusal() { t_first_instance_refusal = 0; }

void leave_name_holders_unsaid(bool unsaid) { t_holders_unsaid = unsaid; }

bool say_name_holder(const pipe_name& name) {
  pipes_folder folder;
  if (folder.fd() < 0) return false;
  const std::string holder = detail::server_name_holder(name_place(folder, name), name.lock_file(), to_utf8(name.folded()));
  if (holder.empty()) return false;
  say_held_once(name, holder);
  return true;
}

namespace {

// Opens a connection to ask the listener of `name` a question (connect_socket), and runs
// the test hook on it.
int connect_to_ask(const pipe_name& name, uid_t accepted) {
  const int fd = connect_socket(name, accepted);
  if (fd >= 0) {
    if (auto hook = g_client_connected_hook.load()) hook(fd);
  }
  return fd;
}

// Whether a listener serves `name`, for a client whose question met the end of the
// stream: a live listener answers every question (busy where it can't grant), so the end
// of the stream came from a listener that went with the name's last instance, or from
// one that does not serve this account (it closes such a connection unanswered). Asks
// once more, on a fresh connection: an answer, a listener whose queue is full or one
// that takes its time counts as a live listener, all of whose instances are busy.
bool listener_lives(const pipe_name& name, uid_t accepted) {
  const int fd = connect_socket(name, accepted);
  if (fd == kBacklogFull) return true;
  if (fd < 0) return false;
  send_byte(fd, kAskWait);
  const int answer = receive_byte(fd, kAnswerMs);
  ::close(fd);
  return answer != -2;
}

}  // namespace

std::shared_ptr<pipe_client_end> connect_to_pipe(const pipe_name& name, DWORD* error, uid_t accepted) {
  int fd = connect_to_ask(name, accepted);
  if (fd < 0) {
    *error = fd == kBacklogFull ? ERROR_PIPE_BUSY : ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  send_byte(fd, kAskConnect);
  int mark = -1;
  int answer = receive_byte(fd, 5000, &mark);
  const detail::fd_holder held_mark(mark);
  if (answer != kGranted) {
    ::close(fd);
    // 2 only where no listener serves the name any more.
    *error = answer != -2 || listener_lives(name, accepted) ? ERROR_PIPE_BUSY : ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  return std::make_shared<pipe_client_end>(fd, mark);
}

pid_t serving_process(const pipe_name& name, uid_t accepted) {
  // The listener's credentials come with the connection; it drops a connection that
  // closes without a request.
  ucred cred{};
  const int fd = connect_socket(name, accepted, &cred);
  if (fd < 0) return 0;
  ::close(fd);
  return cred.pid;
}

std::optional<ucred> serving_credentials(const pipe_name& name) {
  ucred cred{};
  const int fd = connect_socket(name, kCredentialsOnly, &cred);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return cred;
}

DWORD take_name_over(const pipe_name& name) {
  const pipes_folder folder;
  if (folder.fd() < 0) return ERROR_ACCESS_DENIED;
  // The lock file first: its holder sees at its next look that the name is no longer its.
  for (const std::string& file : {name.lock_file(), name.socket_file()}) {
    if (::unlinkat(folder.fd(), file.c_str(), 0) == 0 || errno == ENOENT) continue;
    const int saved = errno;
    struct stat left{};
    if (::fstatat(folder.fd(), file.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0)
      log_line(to_utf8(L"\\\\.\\pipe\\" + name.name()) + " can't be taken over: " + machine::current().root() +
               "/pipes/" + file + " belongs to " + account_of(left.st_uid) + " and can't be removed");
    return saved == EPERM || saved == EACCES ? ERROR_ACCESS_DENIED : win32_error_from_errno(saved);
  }
  return ERROR_SUCCESS;
}

DWORD wait_for_pipe(const pipe_name& name, DWORD timeout_ms, uid_t accepted) {
  if (timeout_ms == 0) {
    auto record = read_record(name);
    timeout_ms = record && record->default_timeout_ms != 0 ? record->default_timeout_ms : kDefaultWaitMs;
  }
  const bool forever = timeout_ms == 0xFFFFFFFF;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
  auto left_ms = [&]() -> DWORD {
    if (forever) return 0xFFFFFFFF;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<DWORD>(left.count());
  };
  // Ask the server whether an instance is free; when none is, sleep on the pipe's
  // free-instance word (holding nothing of the server's) and ask again.
  for (;;) {
    free_word word(free_word_name(name), false);
    const std::uint32_t seen = word.value();
    int fd = connect_to_ask(name, accepted);
    if (fd == kNoServer) return ERROR_FILE_NOT_FOUND;
    int answer = -1;  // a listener that takes no connections counts as having no free instance
    if (fd >= 0) {
      send_byte(fd, kAskWait);
      // The answer comes at once from a live server; even a last question gets a moment.
      answer = receive_byte(fd, static_cast<int>(std::clamp<DWORD>(left_ms(), 100, kAnswerMs)));
      ::close(fd);
    }
    if (answer == kGranted) return ERROR_SUCCESS;
    if (answer == -2 && !listener_lives(name, accepted)) return ERROR_FILE_NOT_FOUND;  // the server went away
    const DWORD left = left_ms();
    if (left == 0) return ERROR_SEM_TIMEOUT;
    word.wait(seen, std::min(left, kWaitSliceMs));
  }
}

void set_free_word_mapped_hook_for_testing(void (*hook)()) { g_free_word_mapped_hook.store(hook); }
void set_client_connected_hook_for_testing(void (*hook)(int)) { g_client_connected_hook.store(hook); }
void set_own_close_wait_hook_for_testing(void (*hook)(const pipe_name&)) { g_own_close_wait_hook.store(hook); }

}  // namespace kvn::platform
