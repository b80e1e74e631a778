#include "platform/processes/process_creation.h"
#include "platform/threads/thread.h"
#include "platform/exceptions/signals.h"

#include <dirent.h>
#include <linux/ioprio.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "platform/base/detail/per_thread.h"
#include "platform/base/errors.h"
#include "platform/system/heap.h"
#include "platform/base/utf16.h"
#include "platform/processes/detail/proc_reader.h"
#include "platform/processes/waitable_process.h"
#include "platform/threads/scheduling.h"

namespace kvn::platform {

namespace {

std::uint64_t filetime_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<std::uint64_t>(now.tv_sec) + 11644473600ULL) * 10000000ULL +
         static_cast<std::uint64_t>(now.tv_nsec) / 100;
}

std::uint64_t timeval_to_100ns(const timeval& tv) {
  return static_cast<std::uint64_t>(tv.tv_sec) * 10000000ULL + static_cast<std::uint64_t>(tv.tv_usec) * 10;
}

class thread_registry {
 public:
  static thread_registry& instance() {
    static thread_registry* registry = new thread_registry();  // never destroyed: threads outlive statics
    return *registry;
  }
  void add(pid_t tid, const std::shared_ptr<thread_object>& object) {
    std::lock_guard guard(lock_);
    threads_[tid] = object;
  }
  void remove(pid_t tid) {
    std::lock_guard guard(lock_);
    threads_.erase(tid);
  }
  std::shared_ptr<thread_object> find(pid_t tid) {
    std::lock_guard guard(lock_);
    auto it = threads_.find(tid);
    return it == threads_.end() ? nullptr : it->second.lock();
  }

 private:
  std::mutex lock_;
  std::unordered_map<pid_t, std::weak_ptr<thread_object>> threads_;
};

// Threads that ended for this layer (their objects are signalled) while the host
// may still hold them: the host counts a thread until the last step of its
// clean-up, which comes after the thread's object was marked ended. Each is kept
// with its start time, so that a later thread given the same id is not taken for it.
class leaving_threads {
 public:
  static leaving_threads& instance() {
    static leaving_threads* leaving = new leaving_threads();  // never destroyed: threads outlive statics
    return *leaving;
  }
  // Called on the leaving thread itself.
  void add(pid_t tid) {
    const auto stat = detail::read_proc_stat(tid);
    if (!stat) return;
    std::lock_guard guard(lock_);
    if (threads_.size() >= prune_at) {
      std::erase_if(threads_, [](const auto& entry) { return !still_there(entry.first, entry.second); });
      prune_at = std::max<std::size_t>(64, threads_.size() * 2);
    }
    threads_[tid] = stat->start_ticks;
  }
  // The host's threads of this process less the leaving ones; 0 when the host's
  // list can't be read.
  DWORD running_count() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    std::vector<pid_t> present;
    while (dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') present.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
    closedir(tasks);
    std::lock_guard guard(lock_);
    DWORD running = 0;
    std::unordered_map<pid_t, std::uint64_t> still_leaving;
    for (pid_t tid : present) {
      const auto found = threads_.find(tid);
      if (found != threads_.end() && still_there(tid, found->second))
        still_leaving.insert(*found);
      else
        ++running;
    }
    threads_ = std::move(still_leaving);  // the ones gone from the host are forgotten
    return running;
  }

 private:
  static bool still_there(pid_t tid, std::uint64_t start_ticks) {
    const auto stat = detail::read_proc_stat(tid);
    return stat && stat->start_ticks == start_ticks;
  }

  std::mutex lock_;
  std::unordered_map<pid_t, std::uint64_t> threads_;
  std::size_t prune_at = 64;
};

// The nice value of a priority: steps from the process's normal nice value (below
// normal under `nice -n 10` is 15), within -20..19.
int nice_for_priority(int priority) {
  switch (priority) {
    case THREAD_PRIORITY_IDLE: return detail::nice_from_normal(19);
    case THREAD_PRIORITY_LOWEST: return detail::nice_from_normal(10);
    case THREAD_PRIORITY_BELOW_NORMAL: return detail::nice_from_normal(5);
    case THREAD_PRIORITY_ABOVE_NORMAL: return detail::nice_from_normal(-5);
    case THREAD_PRIORITY_HIGHEST: return detail::nice_from_normal(-10);
    case THREAD_PRIORITY_TIME_CRITICAL: return detail::nice_from_normal(-20);
    default: return detail::nice_from_normal(0);
  }
}

bool valid_priority(int priority) {
  return priority == THREAD_PRIORITY_IDLE || priority == THREAD_PRIORITY_TIME_CRITICAL ||
         (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST);
}

int set_io_class(pid_t tid, int io_class, int level) {
  return static_cast<int>(syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, tid, IOPRIO_PRIO_VALUE(io_class, level)));
}

// The process's normal I/O priority (what it started with).
int set_normal_io_priority(pid_t tid) {
  return static_cast<int>(
      syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, tid, detail::process_normal_scheduling().io_priority));
}

// The thread a handle names (null when none). The calling thread's pseudo handle
// gives its own object with no reference count change: the thread holds its
// object until it ends, so the object outlives the thread's own call. Any other
// handle's object is held for the call.
class thread_from_handle {
 public:
  explicit thread_from_handle(HANDLE handle) {
    if (handle == current_thread_pseudo_handle()) {
      object_ = &thread_object::current_object();
    } else {
      held_ = handle_table::instance().get_as<thread_object>(handle);
      object_ = held_.get();
    }
  }
  thread_object* get() const { return object_; }
  thread_object* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  std::shared_ptr<thread_object> held_;
  thread_object* object_ = nullptr;
};

}  // namespace

// Marks the thread's object ended when the thread ends, after everything else the
// thread gives back then (such as abandoning the mutexes it owns), and never at exit:
// the thread that ends the process (main returning, any thread calling exit) is still
// running while the exit handlers and static destructors run (per_thread.h).
namespace {
// Set once the thread's marker below is gone: code that runs later in the thread's
// end (a later key's destructor) must not reach the marker's object any more.
constinit thread_local bool t_exit_marker_gone = false;
}  // namespace

struct thread_exit_marker : detail::thread_end::entry {
  std::shared_ptr<thread_object> object;

  thread_exit_marker() { give_back = &end; }

  static void end(detail::thread_end::entry* item);

  // The object such late code gets: one per process, never freed, and ended (it
  // belongs to no running thread), so that what the code sets on it (a description)
  // is only kept and nothing reaches a thread through it.
  static const std::shared_ptr<thread_object>& late_object() {
    static auto* late = [] {
      auto* made = new std::shared_ptr<thread_object>(std::make_shared<thread_object>());
      (*made)->finish(0);
      return made;
    }();
    return *late;
  }
};

namespace {
// The calling thread's marker, made when the thread is bound to its object. A plain
// pointer: nothing of it is destroyed among the thread-local destructors.
constinit thread_local thread_exit_marker* t_exit_marker = nullptr;

const std::shared_ptr<thread_object>& late_thread_object() { return thread_exit_marker::late_object(); }
}  // namespace

void thread_exit_marker::end(detail::thread_end::entry* item) {
  std::unique_ptr<thread_exit_marker> marker(static_cast<thread_exit_marker*>(item));
  if (t_exit_marker == marker.get()) t_exit_marker = nullptr;
  t_exit_marker_gone = true;
  const std::shared_ptr<thread_object>& object = marker->object;
  if (object) object->finish(object->exit_code_set_.load() ? object->exit_code_.load() : 0);
}

struct thread_start {
  std::shared_ptr<thread_object> object;
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;

  static void* run(void* argument) {
    // The thread is at the process's normal scheduling already, as every thread that
    // starts through the layer's pthread_create (signals.cpp).
    // Faults on this thread, a stack overflow included, reach the exception handlers.
    prepare_thread_for_faults();
    std::unique_ptr<thread_start> start(static_cast<thread_start*>(argument));
    thread_object::attach_current(start->object);
    thread_object& self = *start->object;
    {
      std::unique_lock guard(self.lock_);
      self.resumed_.wait(guard, [&] { return self.suspend_count_ == 0; });
    }
    LPTHREAD_START_ROUTINE routine = start->routine;
    LPVOID parameter = start->parameter;
    start.reset();
    DWORD code = routine(parameter);
    self.exit_code_.store(code);
    self.exit_code_set_.store(true);
    return nullptr;
  }
};

thread_object::thread_object() : creation_filetime_(filetime_now()), exit_code_(STILL_ACTIVE) {}

thread_object::~thread_object() = default;

thread_object& thread_object::current_object() {
  if (t_exit_marker_gone) return *late_thread_object();
  if (t_exit_marker == nullptr) attach_current(std::make_shared<thread_object>());
  return *t_exit_marker->object;
}

std::shared_ptr<thread_object> thread_object::current() {
  if (t_exit_marker_gone) return late_thread_object();
  current_object();
  return t_exit_marker->object;
}

std::shared_ptr<thread_object> thread_object::find(DWORD thread_id) {
  return thread_registry::instance().find(static_cast<pid_t>(thread_id));
}

void thread_object::attach_current(const std::shared_ptr<thread_object>& self) {
  self->native_ = pthread_self();
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  if (t_exit_marker == nullptr) {
    t_exit_marker = new thread_exit_marker();
    detail::thread_end::add_final(t_exit_marker);
  }
  t_exit_marker->object = self;
  thread_registry::instance().add(tid, self);
  self->tid_.store(tid, std::memory_order_release);
  self->tid_.notify_all();
}

void thread_object::finish(DWORD code) {
  // Known as leaving before any waiter can see the end.
  leaving_threads::instance().add(tid_.load());
  {
    std::lock_guard guard(lock_);
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) == 0) {
      final_kernel_ = timeval_to_100ns(usage.ru_stime);
      final_user_ = timeval_to_100ns(usage.ru_utime);
    }
    timespec cpu{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) == 0)
      final_cpu_ns_ = static_cast<std::uint64_t>(cpu.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(cpu.tv_nsec);
    exit_filetime_ = filetime_now();
    exit_code_.store(code);
    ended_.store(true, std::memory_order_release);
  }
  thread_registry::instance().remove(tid_.load());
  detail::notify_all(ended_word_);
}

waitable::acquire_result thread_object::try_acquire(const detail::deadline&) {
  return ended() ? acquire_result::acquired : acquire_result::not_signalled;
}

DWORD thread_object::exit_code() const { return ended() ? exit_code_.load() : STILL_ACTIVE; }

DWORD thread_object::resume() {
  std::lock_guard guard(lock_);
  DWORD previous = suspend_count_;
  if (suspend_count_ > 0 && --suspend_count_ == 0) resumed_.notify_all();
  return previous;
}

std::wstring thread_object::description() const {
  std::lock_guard guard(lock_);
  return description_;
}

PWSTR thread_object::description_local_copy() const {
  std::lock_guard guard(lock_);
  auto* copy = static_cast<PWSTR>(LocalAlloc(LMEM_FIXED, (description_.size() + 1) * sizeof(WCHAR)));
  if (copy == nullptr) return nullptr;
  std::copy(description_.begin(), description_.end(), copy);
  copy[description_.size()] = L'\0';
  return copy;
}

namespace {

// The first `limit` bytes of the UTF-8 form of `text`, cut before the character
// that does not fit whole (the same bytes as to_utf8, cut at a character boundary).
// Only the characters that can fit are converted.
std::size_t utf8_prefix(std::wstring_view text, char* out, std::size_t limit) {
  // ASCII characters are one byte each: copied as they are up to the first other
  // character or the limit.
  const std::size_t ascii_end = std::min(text.size(), limit);
  std::size_t length = 0;
  while (length < ascii_end && static_cast<char32_t>(text[length]) < 0x80) {
    out[length] = static_cast<char>(text[length]);
    ++length;
  }
  if (length == limit) return length;
  for (wchar_t w : text.substr(length)) {
    char bytes[4];
    std::size_t count;
    auto c = static_cast<char32_t>(w);
    if (c > 0x10FFFF) c = 0xFFFD;
    if (c < 0x80) {
      bytes[0] = static_cast<char>(c);
      count = 1;
    } else if (c < 0x800) {
      bytes[0] = static_cast<char>(0xC0 | (c >> 6));
      bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
      count = 2;
    } else if (c < 0x10000) {
      bytes[0] = static_cast<char>(0xE0 | (c >> 12));
      bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
      count = 3;
    } else {
      bytes[0] = static_cast<char>(0xF0 | (c >> 18));
      bytes[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      bytes[3] = static_cast<char>(0x80 | (c & 0x3F));
      count = 4;
    }
    if (length + count > limit) break;
    std::memcpy(out + length, bytes, count);
    length += count;
  }
  return length;
}

}  // namespace

void thread_object::set_description(std::wstring_view text) {
  std::lock_guard guard(lock_);
  // Assigned in place: a thread whose description changes back and forth (a
  // worker running tasks) reuses the same buffer.
  description_.assign(text);
  if (ended()) return;
  // The kernel name shows the thread's own name. A task that runs on the thread
  // describes the thread as its own name, " - " and the task's name, and puts the
  // own name back when it ends: neither touches the kernel name, so running a
  // task costs no system call. An empty description leaves the kernel name too
  // (ps and top would show nothing).
  if (text.empty()) return;
  if (!own_name_.empty() && text.size() >= own_name_.size() && text.substr(0, own_name_.size()) == own_name_) {
    const std::wstring_view rest = text.substr(own_name_.size());
    if (rest.empty() || rest.substr(0, 3) == L" - ") return;
  }
  own_name_.assign(text);
  // The kernel keeps 15 bytes: cut the UTF-8 form at a character boundary.
  constexpr std::size_t kernel_name_limit = 15;
  char name[kernel_name_limit + 1];
  const std::size_t length = utf8_prefix(description_, name, kernel_name_limit);
  name[length] = '\0';
  const std::string_view shown(name, length);
  // Descriptions that differ only after the first 15 bytes (a task's name added
  // to a long worker name) leave the kernel name as it is.
  if (kernel_name_known_ && shown == std::string_view(kernel_name_, kernel_name_length_)) return;
  kernel_name_known_ = pthread_setname_np(native_, name) == 0;
  if (kernel_name_known_) {
    std::memcpy(kernel_name_, name, length);
    kernel_name_length_ = length;
  }
}

int thread_object::priority() const {
  std::lock_guard guard(lock_);
  return background_ ? THREAD_PRIORITY_IDLE : priority_;
}

namespace {

// Puts `tid` under the batch policy or the process's normal one, when it runs under
// the normal one or the batch one (a real-time policy given from outside stays, and
// so does a process that started under batch or idle): 0 or an errno value.
int set_time_sharing_policy(pid_t tid, bool batch) {
  const int normal = detail::process_normal_scheduling().policy & ~SCHED_RESET_ON_FORK;
  if (normal != SCHED_OTHER) return 0;
  const int current = sched_getscheduler(tid);
  if (current < 0) return errno;
  const int wanted = batch ? SCHED_BATCH : SCHED_OTHER;
  const int policy = current & ~SCHED_RESET_ON_FORK;
  if (policy == wanted || (policy != SCHED_OTHER && policy != SCHED_BATCH)) return 0;
  sched_param param{};
  return sched_setscheduler(tid, wanted, &param) == 0 ? 0 : errno;
}

}  // namespace

int thread_object::apply_scheduling_locked(int priority, bool background) {
  if (!ended()) {
    const pid_t tid = tid_.load();
    // A thread is lowered only as far as the caller may bring it back: with the
    // right to lower nice values, by its nice value (19 in background mode); without
    // it, by the batch policy instead, which it may leave again.
    // Normal is the process's own normal nice value, policy and I/O priority.
    const int normal_nice = detail::nice_from_normal(0);
    const bool lowered = background || priority < THREAD_PRIORITY_NORMAL;
    const bool by_nice = !lowered || detail::may_lower_nice_to(normal_nice);
    if (by_nice) {
      const int nice = background ? nice_for_priority(THREAD_PRIORITY_IDLE) : nice_for_priority(priority);
      if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) {
        layer_nice_ = nice;
      } else if (layer_nice_ > std::max(nice, normal_nice)) {
        // A thread this layer lowered that can't be brought back: it stays as it is.
        // (A raise above normal without the right, from normal, is kept and reported.)
        const int error = errno;
        if (nice >= normal_nice || setpriority(PRIO_PROCESS, static_cast<id_t>(tid), normal_nice) != 0) return error;
        layer_nice_ = normal_nice;
      }
    }
    const bool batch = lowered && !by_nice;
    if (const int error = set_time_sharing_policy(tid, batch); error != 0 && !batch) return error;
    if (background && !background_) set_io_class(tid, IOPRIO_CLASS_IDLE, 0);
    if (!background && background_ && set_normal_io_priority(tid) != 0) return errno;
  }
  priority_ = priority;
  background_ = background;
  return 0;
}

bool thread_object::set_priority(int priority) {
  if (!valid_priority(priority)) {
    errno = EINVAL;
    return false;
  }
  std::lock_guard guard(lock_);
  const int error = apply_scheduling_locked(priority, false);
  errno = error;
  return error == 0;
}

bool thread_object::set_background(bool on, DWORD& error) {
  std::lock_guard guard(lock_);
  if (on == background_) {
    error = on ? ERROR_THREAD_MODE_ALREADY_BACKGROUND : ERROR_THREAD_MODE_NOT_BACKGROUND;
    return false;
  }
  // Background mode lowers the nice value, not to the idle scheduling class: busy
  // threads of normal priority can keep an idle-class thread from running for
  // minutes, and a background task that holds a lock would then hold up every
  // thread waiting for it. At nice 19 (or under the batch policy) the thread still
  // gets a share of a busy processor.
  if (const int failed = apply_scheduling_locked(priority_, on); failed != 0) {
    error = win32_error_from_errno(failed);
    return false;
  }
  return true;
}

bool thread_object::in_background() const {
  std::lock_guard guard(lock_);
  return background_;
}

bool thread_object::set_io_priority(int level) {
  std::lock_guard guard(lock_);
  if (ended()) return true;
  pid_t tid = tid_.load();
  switch (level) {
    case 0: return set_io_class(tid, IOPRIO_CLASS_IDLE, 0) == 0;
    case 1: return set_io_class(tid, IOPRIO_CLASS_BE, 7) == 0;
    case 2: return set_normal_io_priority(tid) == 0;
    case 3: return set_io_class(tid, IOPRIO_CLASS_BE, 0) == 0;
    default: errno = EINVAL; return false;
  }
}

bool thread_object::read_times(times& out, unsigned parts) const {
  // Only the thread itself ends its object (its exit marker, on the thread), so on
  // the calling thread's own object nothing changes these fields during the call.
  if (t_exit_marker != nullptr && this == t_exit_marker->object.get()) return read_times_steady(out, parts);
  // The thread can't end while the lock is held (its exit marker takes it).
  std::lock_guard guard(lock_);
  return read_times_steady(out, parts);
}

bool thread_object::read_times_steady(times& out, unsigned parts) const {
  out.creation = creation_filetime_;
  if (ended()) {
    out.exit = exit_filetime_;
    out.kernel = final_kernel_;
    out.user = final_user_;
    out.cpu_ns = final_cpu_ns_;
    return true;
  }
  out.exit = 0;
  if ((parts & times_cpu) != 0) {
    clockid_t clock;
    timespec cpu{};
    if (pthread_getcpuclockid(native_, &clock) != 0 || clock_gettime(clock, &cpu) != 0) return false;
    out.cpu_ns = static_cast<std::uint64_t>(cpu.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(cpu.tv_nsec);
  }
  if ((parts & times_kernel_user) == 0) return true;
  // Each reading costs system calls, so the caller's own id is asked once.
  static thread_local const pid_t own_tid = static_cast<pid_t>(syscall(SYS_gettid));
  pid_t tid = tid_.load();
  if (tid == own_tid) {
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) return false;
    out.kernel = timeval_to_100ns(usage.ru_stime);
    out.user = timeval_to_100ns(usage.ru_utime);
    return true;
  }
  // Another thread: its tick counts (utime and stime are fields 14 and 15).
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return false;
  std::istringstream fields(text.substr(close_paren + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  long ticks = sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return false;
  out.user = utime * 10000000ULL / static_cast<std::uint64_t>(ticks);
  out.kernel = stime * 10000000ULL / static_cast<std::uint64_t>(ticks);
  return true;
}

std::shared_ptr<thread_object> thread_object::start(SIZE_T stack_size, LPTHREAD_START_ROUTINE routine,
                                                    LPVOID parameter, bool suspended, bool reservation) {
  auto object = std::make_shared<thread_object>();
  object->suspend_count_ = suspended ? 1 : 0;  // no other thread sees the object yet
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_size > 0) {
    // As on Windows, a size is the stack's commit, and the stack's reserve (all of a
    // thread's stack here) is never below the default reserve: a size above it is the
    // reserve. STACK_SIZE_PARAM_IS_A_RESERVATION makes the size the reserve, rounded up
    // to the allocation granularity (64 KiB) as Windows rounds it.
    const std::size_t granularity = reservation ? reserve_granularity : static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t minimum = reservation ? reserve_granularity : default_stack_reserve;
    const std::size_t size = stack_size < minimum ? minimum : stack_size;
    pthread_attr_setstacksize(&attr, (size + granularity - 1) / granularity * granularity);
  }
  auto* record = new thread_start{object, routine, parameter};
  pthread_t native;
  int rc = pthread_create(&native, &attr, &thread_start::run, record);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete record;
    return fail_with(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : win32_error_from_errno(rc),
                     std::shared_ptr<thread_object>());
  }
  // The id is known once the thread has bound itself to the object.
  object->tid_.wait(0, std::memory_order_acquire);
  return object;
}

DWORD running_thread_count() { return leaving_threads::instance().running_count(); }

}  // namespace kvn::platform

using kvn::platform::fail_with;
using kvn::platform::handle_table;
using kvn::platform::thread_from_handle;
using kvn::platform::thread_object;
using kvn::platform::thread_start;


HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, LPDWORD thread_id) {
  if (start == nullptr || (flags & ~(CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION)))
    return fail_with(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  auto object = thread_object::start(stack_size, start, parameter, (flags & CREATE_SUSPENDED) != 0,
                                     (flags & STACK_SIZE_PARAM_IS_A_RESERVATION) != 0);
  if (!object) return nullptr;
  if (thread_id) *thread_id = object->id();
  return kvn::platform::inheritable_as_asked(handle_table::instance().insert(std::move(object)), attributes);
}

namespace {

struct crt_start {
  unsigned (*routine)(void*);
  void* argument;
};

DWORD crt_thread_routine(LPVOID parameter) {
  std::unique_ptr<crt_start> start(static_cast<crt_start*>(parameter));
  auto routine = start->routine;
  void* argument = start->argument;
  start.reset();
  return routine(argument);
}

}  // namespace

std::uintptr_t _beginthreadex(void*, unsigned stack_size, unsigned (*start)(void*), void* argument, unsigned init_flags,
                              unsigned* thread_id) {
  if (start == nullptr || (init_flags & ~(CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION))) {
    errno = EINVAL;
    return 0;
  }
  auto* record = new crt_start{start, argument};
  auto object = thread_object::start(stack_size, &crt_thread_routine, record, (init_flags & CREATE_SUSPENDED) != 0,
                                     (init_flags & STACK_SIZE_PARAM_IS_A_RESERVATION) != 0);
  if (!object) {
    delete record;
    errno = EAGAIN;
    return 0;
  }
  if (thread_id) *thread_id = object->id();
  return reinterpret_cast<std::uintptr_t>(handle_table::instance().insert(std::move(object)));
}

DWORD ResumeThread(HANDLE thread) {
  auto object = thread_from_handle(thread);
  DWORD previous = 0;
  if (!object && kvn::platform::resume_child_main_thread(thread, previous)) return previous;
  if (!object) return fail_with(ERROR_INVALID_HANDLE, static_cast<DWORD>(-1));
  return object->resume();
}

DWORD SuspendThread(HANDLE) { return fail_with(ERROR_NOT_SUPPORTED, static_cast<DWORD>(-1)); }

BOOL TerminateThread(HANDLE, DWORD) { return fail_with(ERROR_NOT_SUPPORTED, FALSE); }

void ExitThread(DWORD exit_code) {
  auto object = thread_object::current();
  object->record_exit_code(exit_code);
  object.reset();
  pthread_exit(nullptr);
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code) {
  auto object = thread_from_handle(thread);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (exit_code == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  *exit_code = object->exit_code();
  return TRUE;
}

HANDLE GetCurrentThread() { return kvn::platform::current_thread_pseudo_handle(); }

namespace {

// The calling thread's id, read once per thread; dropped in the child after a fork,
// whose one thread has an id of its own.
thread_local DWORD g_thread_id = 0;

void forget_thread_id() { g_thread_id = 0; }
// Registered as the program starts, before any thread: a fork never finds it half made.
[[maybe_unused]] const int g_forget_thread_id_registered = pthread_atfork(nullptr, nullptr, &forget_thread_id);

}  // namespace

DWORD GetCurrentThreadId() {
  if (g_thread_id == 0) {
    g_thread_id = static_cast<DWORD>(syscall(SYS_gettid));
  }
  return g_thread_id;
}

DWORD GetThreadId(HANDLE thread) {
  auto object = thread_from_handle(thread);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, DWORD{0});
  return object->id();
}

HANDLE OpenThread(DWORD, BOOL inherit_handle, DWORD thread_id) {
  auto object = thread_id == GetCurrentThreadId() ? thread_object::current() : thread_object::find(thread_id);
  if (!object) {
    // The main thread of a child this process created suspended, while it waits.
    if (auto waiting = kvn::platform::waiting_child_main_thread(thread_id))
      return kvn::platform::inheritable_as_asked(handle_table::instance().insert(std::move(waiting)), inherit_handle);
    return fail_with(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  }
  return kvn::platform::inheritable_as_asked(handle_table::instance().insert(std::move(object)), inherit_handle);
}

BOOL SwitchToThread() {
  sched_yield();
  return TRUE;
}

HRESULT SetThreadDescription(HANDLE thread, PCWSTR description) {
  auto object = thread_from_handle(thread);
  if (!object) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  if (description == nullptr) return E_INVALIDARG;
  object->set_description(description);
  return S_OK;
}

HRESULT GetThreadDescription(HANDLE thread, PWSTR* description) {
  if (description == nullptr) return E_INVALIDARG;
  *description = nullptr;
  auto object = thread_from_handle(thread);
  if (!object) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  PWSTR copy = object->description_local_copy();
  if (copy == nullptr) return E_OUTOFMEMORY;
  *description = copy;
  return S_OK;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  auto object = thread_from_handle(thread);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (priority == THREAD_MODE_BACKGROUND_BEGIN || priority == THREAD_MODE_BACKGROUND_END) {
    // Background mode applies to the calling thread only.
    if (object.get() != &thread_object::current_object()) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
    DWORD error = 0;
    if (!object->set_background(priority == THREAD_MODE_BACKGROUND_BEGIN, error)) return fail_with(error, FALSE);
    return TRUE;
  }
  if (!object->set_priority(priority))
    return fail_with(errno == EINVAL ? ERROR_INVALID_PARAMETER : kvn::platform::win32_error_from_errno(errno), FALSE);
  return TRUE;
}

int GetThreadPriority(HANDLE thread) {
  auto object = thread_from_handle(thread);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, THREAD_PRIORITY_ERROR_RETURN);
  return object->priority();
}

namespace {
void store_filetime(LPFILETIME target, std::uint64_t value) {
  if (!target) return;
  target->dwLowDateTime = static_cast<DWORD>(value);
  target->dwHighDateTime = static_cast<DWORD>(value >> 32);
}
}  // namespace

BOOL GetThreadTimes(HANDLE thread, LPFILETIME creation, LPFILETIME exit, LPFILETIME kernel, LPFILETIME user) {
  auto object = thread_from_handle(thread);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  thread_object::times times;
  if (!object->read_times(times, thread_object::times_kernel_user)) return fail_with(ERROR_ACCESS_DENIED, FALSE);
  store_filetime(creation, times.creation);
  store_filetime(exit, times.exit);
  store_filetime(kernel, times.kernel);
  store_filetime(user, times.user);
  return TRUE;
}

BOOL QueryThreadCycleTime(HANDLE thread, PULONG64 cycle_time) {
  auto object = thread_from_handle(thread);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (cycle_time == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  thread_object::times times;
  if (!object->read_times(times, thread_object::times_cpu)) return fail_with(ERROR_ACCESS_DENIED, FALSE);
  *cycle_time = times.cpu_ns;  // a nominal 1 GHz: one cycle per nanosecond of CPU time
  return TRUE;
}
