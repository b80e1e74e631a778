// Threads: CreateThread/_beginthreadex over pthreads, thread handles that are
// signalled when the thread ends, suspension at creation, exit codes, ids (Linux
// thread ids), descriptions and priorities, CPU times.
// Differences from Windows: SuspendThread and TerminateThread fail with
// ERROR_NOT_SUPPORTED (only a thread created suspended can be held); OpenThread
// opens threads of this process only, and the main thread of a child it created
// suspended while that waits for ResumeThread; priorities map to nice values of the thread,
// in steps from the process's starting nice value (THREAD_MODE_BACKGROUND_BEGIN:
// nice 19 and the idle I/O class, END and NORMAL bring back what the process started
// with; an account that can't lower its nice value again gets SCHED_BATCH instead of
// a nice value); every new thread starts at the process's starting (normal)
// scheduling; the thread that ends the process is still running (its handle
// unsignalled, its mutexes and message queue its own) during the exit handlers; QueryThreadCycleTime
// counts the thread's CPU time at a nominal 1 GHz; the kernel's thread name holds the
// first 15 bytes of the description (UTF-8).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/sync/waitable.h"
#include "platform/processes/waitable_process.h"
#include "platform/base/win_types.h"
#include "platform/threads/scheduling.h"

constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;
constexpr DWORD THREAD_TERMINATE = 0x0001;
constexpr DWORD THREAD_SUSPEND_RESUME = 0x0002;
constexpr DWORD THREAD_SET_INFORMATION = 0x0020;
constexpr DWORD THREAD_QUERY_INFORMATION = 0x0040;
constexpr DWORD THREAD_SET_LIMITED_INFORMATION = 0x0400;
constexpr DWORD THREAD_QUERY_LIMITED_INFORMATION = 0x0800;
constexpr DWORD THREAD_ALL_ACCESS = 0x1FFFFF;

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_MODE_BACKGROUND_BEGIN = 0x00010000;
constexpr int THREAD_MODE_BACKGROUND_END = 0x00020000;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

using PULONG64 = ULONG64*;
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);
using PTHREAD_START_ROUTINE = LPTHREAD_START_ROUTINE;

namespace kvn::platform {

class thread_object final : public waitable {
 public:
  // The calling thread's object, made on first use for threads that this layer
  // did not start.
  static std::shared_ptr<thread_object> current();
  // The same object by reference, with no reference count change: valid on the
  // calling thread until it ends (the thread holds its own object).
  static thread_object& current_object();
  // A running thread of this process, or null.
  static std::shared_ptr<thread_object> find(DWORD thread_id);
  // Starts a thread running `routine`; held until `resume` when `suspended`. Null
  // with the last error on failure. `stack_size` (0: the default) is the commit, with
  // the stack never below default_stack_reserve, or the reserve itself when
  // `reservation`, rounded up to a multiple of reserve_granularity.
  static std::shared_ptr<thread_object> start(SIZE_T stack_size, LPTHREAD_START_ROUTINE routine, LPVOID parameter,
                                              bool suspended, bool reservation = false);
  static constexpr std::size_t default_stack_reserve = 1024 * 1024;
  static constexpr std::size_t reserve_granularity = 64 * 1024;

  thread_object();
  ~thread_object() override;

  object_kind kind() const override { return object_kind::thread; }
  const detail::futex_word& change_word() const override { return ended_word_; }
  acquire_result try_acquire(const detail::deadline& until) override;

  DWORD id() const { return static_cast<DWORD>(tid_.load(std::memory_order_acquire)); }
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  // STILL_ACTIVE while the thread runs.
  DWORD exit_code() const;

  // Sets the code the thread reports when it ends (ExitThread).
  void record_exit_code(DWORD code) {
    exit_code_.store(code);
    exit_code_set_.store(true);
  }
  // Releases one suspension; returns the previous suspend count.
  DWORD resume();

  std::wstring description() const;
  // The description in memory from LocalAlloc (null when that fails).
  PWSTR description_local_copy() const;
  void set_description(std::wstring_view text);

  // The priority set (THREAD_PRIORITY_IDLE in background mode).
  int priority() const;
  // Sets a Windows priority and leaves background mode; false with errno on failure:
  // EINVAL for an unknown priority, the system's error when a thread this layer
  // lowered can't be brought back to normal (the thread keeps its priority).
  bool set_priority(int priority);

  // Enters or leaves background mode (THREAD_MODE_BACKGROUND_BEGIN/END); false
  // with a Win32 code in `error` when already in (or not in) that mode, or when the
  // thread can't be brought back (it stays in background mode).
  bool set_background(bool on, DWORD& error);
  bool in_background() const;
  // Windows I/O priority of the thread: 0 very low, 1 low, 2 normal, 3 high.
  bool set_io_priority(int level);

  struct times {
    std::uint64_t creation = 0;  // FILETIME values
    std::uint64_t exit = 0;      // 0 while running
    std::uint64_t kernel = 0;    // 100 ns units
    std::uint64_t user = 0;
    std::uint64_t cpu_ns = 0;    // total CPU time in nanoseconds
  };
  // Parts of `times` that read_times fills (each costs system calls).
  static constexpr unsigned times_cpu = 1;          // cpu_ns
  static constexpr unsigned times_kernel_user = 2;  // kernel and user
  // The thread's creation and exit times and the `parts` asked for; false when
  // they can't be read.
  bool read_times(times& out, unsigned parts = times_cpu | times_kernel_user) const;

 private:
  friend struct thread_start;
  friend struct thread_exit_marker;

  // Binds `self` to the calling thread (id, exit marker, registry).
  static void attach_current(const std::shared_ptr<thread_object>& self);
  void finish(DWORD code);
  // Puts the thread at `priority` or in background mode: 0, or the errno value of
  // what could not restore the thread (nothing of the setting is then recorded).
  int apply_scheduling_locked(int priority, bool background);
  // read_times while the thread can't end: under the lock, or on the thread itself.
  bool read_times_steady(times& out, unsigned parts) const;

  std::atomic<pid_t> tid_{0};
  pthread_t native_{};
  std::uint64_t creation_filetime_ = 0;
  detail::futex_word ended_word_{0};
  std::atomic<bool> ended_{false};
  std::atomic<DWORD> exit_code_;
  std::atomic<bool> exit_code_set_{false};

  mutable std::mutex lock_;
  std::condition_variable resumed_;
  DWORD suspend_count_ = 0;
  std::wstring description_;
  // The description the kernel name shows: the thread's own name, which the
  // descriptions of tasks running on the thread begin with.
  std::wstring own_name_;
  // The kernel name this layer last gave the thread; the name is set again only
  // when it changes (each setting is a system call).
  char kernel_name_[16] = {};
  std::size_t kernel_name_length_ = 0;
  bool kernel_name_known_ = false;
  int priority_ = THREAD_PRIORITY_NORMAL;
  bool background_ = false;
  // The nice value this layer last gave the thread (a new thread starts at the
  // process's normal one).
  int layer_nice_ = detail::nice_from_normal(0);
  // Times saved when the thread ended (100 ns units).
  std::uint64_t exit_filetime_ = 0;
  std::uint64_t final_kernel_ = 0;
  std::uint64_t final_user_ = 0;
  std::uint64_t final_cpu_ns_ = 0;
};

// The threads of this process that have not ended: the host's threads less those
// whose objects were already signalled (the host still holds a thread for the
// last steps of its clean-up). 0 when the host's list can't be read.
DWORD running_thread_count();

}  // namespace kvn::platform

// Starts a thread (CREATE_SUSPENDED holds it until ResumeThread): its handle, or
// null with the last error.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD thread_id);
// The C runtime's form: 0 with errno set on failure.
std::uintptr_t _beginthreadex(void* security, unsigned stack_size, unsigned (*start)(void*), void* argument,
                              unsigned init_flags, unsigned* thread_id);
// (DWORD)-1 with the last error on failure.
DWORD ResumeThread(HANDLE thread);
DWORD SuspendThread(HANDLE thread);
BOOL TerminateThread(HANDLE thread, DWORD exit_code);
[[noreturn]] void ExitThread(DWORD exit_code);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code);
HANDLE GetCurrentThread();
DWORD GetCurrentThreadId();
DWORD GetThreadId(HANDLE thread);
// Opens a thread of this process: null with ERROR_INVALID_PARAMETER otherwise.
HANDLE OpenThread(DWORD desired_access, BOOL inherit_handle, DWORD thread_id);
BOOL SwitchToThread();

HRESULT SetThreadDescription(HANDLE thread, PCWSTR description);
// The description in memory from LocalAlloc, to be freed with LocalFree.
HRESULT GetThreadDescription(HANDLE thread, PWSTR* description);

BOOL SetThreadPriority(HANDLE thread, int priority);
// THREAD_PRIORITY_ERROR_RETURN with the last error on failure.
int GetThreadPriority(HANDLE thread);

BOOL GetThreadTimes(HANDLE thread, LPFILETIME creation, LPFILETIME exit, LPFILETIME kernel, LPFILETIME user);
BOOL QueryThreadCycleTime(HANDLE thread, PULONG64 cycle_time);
