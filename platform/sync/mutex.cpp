#include "platform/base/detail/proc_files.h"
#include "platform/sync/mutex.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/detail/per_thread.h"
#include "platform/base/errors.h"
#include "platform/threads/thread.h"

namespace kvn::platform {

namespace {

constexpr int foreign_owner_recheck_ms = 100;

struct proc_stat {
  char state = '?';
  std::uint64_t start_time = 0;
};

// State and start time (fields 3 and 22) of /proc/<pid>/stat; nullopt when the
// process is gone.
std::optional<proc_stat> read_proc_stat(pid_t pid) {
  const auto read = detail::read_proc_file(pid, "stat");
  if (!read) return std::nullopt;
  const std::string& text = *read;
  std::size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= text.size()) return std::nullopt;
  std::istringstream fields(text.substr(close_paren + 2));
  proc_stat result;
  std::string field;
  for (int index = 3; fields >> field; ++index) {
    if (index == 3) result.state = field[0];
    if (index == 22) {
      result.start_time = std::stoull(field);
      return result;
    }
  }
  return std::nullopt;
}

std::uint64_t own_start_time() {
  static const std::uint64_t start = [] {
    auto stat = read_proc_stat(getpid());
    return stat ? stat->start_time : 0;
  }();
  return start;
}

pid_t own_tid() { return static_cast<pid_t>(GetCurrentThreadId()); }

// True when the owner recorded in the state (a thread of another process) is gone.
bool foreign_owner_gone(const detail::sync_state& s) {
  auto stat = read_proc_stat(s.owner_pid);
  if (!stat || stat->state == 'Z' || stat->state == 'X' || stat->start_time != s.owner_start_time) return true;
  return access(("/proc/" + std::to_string(s.owner_pid) + "/task/" + std::to_string(s.owner_tid)).c_str(), F_OK) != 0;
}

void take_ownership(detail::sync_state& s) {
  s.owner_pid = getpid();
  s.owner_tid = own_tid();
  s.owner_start_time = own_start_time();
  s.recursion = 1;
  s.abandoned = 0;
}

// The mutexes a thread owns: abandoned when the thread ends, before its handle is
// signalled. The thread that ends the process keeps them through the exit handlers
// (per_thread.h), as a live owner: other threads' waits wait for it, and its own
// releases succeed; the process's end abandons them for other processes.
class owned_mutexes {
 public:
  ~owned_mutexes() {
    pid_t pid = getpid();
    pid_t tid = own_tid();
    for (auto& storage : owned_) {
      detail::sync_state& s = *storage.state;
      bool abandoned = false;
      {
        detail::sync_state_guard guard(storage);
        if (guard.held() && s.owner_pid == pid && s.owner_tid == tid) {
          s.owner_pid = 0;
          s.owner_tid = 0;
          s.recursion = 0;
          s.abandoned = 1;
          abandoned = true;
        }
      }
      if (abandoned) detail::notify_all(s.change);
    }
  }
  void add(const detail::sync_storage& storage) { owned_.push_back(storage); }
  void remove(const detail::sync_state* state) {
    for (auto it = owned_.begin(); it != owned_.end(); ++it) {
      if (it->state == state) {
        owned_.erase(it);
        return;
      }
    }
  }

 private:
  std::vector<detail::sync_storage> owned_;
};

owned_mutexes& thread_owned_mutexes() { return detail::per_thread<owned_mutexes>::get(); }

}  // namespace

waitable::acquire_result mutex_object::look(object_look& look) {
  detail::sync_state& s = state();
  owned_mutexes& owned = thread_owned_mutexes();
  detail::sync_state_guard guard(storage(), look);
  if (!guard.held()) return guard.damaged() ? acquire_result::failed : acquire_result::not_signalled;
  pid_t pid = getpid();
  pid_t tid = own_tid();
  if (s.owner_tid != 0 && s.owner_pid == pid && s.owner_tid == tid) {
    ++s.recursion;
    return acquire_result::acquired;
  }
  bool abandoned = s.abandoned != 0;
  if (s.owner_tid != 0) {
    if (s.owner_pid == pid) return acquire_result::not_signalled;
    if (!foreign_owner_gone(s)) {
      // Its end is not reported: looked for again soon.
      look.recheck_ms = foreign_owner_recheck_ms;
      return acquire_result::not_signalled;
    }
    abandoned = true;
  }
  take_ownership(s);
  owned.add(storage());
  return abandoned ? acquire_result::abandoned : acquire_result::acquired;
}

DWORD mutex_object::release() {
  detail::sync_state& s = state();
  {
    detail::sync_state_guard guard(storage());
    if (!guard.held()) return detail::sync_state_guard::damaged_error;
    if (s.owner_tid == 0 || s.owner_pid != getpid() || s.owner_tid != own_tid()) return ERROR_NOT_OWNER;
    if (--s.recursion > 0) return ERROR_SUCCESS;
    s.owner_pid = 0;
    s.owner_tid = 0;
  }
  thread_owned_mutexes().remove(&s);
  detail::notify_all(s.change);
  return ERROR_SUCCESS;
}

namespace {

HANDLE open_mutex(LPCWSTR name, named_disposition how, bool initial_owner) {
  bool owned_now = false;
  auto opened = detail::open_sync_state(name, named_kind::mutex, how, [&](detail::sync_state& s) {
    if (initial_owner) {
      take_ownership(s);
      owned_now = true;
    }
  });
  if (opened.error) return fail_with(opened.error, HANDLE{nullptr});
  if (owned_now) thread_owned_mutexes().add(opened.storage);
  HANDLE handle = handle_table::instance().insert(std::make_shared<mutex_object>(std::move(opened.storage)));
  SetLastError(opened.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

}  // namespace

}  // namespace kvn::platform

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initial_owner, LPCWSTR name) {
  return kvn::platform::open_mutex(name, kvn::platform::named_disposition::open_or_create, initial_owner != FALSE);
}

HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD) {
  if (flags & ~CREATE_MUTEX_INITIAL_OWNER) return kvn::platform::fail_with(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  return CreateMutexW(attributes, (flags & CREATE_MUTEX_INITIAL_OWNER) != 0, name);
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) {
  using namespace kvn::platform;
  if (name == nullptr) return fail_with(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  HANDLE handle = open_mutex(name, named_disposition::open_existing, false);
  if (handle) SetLastError(ERROR_SUCCESS);
  return handle;
}

BOOL ReleaseMutex(HANDLE mutex) {
  using namespace kvn::platform;
  auto object = handle_table::instance().get_as<mutex_object>(mutex);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (const DWORD error = object->release(); error != ERROR_SUCCESS) return fail_with(error, FALSE);
  return TRUE;
}
