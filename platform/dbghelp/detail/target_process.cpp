#include "platform/dbghelp/detail/target_process.h"

#include <dirent.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/base/detail/proc_files.h"
#include "platform/base/errors.h"
#include "platform/debug/detail/debuggee_hold.h"

namespace kvn::platform::detail {

namespace {

constexpr std::uint64_t page_size = 4096;
constexpr int default_stop_limit_ms = 3000;
std::atomic<int> g_stop_limit_ms{0};

// Waits (bounded) until a seized thread reports its stop: true when it stopped,
// with a signal that was on its way to it in `pending_signal`.
bool wait_for_stop(pid_t tid, int& pending_signal) {
  timespec pause{0, 1000000};
  const int limit = g_stop_limit_ms.load();
  const int attempts = limit > 0 ? limit : default_stop_limit_ms;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    int status = 0;
    const pid_t got = waitpid(tid, &status, __WALL | WNOHANG);
    if (got == tid) {
      if (!WIFSTOPPED(status)) return false;  // it ended
      if ((status >> 16) == PTRACE_EVENT_EXEC) {
        // It runs another program: let go at once, before that program runs; it is
        // no longer the process that was to be dumped.
        ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
        return false;
      }
      if ((status >> 16) != PTRACE_EVENT_STOP) pending_signal = WSTOPSIG(status);
      return true;
    }
    if (got < 0 && errno != EINTR) return false;
    nanosleep(&pause, nullptr);
  }
  return false;
}

}  // namespace

void set_thread_stop_limit_for_tests(std::chrono::milliseconds limit) {
  g_stop_limit_ms.store(static_cast<int>(limit.count()));
}

std::vector<map_region> read_memory_map(pid_t pid) {
  std::vector<map_region> regions;
  const auto text = read_small_file("/proc/" + std::to_string(pid) + "/maps", 64u << 20);
  if (!text) return regions;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    map_region region;
    char perms[5] = {};
    unsigned long long start = 0, end = 0, offset = 0, inode = 0;
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %4s %llx %*s %llu %n", &start, &end, perms, &offset, &inode,
                    &consumed) < 5)
      continue;
    region.start = start;
    region.end = end;
    region.readable = perms[0] == 'r';
    region.writable = perms[1] == 'w';
    region.executable = perms[2] == 'x';
    region.shared = perms[3] == 's';
    region.offset = offset;
    region.inode = inode;
    if (consumed > 0 && static_cast<std::size_t>(consumed) < line.size()) region.path = line.substr(consumed);
    constexpr std::string_view deleted = " (deleted)";
    if (region.path.size() > deleted.size() &&
        region.path.compare(region.path.size() - deleted.size(), deleted.size(), deleted) == 0)
      region.path.resize(region.path.size() - deleted.size());
    regions.push_back(std::move(region));
  }
  return regions;
}

std::size_t read_process_memory(pid_t pid, std::uint64_t address, void* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    iovec local{static_cast<char*>(out) + done, size - done};
    iovec remote{reinterpret_cast<void*>(address + done), size - done};
    const ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void read_process_memory_filled(pid_t pid, std::uint64_t address, void* out, std::size_t size) {
  std::memset(out, 0, size);
  std::size_t done = 0;
  while (done < size) {
    done += read_process_memory(pid, address + done, static_cast<char*>(out) + done, size - done);
    if (done >= size) break;
    // Skip the unreadable page.
    const std::uint64_t next_page = ((address + done) / page_size + 1) * page_size;
    done = static_cast<std::size_t>(next_page - address);
  }
}

std::vector<pid_t> thread_ids(pid_t pid) {
  std::vector<pid_t> ids;
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return ids;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    ids.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
  }
  closedir(dir);
  return ids;
}

bool read_thread_context(pid_t tid, CONTEXT& context, std::uint64_t& fs_base) {
  user_regs_struct regs{};
  if (ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) return false;
  std::memset(&context, 0, sizeof context);
  context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS;
  context.Rax = regs.rax;
  context.Rcx = regs.rcx;
  context.Rdx = regs.rdx;
  context.Rbx = regs.rbx;
  context.Rsp = regs.rsp;
  context.Rbp = regs.rbp;
  context.Rsi = regs.rsi;
  context.Rdi = regs.rdi;
  context.R8 = regs.r8;
  context.R9 = regs.r9;
  context.R10 = regs.r10;
  context.R11 = regs.r11;
  context.R12 = regs.r12;
  context.R13 = regs.r13;
  context.R14 = regs.r14;
  context.R15 = regs.r15;
  context.Rip = regs.rip;
  context.EFlags = static_cast<DWORD>(regs.eflags);
  context.SegCs = static_cast<WORD>(regs.cs);
  context.SegSs = static_cast<WORD>(regs.ss);
  context.SegDs = static_cast<WORD>(regs.ds);
  context.SegEs = static_cast<WORD>(regs.es);
  context.SegFs = static_cast<WORD>(regs.fs);
  context.SegGs = static_cast<WORD>(regs.gs);
  fs_base = regs.fs_base;
  user_fpregs_struct fp{};
  static_assert(sizeof(fp) == sizeof(context.FltSave));
  if (ptrace(PTRACE_GETFPREGS, tid, nullptr, &fp) == 0) {
    std::memcpy(&context.FltSave, &fp, sizeof fp);
    context.MxCsr = fp.mxcsr;
    context.ContextFlags |= CONTEXT_FLOATING_POINT;
  }
  return true;
}

// The thread that seizes, reads and lets go the threads of a stopped_threads. A seized
// thread that gave no stop in time can't be detached while it runs, and would stop
// later for a tracer that never lets it go (and its process's end would never reach
// its parent): the kernel lets every tracee of a thread go when that thread ends.
struct stopped_threads::tracer {
  std::mutex mu;
  std::condition_variable cv;
  bool seized = false;
  bool release = false;
  std::thread thread;
};

stopped_threads::stopped_threads(pid_t pid, pid_t keep_running) : pid_(pid) {
  // The calling thread may be the process's debugger, holding it at a debug event:
  // the kernel refuses a second seize, and the threads are already stopped.
  if (const auto held = threads_held_by_debugger(pid)) {
    held_by_debugger_ = true;
    for (pid_t tid : *held) {
      thread entry;
      entry.tid = tid;
      entry.stopped = tid != keep_running && read_thread_context(tid, entry.context, entry.fs_base);
      threads_.push_back(entry);
    }
    if (threads_.empty()) error_ = ERROR_ACCESS_DENIED;
    return;
  }
  auto t = std::make_unique<tracer>();
  try {
    t->thread = std::thread([this, t = t.get(), keep_running] {
      seize_all(keep_running);
      {
        std::lock_guard lock(t->mu);
        t->seized = true;
      }
      t->cv.notify_all();
      {
        std::unique_lock lock(t->mu);
        t->cv.wait(lock, [t] { return t->release; });
      }
      detach_all();
    });
  } catch (const std::system_error&) {
    error_ = ERROR_NOT_ENOUGH_MEMORY;
    return;
  }
  // Bounded: each thread's stop is waited for at most the stop limit.
  std::unique_lock lock(t->mu);
  t->cv.wait(lock, [&] { return t->seized; });
  lock.unlock();
  tracer_ = std::move(t);
}

void stopped_threads::seize_all(pid_t keep_running) {
  std::set<pid_t> seen;
  bool any_stopped = false;
  // Threads may start while the others are being stopped: go round until no new one appears.
  for (int round = 0; round < 16; ++round) {
    bool added = false;
    for (pid_t tid : thread_ids(pid_)) {
      if (!seen.insert(tid).second) continue;
      added = true;
      thread entry;
      entry.tid = tid;
      if (tid != keep_running && ptrace(PTRACE_SEIZE, tid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXEC)) == 0) {
        if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0 && wait_for_stop(tid, entry.pending_signal)) {
          entry.stopped = true;
          any_stopped = true;
          if (!read_thread_context(tid, entry.context, entry.fs_base)) entry.context = CONTEXT{};
        } else {
          // Fails while the thread runs; the tracer's end lets it go then.
          ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
        }
      }
      threads_.push_back(entry);
    }
    if (!added) break;
  }
  if (seen.empty())
    error_ = ERROR_INVALID_PARAMETER;
  else if (!any_stopped && keep_running == 0)
    error_ = ERROR_ACCESS_DENIED;
}

void stopped_threads::detach_all() {
  for (const thread& t : threads_)
    if (t.stopped)
      ptrace(PTRACE_DETACH, t.tid, nullptr, reinterpret_cast<void*>(static_cast<std::uintptr_t>(t.pending_signal)));
}

stopped_threads::~stopped_threads() {
  if (held_by_debugger_ || !tracer_) return;  // the debugger lets them go
  {
    std::lock_guard lock(tracer_->mu);
    tracer_->release = true;
  }
  tracer_->cv.notify_all();
  tracer_->thread.join();
}

}  // namespace kvn::platform::detail
