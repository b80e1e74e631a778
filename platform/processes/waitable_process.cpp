#include "platform/processes/waitable_process.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>

#include "platform/base/detail/fork_guard.h"
#include "platform/base/errors.h"
#include "platform/threads/detail/lifelong_thread.h"

namespace kvn::platform {

namespace {

int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// How a process ended: its exit code, or the signal that ended it.
struct ended_as {
  bool exited;
  int value;
};

// What the kernel keeps of a reaped process for a pidfd made before its end (Linux
// 6.15 on): PIDFD_GET_INFO with PIDFD_INFO_EXIT, whose status is in wait(2)'s form.
struct pidfd_exit_info {
  std::uint64_t mask;
  std::uint64_t cgroup_id;
  std::uint32_t ids[11];  // pid, tgid, ppid, then the real, effective, saved and file-system ids
  std::int32_t exit_status;
};
static_assert(sizeof(pidfd_exit_info) == 64);
constexpr unsigned long pidfd_get_info = _IOWR(0xFF, 11, pidfd_exit_info);
constexpr std::uint64_t pidfd_info_exit = 1u << 3;

// The status of a child another reaper took (with SIGCHLD ignored, the kernel; a
// handler's waitpid(-1, ...)): the kernel records it as the reaper lets the process go,
// just after the process's end wakes the pidfd, so a look that comes between looks
// again until the reaper is done: a reaper the scheduler leaves waiting between the two
// steps can take a while on busy cores, so the bound (10 s) only catches a kernel that
// never records it. Nothing where the kernel keeps no such record.
std::optional<ended_as> status_kept_for(int pidfd) {
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    pidfd_exit_info info{};
    info.mask = pidfd_info_exit;
    if (::ioctl(pidfd, pidfd_get_info, &info) != 0) return std::nullopt;
    if (info.mask & pidfd_info_exit) {
      const int status = info.exit_status;
      if (WIFEXITED(status)) return ended_as{true, WEXITSTATUS(status)};
      return ended_as{false, WTERMSIG(status)};
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= 10) return std::nullopt;
    const timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
}

DWORD exit_code_from_signal(int signal_number) {
  switch (signal_number) {
    case SIGSEGV:
    case SIGBUS: return 0xC0000005;
    case SIGILL: return 0xC000001D;
    case SIGFPE: return 0xC0000094;
    case SIGABRT: return 3;
    default: return 1;
  }
}

// One thread watches the pidfds of every open process object and marks an object
// ended when its process ends. Never destroyed: its thread runs to the end. A child forked
// without exec has not the thread, and its lock may have been held by it at the fork: the
// child starts a watcher of its own at its next use (the parent's is kept reachable).
class exit_watcher;
std::atomic<exit_watcher*> g_watcher{nullptr};
std::atomic<exit_watcher*> g_watcher_left_at_fork{nullptr};
// Held while the watcher is made: one per process (a loser's thread would run on).
std::mutex g_watcher_making;
[[maybe_unused]] const bool g_watcher_afresh_in_child = (detail::start_afresh_in_child([] {
                                                           new (&g_watcher_making) std::mutex();
                                                           g_watcher_left_at_fork.store(
                                                               g_watcher.load(std::memory_order_relaxed),
                                                               std::memory_order_relaxed);
                                                           g_watcher.store(nullptr, std::memory_order_release);
                                                         }),
                                                         true);

class exit_watcher {
 public:
  static exit_watcher& instance() {
    if (exit_watcher* w = g_watcher.load(std::memory_order_acquire)) return *w;
    std::lock_guard guard(g_watcher_making);
    if (exit_watcher* w = g_watcher.load(std::memory_order_acquire)) return *w;
    auto* made = new exit_watcher();
    g_watcher.store(made, std::memory_order_release);
    return *made;
  }

  std::uint64_t add(int pidfd, process_object* object) {
    std::lock_guard guard(lock_);
    std::uint64_t id = ++next_id_;
    watched_.emplace(id, entry{object, pidfd});
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = id;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, pidfd, &event);
    return id;
  }

  // After remove returns, the watcher no longer touches the object.
  void remove(int pidfd, std::uint64_t id) {
    std::lock_guard guard(lock_);
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, pidfd, nullptr);
    watched_.erase(id);
  }

  // The object goes away while its child still runs: the watcher keeps the pidfd
  // and reaps the child when it ends, so no zombie is left behind.
  // False when the watcher has already handled the process's end.
  bool hand_over(std::uint64_t id) {
    std::lock_guard guard(lock_);
    auto it = watched_.find(id);
    if (it == watched_.end()) return false;
    it->second.object = nullptr;
    return true;
  }

 private:
  exit_watcher() : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)) {
    detail::start_lifelong_thread([this] { run(); });
  }

  void run() {
    epoll_event events[16];
    for (;;) {
      int n = epoll_wait(epoll_fd_, events, 16, -1);
      if (n < 0) continue;
      std::lock_guard guard(lock_);
      for (int i = 0; i < n; ++i) {
        auto it = watched_.find(events[i].data.u64);
        if (it == watched_.end()) continue;
        if (it->second.object) {
          it->second.object->mark_ended();
        } else {
          siginfo_t info{};
          waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(it->second.pidfd), &info,
                 WEXITED | WNOHANG | __WALL);
          epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.pidfd, nullptr);
          ::close(it->second.pidfd);
        }
        watched_.erase(it);
      }
    }
  }

  std::mutex lock_;
  int epoll_fd_;
  std::uint64_t next_id_ = 0;
  struct entry {
    process_object* object;
    int pidfd;
  };
  std::unordered_map<std::uint64_t, entry> watched_;
};

// The children this process created whose objects live, by id, so that OpenProcess finds the
// object that reaps them (and so knows their exit code). Its lock may be held by a thread
// dropping a process object's last reference (a wait thread) at a fork: a child forked
// without exec starts with none (the parent's children are not its own).
struct children_state {
  std::mutex lock;
  std::unordered_map<pid_t, std::weak_ptr<process_object>> by_id;
};
constinit detail::made_anew_in_child<children_state> g_children;
[[maybe_unused]] const bool g_children_afresh_in_child =
    (detail::start_afresh_in_child([] { g_children.forget(); }), true);

}  // namespace

process_object::process_object(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

process_object::~process_object() {
  if (reap_) {
    children_state& children = g_children.get();
    std::lock_guard guard(children.lock);
    auto it = children.by_id.find(pid_);
    if (it != children.by_id.end() && it->second.expired()) children.by_id.erase(it);
  }
  if (pidfd_ >= 0) {
    // Only this generation's watcher knows the object: an object a child forked without
    // exec inherited and never waited on is its parent's watcher's, whose ids may name
    // other entries here.
    if (watched_in_.load(std::memory_order_acquire) == detail::fork_generation() + 1) {
      // While the child runs, the watcher takes the pidfd over and reaps it later.
      if (reap_ && !ended() && exit_watcher::instance().hand_over(watch_id_)) return;
      if (watch_id_) exit_watcher::instance().remove(pidfd_, watch_id_);
    }
    ::close(pidfd_);
  }
}

void process_object::watch() {
  std::lock_guard guard(watch_lock_);
  const std::uint32_t generation = detail::fork_generation() + 1;
  if (watched_in_.load(std::memory_order_relaxed) == generation) return;
  watch_id_ = exit_watcher::instance().add(pidfd_, this);
  watched_in_.store(generation, std::memory_order_release);
}

std::shared_ptr<process_object> process_object::current() {
  // Never destroyed: static destructors may still wait on or duplicate it.
  static auto* self = new std::shared_ptr<process_object>(new process_object(getpid(), -1));
  return *self;
}

std::shared_ptr<process_object> process_object::open(pid_t pid) {
  if (pid == getpid()) return current();
  if (pid <= 0) return fail_with(ERROR_INVALID_PARAMETER, std::shared_ptr<process_object>());
  {
    children_state& children = g_children.get();
    std::lock_guard guard(children.lock);
    auto it = children.by_id.find(pid);
    if (it != children.by_id.end()) {
      if (auto child = it->second.lock()) return child;
    }
  }
  int pidfd = open_pidfd(pid);
  if (pidfd < 0) {
    DWORD code = errno == ESRCH ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED;
    return fail_with(code, std::shared_ptr<process_object>());
  }
  std::shared_ptr<process_object> object(new process_object(pid, pidfd));
  object->watch();
  return object;
}

std::shared_ptr<process_object> process_object::adopt_child(pid_t pid, int pidfd) {
  std::shared_ptr<process_object> object(new process_object(pid, pidfd));
  object->reap_ = true;
  {
    children_state& children = g_children.get();
    std::lock_guard guard(children.lock);
    children.by_id[pid] = object;
  }
  object->watch();
  return object;
}

DWORD process_object::terminate(DWORD code) {
  if (pidfd_ < 0) ::_exit(static_cast<int>(code));
  {
    std::lock_guard guard(lock_);
    if (ended()) return ERROR_ACCESS_DENIED;
    if (!terminate_code_) terminate_code_ = code;
  }
  if (syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    std::lock_guard guard(lock_);
    terminate_code_.reset();
    return errno == EPERM ? ERROR_ACCESS_DENIED : win32_error_from_errno(errno);
  }
  return ERROR_SUCCESS;
}

waitable::acquire_result process_object::try_acquire(const detail::deadline&) {
  if (!ended() && pidfd_ >= 0 && watched_in_.load(std::memory_order_acquire) != detail::fork_generation() + 1)
    watch();
  return ended() ? acquire_result::acquired : acquire_result::not_signalled;
}

std::optional<DWORD> process_object::exit_code() const {
  if (!ended()) return STILL_ACTIVE;
  std::lock_guard guard(lock_);
  return exit_code_;
}

void process_object::set_exit_code(DWORD code) {
  std::lock_guard guard(lock_);
  exit_code_ = code;
}

void process_object::mark_ended() {
  // A child of this process: read its status. A child that this process created is
  // reaped here; another child is not, so that the code that started it still can.
  siginfo_t info{};
  // The entry in children() stays while this object lives: as on Windows, the id
  // names this ended process while a handle holds it, never a later one given it.
  // __WALL: a child that ends before its exec reports its end with no signal
  // (sharing_child.h); an exec gives it SIGCHLD again.
  const int options = WEXITED | WNOHANG | __WALL | (reap_ ? 0 : WNOWAIT);
  std::optional<ended_as> how;
  const int waited = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, options);
  if (waited == 0 && info.si_pid != 0)
    how = ended_as{info.si_code == CLD_EXITED, info.si_status};
  else if (waited != 0 && errno == ECHILD && reap_)
    how = status_kept_for(pidfd_);  // another reaper took it: the kernel keeps its status for the pidfd
  {
    std::lock_guard guard(lock_);
    if (!exit_code_ && how) {
      if (terminate_code_ && !how->exited && how->value == SIGKILL)
        exit_code_ = terminate_code_;
      else
        exit_code_ = how->exited ? static_cast<DWORD>(how->value) & 0xFF : exit_code_from_signal(how->value);
    }
    if (!exit_code_ && terminate_code_) exit_code_ = terminate_code_;
  }
  ended_.store(true, std::memory_order_release);
  detail::notify_all(ended_word_);
}

bool is_current_process_handle(HANDLE handle) {
  if (handle == current_process_pseudo_handle()) return true;
  auto object = handle_table::instance().get_as<process_object>(handle);
  return object && object->pid() == getpid();
}

}  // namespace kvn::platform

HANDLE GetCurrentProcess() { return kvn::platform::current_process_pseudo_handle(); }

namespace {

// The process id, read once per process (and again in the child after a fork).
std::atomic<DWORD> g_process_id{0};

void forget_process_id() { g_process_id.store(0, std::memory_order_relaxed); }
// Registered as the program starts, before any thread: a fork never finds it half made.
[[maybe_unused]] const int g_forget_process_id_registered = pthread_atfork(nullptr, nullptr, &forget_process_id);

}  // namespace

DWORD GetCurrentProcessId() {
  DWORD id = g_process_id.load(std::memory_order_relaxed);
  if (id == 0) {
    id = static_cast<DWORD>(getpid());
    g_process_id.store(id, std::memory_order_relaxed);
  }
  return id;
}

HANDLE OpenProcess(DWORD, BOOL inherit_handle, DWORD process_id) {
  auto object = kvn::platform::process_object::open(static_cast<pid_t>(process_id));
  if (!object) return nullptr;
  return kvn::platform::inheritable_as_asked(kvn::platform::handle_table::instance().insert(std::move(object)),
                                             inherit_handle);
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code) {
  using namespace kvn::platform;
  std::shared_ptr<process_object> object = process == current_process_pseudo_handle()
                                               ? process_object::current()
                                               : handle_table::instance().get_as<process_object>(process);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (exit_code == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  auto code = object->exit_code();
  if (!code) return fail_with(ERROR_NOT_SUPPORTED, FALSE);
  *exit_code = *code;
  return TRUE;
}

DWORD GetProcessId(HANDLE process) {
  using namespace kvn::platform;
  std::shared_ptr<process_object> object = process == current_process_pseudo_handle()
                                               ? process_object::current()
                                               : handle_table::instance().get_as<process_object>(process);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, DWORD{0});
  return static_cast<DWORD>(object->pid());
}

BOOL TerminateProcess(HANDLE process, UINT exit_code) {
  using namespace kvn::platform;
  if (process == current_process_pseudo_handle()) ::_exit(static_cast<int>(exit_code));
  auto object = handle_table::instance().get_as<process_object>(process);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  DWORD code = object->terminate(exit_code);
  if (code != ERROR_SUCCESS) return fail_with(code, FALSE);
  return TRUE;
}
