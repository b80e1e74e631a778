// Reading another process from outside: its memory map, its memory
// (process_vm_readv) and its threads, stopped and read with ptrace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/exceptions/exception.h"

namespace kvn::platform::detail {

// One line of /proc/<pid>/maps.
struct map_region {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool readable = false;
  bool writable = false;
  bool executable = false;
  bool shared = false;
  std::uint64_t offset = 0;
  std::uint64_t inode = 0;
  std::string path;  // a file path, "[stack]", "[vdso]", ... or empty
};

// The regions of the process, in address order; empty when it can't be read.
std::vector<map_region> read_memory_map(pid_t pid);

// Reads `size` bytes at `address` of the process: the number of bytes read from
// the start (pages that can't be read end the count).
std::size_t read_process_memory(pid_t pid, std::uint64_t address, void* out, std::size_t size);
// As read_process_memory, but reads past unreadable pages, leaving them zero.
void read_process_memory_filled(pid_t pid, std::uint64_t address, void* out, std::size_t size);

// The threads of a process, each stopped (ptrace seize and interrupt) while this
// object lives and resumed (detached, with a signal that arrived meanwhile) when it
// ends. A thread of the object's own seizes and detaches them, so that a thread that
// gave no stop in time is let go by the kernel when that thread ends. When the thread
// that makes the object is the process's debugger and holds it at a debug event, the
// held threads are read in place and stay with the debugger.
class stopped_threads {
 public:
  struct thread {
    pid_t tid = 0;
    bool stopped = false;  // false: the thread could not be stopped (no context)
    CONTEXT context{};
    std::uint64_t fs_base = 0;
    int pending_signal = 0;
  };

  // Stops every thread but `keep_running` (0: none). error() is ERROR_ACCESS_DENIED
  // when no thread could be stopped, ERROR_INVALID_PARAMETER when the process
  // does not exist.
  explicit stopped_threads(pid_t pid, pid_t keep_running = 0);
  ~stopped_threads();
  stopped_threads(const stopped_threads&) = delete;
  stopped_threads& operator=(const stopped_threads&) = delete;

  DWORD error() const { return error_; }
  const std::vector<thread>& threads() const { return threads_; }

 private:
  struct tracer;
  void seize_all(pid_t keep_running);
  void detach_all();

  pid_t pid_;
  bool held_by_debugger_ = false;
  DWORD error_ = 0;
  std::vector<thread> threads_;
  std::unique_ptr<tracer> tracer_;
};

// Fills a CONTEXT (control, integer, segment and floating-point state) from the
// registers ptrace gives for a stopped thread.
bool read_thread_context(pid_t tid, CONTEXT& context, std::uint64_t& fs_base);

// The thread ids of a process, from /proc/<pid>/task.
std::vector<pid_t> thread_ids(pid_t pid);

// Test hook: how long stopped_threads waits for each seized thread's stop (0: the
// default, 3 s).
void set_thread_stop_limit_for_tests(std::chrono::milliseconds limit);

}  // namespace kvn::platform::detail
