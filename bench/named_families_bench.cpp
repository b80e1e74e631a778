// Named objects of every family made, opened, waited on and closed at once by several
// processes and threads, checked against what Windows promises for them, with, for each
// call, its calls a second, the worst call answering each code, the longest wait for
// the layer's locks between processes inside one call, and every failure by its code.
//
//   named_families_bench [--family LIST] [--processes N] [--threads N]
//                        [--seconds N] [--burners N] [--nice N] [--names N]
//                        [--hold-places] [--check] [OPTION...]
//
// As a benchmark (scripts/bench), six runs of 30 s over events, mutexes, semaphores,
// mappings and pipes, 16 processes of 8 threads each but the fourth: once without and
// once with two CPU burners (processes that only spin), so that on two cores
// (taskset -c 0,1) every call waits for the others; once while another process holds
// 255 of the 256 places of every gate's line (the namespace lock's, names.gate's,
// share_modes.gate's, store.sync's) and steers each newcomer behind them, the locks
// themselves free (--hold-places); once with one process of 400 threads; and twice
// with mixed priorities beside four burners, every other worker process at nice 10
// (--nice 10 --burners 4), at 4 and at 5,000 names a family (--names). A worker at a
// nice raises its own, as `nice -n` does, and starts again, so that it runs at it from
// its start, every thread of it (the layer's too) as under `nice -n`; the driver and
// the burners keep theirs. With --check it is one run whose code says whether every
// promise held (0) or not (1): the tests run it so, a family a row, with a few
// processes for a few seconds. The logic is this one program's either way.
//
// A call's wait is the longest the layer noted for the calling thread, during that
// call, for a lock between processes (a gate's line or its in-process queue): it tells
// how much of a slow call went to waiting for the lock and how much to the work done
// once it was held.
//
// What each family's threads do, a name of the family's few (four unless --names says
// otherwise) at random each turn, and what they check:
// - every family: a create answers a handle with 0 or 183 (ERROR_ALREADY_EXISTS), an
//   open a handle or 2 (ERROR_FILE_NOT_FOUND), never anything else (5, 32, 231...),
//   and a CloseHandle TRUE; once every thread of every process has closed all it had,
//   an open of each name answers 2 (the last close freed it);
// - events: manual-reset, made set and never reset: every handle, the maker's and an
//   opener's, finds its event set (an open meets a whole object);
// - mutexes: a thread that owns one (WAIT_OBJECT_0 within 1 ms; never abandoned: no
//   owner ends owning) is its only owner, told by a word of this program's own shared
//   file (not the layer's) that each owner swaps in and out; ReleaseMutex answers TRUE;
// - semaphores: made with 2 of at most 2; at most two threads hold one name's at once
//   (the same kind of word) and each ReleaseSemaphore answers TRUE (never 298);
// - mappings (16 KiB): the thread whose create answered 0 made the object: its view
//   reads zeros, then it writes a stamp and a pattern derived from it and sets a ready
//   word last. Whoever else opens the object (an open, a create answering 183) finds
//   the ready word set with the stamp's pattern whole; a view found not ready yet is
//   kept open and looked at again until every thread of every run has ended its loop
//   (by then every maker has published what it made), so a view still not ready then is
//   an object that nobody made: zeros nobody wrote;
// - pipes: each process's threads make instances of the process's own name (unlimited
//   instances) and close them: every create answers a handle (no 231: the only server
//   of the name is this process, no 2); at the end each process makes an instance of
//   the next process's name (free since its last close) and a client open of a name
//   with no instance left answers 2;
// - registry (in the mix only when named): HKCU keys shared by every process, made or
//   opened; each thread sets a value of its own, reads it back (what it wrote),
//   enumerates a few of the key's values and deletes its value. Every call answers 0,
//   2 for an open of a key not made yet, 259 at an enumeration's end; anything else
//   (1460, a wait past its limit; 32; 5) is a failure;
// - rpc (not in the mix: processes, not threads, hold endpoints): servers of one
//   endpoint started one after another, each while the last still serves, which
//   retries until it can: 1740 (RPC_S_DUPLICATE_ENDPOINT) only while the one before
//   serves, never two at once, and each serves a call once it has the endpoint.
//
// Only the worker processes of one run use its names, in a machine folder of the
// program's own (bench/own_machine.h). Every wait has a bound: a run whose processes
// have not ended 60 s after its time is ended and reported as a hang.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/arguments.h"
#include "bench/fixed_sequence.h"
#include "bench/own_machine.h"
#include "bench/rpc_echo_interface.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/files/detail/fair_lock.h"
#include "platform/files/detail/lock_waits.h"
#include "platform/files/files.h"
#include "platform/pipes/named_pipe.h"
#include "platform/registry/registry.h"
#include "platform/rpc/rpc.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/sync/semaphore.h"
#include "platform/sync/wait.h"
#include "platform/system/file_mapping.h"

extern char** environ;

namespace {

constexpr std::int64_t hang_bound_ns = 60'000'000'000;
constexpr std::uint32_t names_by_default = 4;  // few, so that the calls meet each other's objects
constexpr std::uint32_t names_most = 5000;
constexpr int nice_most = 19;
constexpr std::size_t mapping_bytes = 16 * 1024;
constexpr LONG semaphore_count = 2;
constexpr int pending_most = 64;  // views not ready yet a thread keeps before it only looks again

std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The longest wait for the layer's locks the calling thread noted since the last clear.
constexpr bool lock_waits_noted = true;
void clear_lock_wait() { (void)kvn::platform::detail::take_longest_lock_wait(); }
std::uint64_t lock_wait_ns() {
  return static_cast<std::uint64_t>(kvn::platform::detail::take_longest_lock_wait().count());
}

// ---- what is counted ------------------------------------------------------------

enum call_kind : int {
  k_create_event,
  k_open_event,
  k_create_mutex,
  k_open_mutex,
  k_create_semaphore,
  k_open_semaphore,
  k_create_mapping,
  k_open_mapping,
  k_map_view,
  k_unmap_view,
  k_create_pipe,
  k_open_pipe_client,
  k_wait,
  k_release_mutex,
  k_release_semaphore,
  k_close,
  k_use_endpoint,
  k_rpc_call,
  k_reg_create_key,
  k_reg_open_key,
  k_reg_set_value,
  k_reg_query_value,
  k_reg_enum_value,
  k_reg_delete_value,
  k_reg_close_key,
  call_kinds
};
const char* const call_names[call_kinds] = {
    "CreateEventW",     "OpenEventW",      "CreateMutexW",         "OpenMutexW",          "CreateSemaphoreW",
    "OpenSemaphoreW",   "CreateFileMappingW", "OpenFileMappingW",  "MapViewOfFile",       "UnmapViewOfFile",
    "CreateNamedPipeW", "CreateFileW (pipe)", "WaitForSingleObject", "ReleaseMutex",       "ReleaseSemaphore",
    "CloseHandle",      "RpcServerUseProtseqEpW", "RPC call", "RegCreateKeyExW",   "RegOpenKeyExW",
    "RegSetValueExW",   "RegQueryValueExW", "RegEnumValueW",      "RegDeleteValueW",     "RegCloseKey"};

enum check_kind : int {
  c_event_not_set,
  c_two_mutex_owners,
  c_mutex_abandoned,
  c_too_many_semaphore_holders,
  c_new_mapping_not_zero,
  c_mapping_zeroed,
  c_mapping_wrong_data,
  c_name_not_freed,
  c_pipe_name_not_freed,
  c_two_rpc_servers,
  c_duplicate_after_end,
  c_endpoint_not_served,
  c_registry_value_lost,
  c_hang,
  check_kinds
};
const char* const check_names[check_kinds] = {
    "an event found not set",
    "a mutex owned by two threads",
    "a mutex found abandoned",
    "a semaphore held by more than 2",
    "a new mapping not zero",
    "an open mapping never written (zeros)",
    "an open mapping with another's data",
    "a name still there after its last close",
    "a pipe name not free after its last close",
    "two RPC servers at one endpoint",
    "1740 after the endpoint's server ended",
    "an endpoint taken but not served",
    "a registry value read back otherwise",
    "a process that did not end in time"};

// A table of codes keeps the first codes_kept - 1 codes met; the last row gathers the
// others, under other_codes.
constexpr int codes_kept = 8;
constexpr std::uint32_t other_codes = 0xFFFFFFFF;
struct code_count {
  std::uint32_t code;
  std::uint32_t unused;
  std::uint64_t count;
};
struct code_worst {
  std::uint32_t code;
  std::uint32_t used;
  std::uint64_t worst_ns;
};
struct call_stats {
  std::uint64_t calls;
  std::uint64_t total_ns;
  std::uint64_t worst_ns;
  std::uint32_t worst_code;  // the worst call's code (0: it succeeded with no other word)
  std::uint32_t unused;
  std::uint64_t longest_wait_ns;  // for the layer's locks, inside one call
  code_worst worst_by_code[codes_kept];
  code_count failed[codes_kept];  // answers no promise allows, by code
  code_count answered[codes_kept];  // answers a promise allows (183, 2, 1740 while served...)
};

void note_worst(code_worst* table, std::uint32_t code, std::uint64_t took) {
  int row = codes_kept - 1;
  for (int i = 0; i < codes_kept - 1; ++i) {
    if (!table[i].used || table[i].code == code) {
      row = i;
      break;
    }
  }
  table[row].code = row == codes_kept - 1 ? other_codes : code;
  table[row].used = 1;
  table[row].worst_ns = std::max(table[row].worst_ns, took);
}

// Counts one call of `took` nanoseconds, `waited` of them for the layer's locks, whose
// answer was `code` (0: it succeeded).
void count_call(call_stats& s, std::uint64_t took, std::uint32_t code, std::uint64_t waited) {
  ++s.calls;
  s.total_ns += took;
  if (took > s.worst_ns) {
    s.worst_ns = took;
    s.worst_code = code;
  }
  s.longest_wait_ns = std::max(s.longest_wait_ns, waited);
  note_worst(s.worst_by_code, code, took);
}
struct thread_stats {
  call_stats calls[call_kinds];
  std::uint64_t checks[check_kinds];
  std::uint64_t turns;  // turns this thread has ended (all of them, once its loop is over)
  std::int32_t nice;    // the thread's own (each has one), read as its loop starts
  std::uint32_t started;
};

void count_code(code_count* table, DWORD code, std::uint64_t n = 1) {
  for (int i = 0; i < codes_kept - 1; ++i) {
    if (table[i].count == 0 || table[i].code == code) {
      table[i].code = code;
      table[i].count += n;
      return;
    }
  }
  table[codes_kept - 1].code = other_codes;
  table[codes_kept - 1].count += n;
}

// ---- the run's shared file --------------------------------------------------------
//
// A host file of the machine folder, mapped by the driver and every worker: the run's
// parameters, its barriers (futex words), the owners' words the mutexes and semaphores
// are checked with, and a slot of counts for each thread.

enum barrier_kind : int { b_ready, b_stopped, b_closed, b_pipes_crossed, b_checked, barriers };

struct run_header {
  std::uint32_t processes;
  std::uint32_t threads;
  std::uint32_t families;  // bit per family
  std::uint32_t names;     // a family's names
  std::int32_t nice;       // what every other worker process (the odd ones) adds to its nice
  std::uint32_t go;        // futex word: 1 once every thread is ready and the clock runs
  std::int64_t start_ns;
  std::int64_t deadline_ns;
  std::uint32_t barrier[barriers];
  std::uint32_t mutex_owner[names_most];
  std::uint32_t semaphore_holders[names_most];
  // The index, plus one, of the last RPC server the driver told to end (before it closes
  // the server's standard input) and of the last it reaped.
  std::uint32_t rpc_ending;
  std::uint32_t rpc_ended;
};

enum family : int { f_event, f_mutex, f_semaphore, f_mapping, f_pipe, f_registry, f_rpc, family_count };
const char* const family_names[family_count] = {"event", "mutex", "semaphore", "mapping", "pipe", "registry", "rpc"};

std::size_t shared_size(std::uint32_t slots) {
  return sizeof(run_header) + static_cast<std::size_t>(slots) * sizeof(thread_stats);
}

struct shared_run {
  run_header* header = nullptr;
  thread_stats* slots = nullptr;
  std::size_t size = 0;

  bool map(const std::string& path, std::uint32_t slot_count, bool make) {
    const int fd = ::open(path.c_str(), make ? O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC : O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size = shared_size(slot_count);
    if (make && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      ::close(fd);
      return false;
    }
    void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (at == MAP_FAILED) return false;
    header = static_cast<run_header*>(at);
    slots = reinterpret_cast<thread_stats*>(static_cast<char*>(at) + sizeof(run_header));
    return true;
  }
};

std::atomic_ref<std::uint32_t> word(std::uint32_t& w) { return std::atomic_ref<std::uint32_t>(w); }

void futex_wake_all(std::uint32_t* w) { ::syscall(SYS_futex, w, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0); }

// Waits until *w differs from `seen` or `until_ns` passes (a shared, not private, futex).
void futex_wait(std::uint32_t* w, std::uint32_t seen, std::int64_t until_ns) {
  const std::int64_t left = until_ns - now_ns();
  if (left <= 0) return;
  const std::int64_t slice = std::min<std::int64_t>(left, 100'000'000);
  timespec t{static_cast<time_t>(slice / 1'000'000'000), static_cast<long>(slice % 1'000'000'000)};
  ::syscall(SYS_futex, w, FUTEX_WAIT, seen, &t, nullptr, 0);
}

// Every thread of every worker arrives; true once all have, false when `until_ns` passed.
bool arrive_and_wait(std::uint32_t* w, std::uint32_t total, std::int64_t until_ns) {
  if (word(*w).fetch_add(1) + 1 == total) futex_wake_all(w);
  for (;;) {
    const std::uint32_t seen = word(*w).load();
    if (seen >= total) return true;
    if (now_ns() >= until_ns) return false;
    futex_wait(w, seen, until_ns);
  }
}

// ---- a worker thread ----------------------------------------------------------------

using kvn::bench::generator;

std::uint32_t pattern_word(std::uint64_t stamp, std::size_t i) {
  std::uint64_t x = stamp ^ (0x9e3779b97f4a7c15ull * (i + 1));
  x ^= x >> 31;
  x *= 0xbf58476d1ce4e5b9ull;
  return static_cast<std::uint32_t>(x ^ (x >> 29));
}

// The mapping's layout: word 0 the ready word, words 2 and 3 the stamp, the rest its pattern.
struct mapping_view {
  std::uint32_t* words;
  static constexpr std::size_t count = mapping_bytes / 4;
  std::atomic_ref<std::uint32_t> ready() const { return std::atomic_ref<std::uint32_t>(words[0]); }
  std::uint64_t stamp() const { return words[2] | (static_cast<std::uint64_t>(words[3]) << 32); }
  bool whole() const {
    const std::uint64_t s = stamp();
    if (s == 0) return false;
    for (std::size_t i = 4; i < count; ++i)
      if (words[i] != pattern_word(s, i)) return false;
    return true;
  }
  bool zero() const {
    for (std::size_t i = 0; i < count; ++i)
      if (words[i] != 0) return false;
    return true;
  }
  void publish(std::uint64_t s) {
    words[2] = static_cast<std::uint32_t>(s);
    words[3] = static_cast<std::uint32_t>(s >> 32);
    for (std::size_t i = 4; i < count; ++i) words[i] = pattern_word(s, i);
    ready().store(1, std::memory_order_release);
  }
};

class worker_thread {
 public:
  worker_thread(shared_run& run, std::uint32_t process, std::uint32_t thread)
      : run_(run),
        stats_(run.slots[process * run.header->threads + thread]),
        process_(process),
        thread_(thread),
        random_{0x5eed0000ull + (static_cast<std::uint64_t>(::getpid()) << 20) + thread * 7919ull + 1} {
    for (int f = 0; f < family_count; ++f)
      if (f != f_rpc && (run.header->families >> f & 1)) families_.push_back(f);
  }

  void run() {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0) stats_.nice = nice;
    stats_.started = 1;
    const std::uint32_t total = run_.header->processes * run_.header->threads;
    const std::int64_t give_up = now_ns() + hang_bound_ns;
    if (!arrive_and_wait(&run_.header->barrier[b_ready], total, give_up)) return hang("the start");
    while (word(run_.header->go).load() == 0) {
      if (now_ns() >= give_up) return hang("the start");
      futex_wait(&run_.header->go, 0, give_up);
    }
    const std::int64_t deadline = run_.header->deadline_ns;
    const std::int64_t end_bound = deadline + hang_bound_ns;
    while (now_ns() < deadline) {
      look_at_pending(false);
      if (pending_.size() >= pending_most) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      else one_turn();
      std::atomic_ref<std::uint64_t>(stats_.turns).fetch_add(1);
    }
    std::atomic_ref<std::uint64_t>(stats_.turns).store(UINT64_MAX);
    // Every maker has published what it made once every thread has ended its loop.
    if (!arrive_and_wait(&run_.header->barrier[b_stopped], total, end_bound)) return hang("the loop's end");
    look_at_pending(true);
    if (!arrive_and_wait(&run_.header->barrier[b_closed], total, end_bound)) return hang("the last closes");
    if (process_ == 0 && thread_ == 0) check_names_free();
    if (thread_ == 0 && has(f_pipe)) cross_pipe_names();
    if (!arrive_and_wait(&run_.header->barrier[b_pipes_crossed], total, end_bound)) return hang("the pipe check");
    if (thread_ == 0 && has(f_pipe)) pipe_name_without_instances();
    if (!arrive_and_wait(&run_.header->barrier[b_checked], total, end_bound)) return hang("the checks");
  }

 private:
  struct pending_view {
    HANDLE mapping;
    mapping_view view;
    std::wstring name;
    std::vector<std::uint64_t> turns;  // every thread's ended turns when it was opened
  };

  std::vector<std::uint64_t> turns_now() const {
    const std::uint32_t total = run_.header->processes * run_.header->threads;
    std::vector<std::uint64_t> turns(total);
    for (std::uint32_t t = 0; t < total; ++t) turns[t] = std::atomic_ref<std::uint64_t>(run_.slots[t].turns).load();
    return turns;
  }

  // Whether every thread has ended a turn since `then`: the object was there at `then`,
  // so its maker had begun its turn by then and has published what it made since.
  bool every_thread_moved_on(const std::vector<std::uint64_t>& then) const {
    for (std::size_t t = 0; t < then.size(); ++t)
      if (t != process_ * run_.header->threads + thread_ &&
          std::atomic_ref<std::uint64_t>(run_.slots[t].turns).load() <= then[t])
        return false;
    return true;
  }

  bool has(int f) const { return run_.header->families >> f & 1; }

  void hang(const char* where) {
    ++stats_.checks[c_hang];
    std::fprintf(stderr, "named_families_bench: process %u thread %u: the others did not reach %s in time\n",
                 process_, thread_, where);
  }

  void fail(check_kind what, const std::wstring& name) {
    if (++stats_.checks[what] <= 3) {
      std::fprintf(stderr, "named_families_bench: process %u thread %u: %s (%ls)\n", process_, thread_,
                   check_names[what], name.c_str());
    }
  }

  // Times `call`, counts its answer: `allowed(code)` for an answer a promise allows.
  template <typename Call, typename Allowed>
  auto timed(call_kind kind, Call call, Allowed allowed) {
    SetLastError(0);
    clear_lock_wait();
    const std::int64_t start = now_ns();
    auto result = call();
    const DWORD code = GetLastError();
    last_code_ = code;
    const auto took = static_cast<std::uint64_t>(now_ns() - start);
    const std::uint64_t waited = lock_wait_ns();
    call_stats& s = stats_.calls[kind];
    const bool succeeded = result_succeeded(result);
    count_call(s, took, answer_code(result, code), waited);
    if (!succeeded || (code != 0 && kind != k_wait)) {
      if (allowed(succeeded, code)) {
        if (code != 0) count_code(s.answered, code);
      } else {
        count_code(s.failed, code);
        if (++failures_told_ <= 3) {
          std::fprintf(stderr, "named_families_bench: process %u thread %u: %s answered %s with %lu\n", process_,
                       thread_, call_names[kind], succeeded ? "success" : "failure", static_cast<unsigned long>(code));
        }
      }
    }
    return result;
  }
  static bool result_succeeded(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static bool result_succeeded(BOOL b) { return b != FALSE; }
  static bool result_succeeded(LPVOID p) { return p != nullptr; }
  static bool result_succeeded(DWORD) { return true; }  // a wait's answer is judged by its caller
  // The code a call answered, for its worst call: the last error (183 for a create that
  // opened, 0 for one that made), a wait's WAIT_TIMEOUT (258) or its error.
  template <typename Result>
  static std::uint32_t answer_code(Result, DWORD code) {
    return code;
  }
  static std::uint32_t answer_code(DWORD waited, DWORD code) {
    return waited == WAIT_FAILED ? code : waited == WAIT_TIMEOUT ? WAIT_TIMEOUT : 0;
  }

  static bool create_answer(bool succeeded, DWORD code) { return succeeded && (code == 0 || code == ERROR_ALREADY_EXISTS); }
  static bool open_answer(bool succeeded, DWORD code) { return succeeded || code == ERROR_FILE_NOT_FOUND; }
  static bool success_only(bool succeeded, DWORD) { return succeeded; }

  std::wstring name_of(int f, std::uint32_t i) const {
    return L"kvn_stress_" + std::wstring(family_names[f], family_names[f] + std::strlen(family_names[f])) + L"_" +
           std::to_wstring(i);
  }
  std::wstring pipe_name(std::uint32_t process) const { return L"\\\\.\\pipe\\kvn_stress_" + std::to_wstring(process); }

  void close(HANDLE h) { timed(k_close, [&] { return CloseHandle(h); }, success_only); }

  void one_turn() {
    const int f = families_[random_.below(static_cast<std::uint32_t>(families_.size()))];
    const std::uint32_t i = random_.below(run_.header->names);
    const bool create = random_.below(2) == 0;
    const std::wstring name = name_of(f, i);
    switch (f) {
      case f_event: return event_turn(name, create);
      case f_mutex: return mutex_turn(name, i, create);
      case f_semaphore: return semaphore_turn(name, i, create);
      case f_mapping: return mapping_turn(name, create);
      case f_pipe: return pipe_turn();
      case f_registry: return registry_turn(i, create);
      default: return;
    }
  }

  void event_turn(const std::wstring& name, bool create) {
    const HANDLE h = create ? timed(k_create_event, [&] { return CreateEventW(nullptr, TRUE, TRUE, name.c_str()); },
                                    create_answer)
                            : timed(k_open_event, [&] { return OpenEventW(EVENT_ALL_ACCESS, FALSE, name.c_str()); },
                                    open_answer);
    if (h == nullptr) return;
    const DWORD waited = timed(k_wait, [&] { return WaitForSingleObject(h, 0); }, success_only);
    if (waited != WAIT_OBJECT_0) fail(c_event_not_set, name);
    close(h);
  }

  void mutex_turn(const std::wstring& name, std::uint32_t i, bool create) {
    const HANDLE h = create ? timed(k_create_mutex, [&] { return CreateMutexW(nullptr, FALSE, name.c_str()); },
                                    create_answer)
                            : timed(k_open_mutex, [&] { return OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name.c_str()); },
                                    open_answer);
    if (h == nullptr) return;
    const DWORD waited = timed(k_wait, [&] { return WaitForSingleObject(h, 1); }, success_only);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
      if (waited == WAIT_ABANDONED) fail(c_mutex_abandoned, name);
      const std::uint32_t me = (process_ << 16 | thread_) + 1;
      auto owner = word(run_.header->mutex_owner[i]);
      if (owner.exchange(me) != 0) fail(c_two_mutex_owners, name);
      std::this_thread::yield();
      if (owner.exchange(0) != me) fail(c_two_mutex_owners, name);
      timed(k_release_mutex, [&] { return ReleaseMutex(h); }, success_only);
    } else if (waited != WAIT_TIMEOUT) {
      count_code(stats_.calls[k_wait].failed, GetLastError());
    }
    close(h);
  }

  void semaphore_turn(const std::wstring& name, std::uint32_t i, bool create) {
    const HANDLE h =
        create ? timed(k_create_semaphore,
                       [&] { return CreateSemaphoreW(nullptr, semaphore_count, semaphore_count, name.c_str()); },
                       create_answer)
               : timed(k_open_semaphore, [&] { return OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str()); },
                       open_answer);
    if (h == nullptr) return;
    const DWORD waited = timed(k_wait, [&] { return WaitForSingleObject(h, 1); }, success_only);
    if (waited == WAIT_OBJECT_0) {
      auto holders = word(run_.header->semaphore_holders[i]);
      if (holders.fetch_add(1) + 1 > static_cast<std::uint32_t>(semaphore_count))
        fail(c_too_many_semaphore_holders, name);
      std::this_thread::yield();
      holders.fetch_sub(1);
      LONG previous = 0;
      timed(k_release_semaphore, [&] { return ReleaseSemaphore(h, 1, &previous); }, success_only);
    } else if (waited != WAIT_TIMEOUT) {
      count_code(stats_.calls[k_wait].failed, GetLastError());
    }
    close(h);
  }

  void mapping_turn(const std::wstring& name, bool create) {
    const HANDLE h =
        create ? timed(k_create_mapping,
                       [&] {
                         return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                   static_cast<DWORD>(mapping_bytes), name.c_str());
                       },
                       create_answer)
               : timed(k_open_mapping, [&] { return OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()); },
                       open_answer);
    if (h == nullptr) return;
    const bool made = create && last_code_ == 0;
    void* at = timed(k_map_view, [&] { return MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, mapping_bytes); },
                     success_only);
    if (at == nullptr) return close(h);
    mapping_view view{static_cast<std::uint32_t*>(at)};
    if (made) {
      // A new section is zero-filled and nobody else writes it: this thread made it.
      if (!view.zero()) fail(c_new_mapping_not_zero, name);
      view.publish(random_.next() | 1);
    } else if (view.ready().load(std::memory_order_acquire) == 0) {
      pending_.push_back({h, view, name, turns_now()});
      return;
    } else if (!view.whole()) {
      fail(c_mapping_wrong_data, name);
    }
    timed(k_unmap_view, [&] { return UnmapViewOfFile(at); }, success_only);
    close(h);
  }

  // Views opened before their maker published: judged once published, or once every
  // thread has ended a turn since (`last`: at the end, when every maker has published).
  void look_at_pending(bool last) {
    for (std::size_t i = 0; i < pending_.size();) {
      auto& p = pending_[i];
      const bool ready = p.view.ready().load(std::memory_order_acquire) != 0;
      if (!ready && !last && !every_thread_moved_on(p.turns)) {
        ++i;
        continue;
      }
      if (!p.view.ready().load(std::memory_order_acquire)) fail(c_mapping_zeroed, p.name);
      else if (!p.view.whole()) fail(c_mapping_wrong_data, p.name);
      timed(k_unmap_view, [&] { return UnmapViewOfFile(p.view.words); }, success_only);
      close(p.mapping);
      pending_[i] = std::move(pending_.back());
      pending_.pop_back();
    }
  }

  void pipe_turn() {
    const std::wstring name = pipe_name(process_);
    const HANDLE h = timed(k_create_pipe,
                           [&] {
                             return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                                     PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
                           },
                           success_only);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) close(h);
  }

  // Times a registry call, counts its answer (the code it returns): `allowed` codes other
  // than 0 are answers a promise allows (2 for a key not made yet, 259 at an
  // enumeration's end); any other code, 1460 (a wait past its limit) included, fails.
  template <typename Call>
  LONG reg_timed(call_kind kind, Call call, std::initializer_list<LONG> allowed = {}) {
    clear_lock_wait();
    const std::int64_t start = now_ns();
    const LONG code = call();
    const auto took = static_cast<std::uint64_t>(now_ns() - start);
    call_stats& s = stats_.calls[kind];
    count_call(s, took, static_cast<std::uint32_t>(code), lock_wait_ns());
    if (code == ERROR_SUCCESS) return code;
    if (std::find(allowed.begin(), allowed.end(), code) != allowed.end()) {
      count_code(s.answered, static_cast<DWORD>(code));
    } else {
      count_code(s.failed, static_cast<DWORD>(code));
      if (++failures_told_ <= 3)
        std::fprintf(stderr, "named_families_bench: process %u thread %u: %s answered %ld\n", process_, thread_,
                     call_names[kind], static_cast<long>(code));
    }
    return code;
  }

  // A key shared by every process (HKCU\Software\kvn_stress\registry_<i>), made or
  // opened; a value of this thread's own set, read back, the key's values enumerated
  // (a few), the value deleted.
  void registry_turn(std::uint32_t i, bool create) {
    const std::wstring key = L"Software\\kvn_stress\\registry_" + std::to_wstring(i);
    HKEY h = nullptr;
    const LONG got =
        create ? reg_timed(k_reg_create_key,
                           [&] {
                             return RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                                    nullptr, &h, nullptr);
                           })
               : reg_timed(k_reg_open_key, [&] { return RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_ALL_ACCESS, &h); },
                           {ERROR_FILE_NOT_FOUND});
    if (got != ERROR_SUCCESS) return;
    const std::wstring value = L"p" + std::to_wstring(process_) + L"t" + std::to_wstring(thread_);
    const DWORD stamp = static_cast<DWORD>(random_.next());
    const LONG set = reg_timed(k_reg_set_value, [&] {
      return RegSetValueExW(h, value.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&stamp), sizeof stamp);
    });
    if (set == ERROR_SUCCESS) {
      DWORD type = 0;
      DWORD read = 0;
      DWORD size = sizeof read;
      const LONG queried = reg_timed(k_reg_query_value, [&] {
        return RegQueryValueExW(h, value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&read), &size);
      });
      // Only this thread writes its value: it reads back what it wrote.
      if (queried == ERROR_SUCCESS && (type != REG_DWORD || size != sizeof read || read != stamp))
        fail(c_registry_value_lost, key + L"\\" + value);
    }
    for (DWORD index = 0; index < 4; ++index) {
      wchar_t name[64];
      DWORD length = 64;
      if (reg_timed(k_reg_enum_value,
                    [&] { return RegEnumValueW(h, index, name, &length, nullptr, nullptr, nullptr, nullptr); },
                    {ERROR_NO_MORE_ITEMS}) != ERROR_SUCCESS)
        break;
    }
    if (set == ERROR_SUCCESS) reg_timed(k_reg_delete_value, [&] { return RegDeleteValueW(h, value.c_str()); });
    reg_timed(k_reg_close_key, [&] { return RegCloseKey(h); });
  }

  // Once every handle of every thread is closed: each name is free.
  void check_names_free() {
    for (int f = 0; f < family_count; ++f) {
      if (!has(f) || f == f_pipe || f == f_registry || f == f_rpc) continue;
      for (std::uint32_t i = 0; i < run_.header->names; ++i) {
        const std::wstring name = name_of(f, i);
        HANDLE h = nullptr;
        SetLastError(0);
        switch (f) {
          case f_event: h = OpenEventW(EVENT_ALL_ACCESS, FALSE, name.c_str()); break;
          case f_mutex: h = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name.c_str()); break;
          case f_semaphore: h = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, name.c_str()); break;
          case f_mapping: h = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()); break;
          default: break;
        }
        const DWORD code = GetLastError();
        if (h != nullptr || code != ERROR_FILE_NOT_FOUND) {
          fail(c_name_not_freed, name + L": " + std::to_wstring(h != nullptr ? 0 : code));
          if (h != nullptr) CloseHandle(h);
        }
      }
    }
  }

  // The next process's pipe name is free once its threads closed their instances.
  void cross_pipe_names() {
    const std::wstring name = pipe_name((process_ + 1) % run_.header->processes);
    SetLastError(0);
    const HANDLE h = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                      PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
      fail(c_pipe_name_not_freed, name + L": " + std::to_wstring(GetLastError()));
      return;
    }
    CloseHandle(h);
  }

  // A name whose instances are all closed has none for a client.
  void pipe_name_without_instances() {
    const std::wstring name = pipe_name(process_);
    const HANDLE h = timed(
        k_open_pipe_client,
        [&] {
          return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        },
        [](bool succeeded, DWORD code) { return !succeeded && code == ERROR_FILE_NOT_FOUND; });
    if (h != nullptr && h != INVALID_HANDLE_VALUE) {
      fail(c_pipe_name_not_freed, name);
      CloseHandle(h);
    }
  }

  shared_run& run_;
  thread_stats& stats_;
  std::uint32_t process_;
  std::uint32_t thread_;
  generator random_;
  std::vector<int> families_;
  std::vector<pending_view> pending_;
  DWORD last_code_ = 0;
  int failures_told_ = 0;
};

// A worker of the run at `path`; `raised`: it has raised its nice already.
int run_worker(const std::string& path, std::uint32_t process, std::uint32_t slot_count, bool raised) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  shared_run run;
  if (!run.map(path, slot_count, false)) {
    std::fprintf(stderr, "named_families_bench: worker %u cannot map %s\n", process, path.c_str());
    return 1;
  }
  // Raised as `nice -n` raises it (which any account may), then the program starts
  // again in this process: the layer reads a process's nice before main and starts each
  // thread, its own and std::thread's, at that one, so that the whole process runs at
  // the raised nice as a process started under `nice -n` would.
  if (process % 2 == 1 && run.header->nice != 0 && !raised) {
    errno = 0;
    if (::nice(run.header->nice) == -1 && errno != 0) {
      std::fprintf(stderr, "named_families_bench: worker %u cannot raise its nice by %d: %s\n", process,
                   run.header->nice, std::strerror(errno));
      return 1;
    }
    std::string at = path, index = std::to_string(process), slots = std::to_string(slot_count);
    char self[] = "/proc/self/exe";
    char raised_word[] = "--raised-worker";
    char* argv[] = {self, raised_word, at.data(), index.data(), slots.data(), nullptr};
    ::execve(self, argv, environ);
    std::fprintf(stderr, "named_families_bench: worker %u cannot start again: %s\n", process, std::strerror(errno));
    return 1;
  }
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < run.header->threads; ++t)
    threads.emplace_back([&run, process, t] { worker_thread(run, process, t).run(); });
  for (auto& t : threads) t.join();
  return 0;
}

// ---- RPC servers one after another ---------------------------------------------------

const wchar_t* const rpc_endpoint = L"[kvnStress]";

// One server of the chain: takes the endpoint (retrying while the one before, `before`,
// serves), answers a call of its own, says "serving" and serves until its standard
// input ends. Its counts go to its slot. The one before holds the endpoint from before
// this one starts until it ends, which it does only once the driver has told it to
// (rpc_ending), and has let it go once the driver reaped it (rpc_ended): a take that
// returned before it was told to end took a served endpoint, and a 1740 to a try begun
// after it was reaped names a server that is gone. (A process lets go of what it has
// just before it is seen to end, so its end as seen from outside tells nothing.)
int run_rpc_server(const std::string& path, std::uint32_t index, std::uint32_t slot_count, pid_t before) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  shared_run run;
  if (!run.map(path, slot_count, false)) return 1;
  thread_stats& stats = run.slots[index % slot_count];
  const std::int64_t give_up = now_ns() + hang_bound_ns;
  bool said_trying = false;
  auto say = [](const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
  };
  for (;;) {
    const bool served_before = index > 0 && word(run.header->rpc_ended).load() < index;
    clear_lock_wait();
    const std::int64_t start = now_ns();
    const RPC_STATUS status = kvn::bench::serve_echo(rpc_endpoint);
    const auto took = static_cast<std::uint64_t>(now_ns() - start);
    const bool served_after = index > 0 && word(run.header->rpc_ending).load() < index;
    call_stats& s = stats.calls[k_use_endpoint];
    count_call(s, took, static_cast<std::uint32_t>(status), lock_wait_ns());
    if (status == RPC_S_OK) {
      if (served_after) {
        ++stats.checks[c_two_rpc_servers];
        std::fprintf(stderr, "named_families_bench: RPC server %u took the endpoint while %d served\n", index,
                     static_cast<int>(before));
      }
      break;
    }
    if (status == RPC_S_DUPLICATE_ENDPOINT && served_before) {
      count_code(s.answered, static_cast<DWORD>(status));
    } else {
      count_code(s.failed, static_cast<DWORD>(status));
      if (status == RPC_S_DUPLICATE_ENDPOINT) {
        ++stats.checks[c_duplicate_after_end];
        std::fprintf(stderr, "named_families_bench: RPC server %u got 1740 after the one before ended\n", index);
      } else {
        std::fprintf(stderr, "named_families_bench: RPC server %u: RpcServerUseProtseqEpW answered %ld\n", index,
                     static_cast<long>(status));
      }
    }
    if (!said_trying) {
      say("trying");
      said_trying = true;
    }
    if (now_ns() >= give_up) {
      ++stats.checks[c_hang];
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!said_trying) say("trying");
  // It serves: a call to its own endpoint is answered.
  RPC_WSTR text = nullptr;
  RPC_BINDING_HANDLE binding = nullptr;
  RpcStringBindingComposeW(nullptr, const_cast<wchar_t*>(L"ncalrpc"), nullptr, const_cast<wchar_t*>(rpc_endpoint),
                           nullptr, &text);
  RpcBindingFromStringBindingW(text, &binding);
  RpcStringFreeW(&text);
  const std::int64_t start = now_ns();
  const bool served = binding != nullptr && kvn::bench::call_echo(binding, std::vector<std::uint8_t>(64, 0x5A));
  call_stats& c = stats.calls[k_rpc_call];
  count_call(c, static_cast<std::uint64_t>(now_ns() - start), served ? 0 : 1722, 0);
  if (!served) {
    ++stats.checks[c_endpoint_not_served];
    count_code(c.failed, 1722);
  }
  if (binding != nullptr) RpcBindingFree(&binding);
  say("serving");
  // Serves until the driver closes its standard input (at most the hang bound).
  pollfd in{0, POLLIN, 0};
  ::poll(&in, 1, static_cast<int>(hang_bound_ns / 1'000'000));
  std::_Exit(0);  // the endpoint goes with the process, as on Windows
}

// ---- the driver --------------------------------------------------------------------

struct options {
  std::uint32_t families = (1u << f_event) | (1u << f_mutex) | (1u << f_semaphore) | (1u << f_mapping) | (1u << f_pipe);
  std::uint32_t processes = 16;
  std::uint32_t threads = 8;
  std::uint32_t seconds = 30;
  std::optional<std::uint32_t> burners;
  std::optional<std::uint32_t> nice;
  std::optional<std::uint32_t> names;
  bool hold_places = false;
  bool check = false;
};

// One run's form: its processes and threads, burners, the nice of every other worker
// process, a family's names, and whether another process holds places in the gates'
// lines.
struct run_form {
  std::uint32_t processes;
  std::uint32_t threads;
  std::uint32_t burners;
  std::uint32_t nice;
  std::uint32_t names;
  bool hold_places;
};

// ---- places held in the gates' lines ---------------------------------------------------

// The lines of the machine's gate files: the file, the first byte of its places, the
// page of its words.
struct held_line {
  std::string path;
  off_t places_at;
  off_t line_at;
  int fd = -1;
  kvn::platform::detail::fair_line_words* words = nullptr;
  std::uint32_t free_place = 0;
  std::uint32_t on_free = 0;  // the ticket steered onto the free place
};

// Another process's doing, as any account that may write the gate files can: holds 255 of
// the 256 places of each gate's line (an open-file-description lock on each place's byte,
// its own thread id and a ticket just before the counter's in each place's word) and
// keeps steering each counter so that every newcomer lands on the one free place behind
// them, the first of them asking for the hand-over all along; the locks themselves stay
// free. Says "holding", and goes on until its standard input ends.
int run_place_holder() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  namespace detail = kvn::platform::detail;
  const std::string root = kvn::platform::machine::current().root();
  std::vector<held_line> lines = {
      {root + "/objects/.namespace.lock", detail::namespace_line_places, 0},
      {root + "/objects/names.gate", detail::names_gate_line_places, 0},
      {root + "/objects/share_modes.gate", detail::share_gate_line_places, 0},
      {root + "/registry/store.sync", 4096, 4096},
  };
  const auto tid = static_cast<std::uint32_t>(::gettid());
  for (held_line& line : lines) {
    line.fd = ::open(line.path.c_str(), O_RDWR | O_CLOEXEC);
    if (line.fd < 0) continue;
    struct stat st{};
    if (::fstat(line.fd, &st) != 0 || (st.st_size < line.line_at + 4096 && ::ftruncate(line.fd, line.line_at + 4096) != 0))
      continue;
    void* view = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, line.fd, line.line_at);
    if (view == MAP_FAILED) continue;
    line.words = static_cast<detail::fair_line_words*>(view);
    line.free_place = line.words->next.load() % detail::fair_line_places;
    line.on_free = line.words->next.load();
    for (std::uint32_t index = 0; index < detail::fair_line_places; ++index) {
      if (index == line.free_place) continue;
      struct flock lock{};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = line.places_at + static_cast<off_t>(index);
      lock.l_len = 1;
      ::fcntl(line.fd, F_OFD_SETLK, &lock);
    }
  }
  std::atomic<bool> stop{false};
  std::thread steer([&] {
    while (!stop.load()) {
      const auto now = static_cast<std::uint32_t>(now_ns() / 1'000'000);
      for (held_line& line : lines) {
        if (line.words == nullptr) continue;
        auto& words = *line.words;
        // The free place unused: the next newcomer is steered onto it, behind the 255
        // held ones, whose tickets stay just before its own while it waits.
        if (words.place[line.free_place].load() == 0) {
          std::uint32_t next = words.next.load();
          const std::uint32_t steered = next + ((line.free_place - next) % detail::fair_line_places);
          if (words.next.compare_exchange_strong(next, steered)) line.on_free = steered;
        }
        std::uint32_t oldest = 0;
        for (std::uint32_t back = 1; back < detail::fair_line_places; ++back) {
          const std::uint32_t ticket = line.on_free - back;
          const std::uint32_t index = ticket % detail::fair_line_places;
          if (index == line.free_place) continue;
          oldest = ticket;
          words.thread[index].store(tid);
          words.place[index].store(detail::fair_line_place_word(ticket, 0));
        }
        words.handover.store(oldest + 1);
        words.asked_at.store(now);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::printf("holding\n");
  std::fflush(stdout);
  char c = 0;
  while (::read(0, &c, 1) > 0) {
  }
  stop.store(true);
  steer.join();
  return 0;
}

pid_t spawn_self(const std::vector<std::string>& args, int* stdin_fd, int* stdout_fd) {
  std::vector<std::string> all = {"/proc/self/exe"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (stdin_fd != nullptr && ::pipe2(in, O_CLOEXEC) == 0) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (stdout_fd != nullptr && ::pipe2(out, O_CLOEXEC) == 0) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) self[n] = 0;
  const int rc = ::posix_spawn(&pid, n > 0 ? self : "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (in[0] >= 0) ::close(in[0]);
  if (out[1] >= 0) ::close(out[1]);
  if (stdin_fd != nullptr) *stdin_fd = in[1];
  if (stdout_fd != nullptr) *stdout_fd = out[0];
  return rc == 0 ? pid : -1;
}

// Reads one line from `fd` within `until_ns`; nullopt at its end or past the time.
std::optional<std::string> read_line(int fd, std::int64_t until_ns) {
  std::string line;
  for (;;) {
    const std::int64_t left = until_ns - now_ns();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left / 1'000'000) + 1) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

// Waits for `pids` until `until_ns`, then kills what is left; false when any was left.
bool reap_all(std::vector<pid_t>& pids, std::int64_t until_ns) {
  bool in_time = true;
  for (pid_t& pid : pids) {
    while (pid > 0) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || r < 0) {
        if (r == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
          std::fprintf(stderr, "named_families_bench: a worker ended with status %d\n", status);
          in_time = false;
        }
        pid = -1;
        break;
      }
      if (now_ns() >= until_ns) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        in_time = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return in_time;
}

std::vector<pid_t> start_burners(std::uint32_t count) {
  std::vector<pid_t> burners;
  for (std::uint32_t i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Spins, calling nothing, until it is killed (or its parent ends).
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) asm volatile("" ::: "memory");
    }
    if (pid > 0) burners.push_back(pid);
  }
  return burners;
}

void stop_burners(std::vector<pid_t>& burners) {
  for (pid_t pid : burners) ::kill(pid, SIGKILL);
  for (pid_t pid : burners) ::waitpid(pid, nullptr, 0);
  burners.clear();
}

std::string code_name(std::uint32_t code) { return code == other_codes ? "other" : std::to_string(code); }

// A duration in milliseconds, or "-" where the layer notes no waits.
std::string wait_ms(std::uint64_t ns) {
  if (!lock_waits_noted) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ns) / 1e6);
  return text;
}

// The threads of the run's slots by their nice, on one line.
void report_nice(const shared_run& run, std::uint32_t slot_count) {
  std::vector<std::pair<std::int32_t, std::uint32_t>> by_nice;
  for (std::uint32_t s = 0; s < slot_count; ++s) {
    const thread_stats& t = run.slots[s];
    if (!t.started) continue;
    auto at = std::find_if(by_nice.begin(), by_nice.end(), [&](const auto& n) { return n.first == t.nice; });
    if (at == by_nice.end()) by_nice.emplace_back(t.nice, 1);
    else ++at->second;
  }
  std::sort(by_nice.begin(), by_nice.end());
  std::string line;
  for (const auto& [nice, threads] : by_nice)
    line += (line.empty() ? "" : ", ") + std::to_string(threads) + " at nice " + std::to_string(nice);
  std::printf("worker threads: %s\n", line.empty() ? "none started" : line.c_str());
}

// The run's totals over every slot: true when every promise held.
bool report(const shared_run& run, std::uint32_t slot_count, double seconds, bool hung) {
  thread_stats total{};
  for (std::uint32_t s = 0; s < slot_count; ++s) {
    const thread_stats& t = run.slots[s];
    for (int k = 0; k < call_kinds; ++k) {
      call_stats& to = total.calls[k];
      const call_stats& from = t.calls[k];
      to.calls += from.calls;
      to.total_ns += from.total_ns;
      if (from.worst_ns > to.worst_ns) {
        to.worst_ns = from.worst_ns;
        to.worst_code = from.worst_code;
      }
      to.longest_wait_ns = std::max(to.longest_wait_ns, from.longest_wait_ns);
      for (int i = 0; i < codes_kept; ++i) {
        const code_worst& worst = from.worst_by_code[i];
        if (worst.used) note_worst(to.worst_by_code, worst.code, worst.worst_ns);
        if (from.failed[i].count) count_code(to.failed, from.failed[i].code, from.failed[i].count);
        if (from.answered[i].count) count_code(to.answered, from.answered[i].code, from.answered[i].count);
      }
    }
    for (int c = 0; c < check_kinds; ++c) total.checks[c] += t.checks[c];
  }
  std::uint64_t calls = 0;
  std::uint64_t failures = 0;
  int worst_kind = -1;
  int longest_wait_kind = -1;
  std::printf("%-22s %9s %9s %9s %9s %9s  %s\n", "call", "calls", "calls/s", "mean us", "worst ms", "wait ms",
              "failures by code");
  for (int k = 0; k < call_kinds; ++k) {
    const call_stats& s = total.calls[k];
    if (s.calls == 0) continue;
    calls += s.calls;
    if (worst_kind < 0 || s.worst_ns > total.calls[worst_kind].worst_ns) worst_kind = k;
    if (longest_wait_kind < 0 || s.longest_wait_ns > total.calls[longest_wait_kind].longest_wait_ns)
      longest_wait_kind = k;
    std::string failed;
    for (const auto& c : s.failed) {
      if (c.count == 0) continue;
      failures += c.count;
      failed += (failed.empty() ? "" : " ") + code_name(c.code) + ":" + std::to_string(c.count);
    }
    std::string answered;
    for (const auto& c : s.answered)
      if (c.count)
        answered += (answered.empty() ? " (allowed " : " ") + code_name(c.code) + ":" + std::to_string(c.count);
    if (!answered.empty()) answered += ")";
    std::printf("%-22s %9llu %9.0f %9.1f %9.1f %9s  %s%s\n", call_names[k], static_cast<unsigned long long>(s.calls),
                static_cast<double>(s.calls) / seconds,
                static_cast<double>(s.total_ns) / static_cast<double>(s.calls) / 1e3,
                static_cast<double>(s.worst_ns) / 1e6, wait_ms(s.longest_wait_ns).c_str(),
                failed.empty() ? "none" : failed.c_str(), answered.c_str());
    std::string worst;
    for (const auto& c : s.worst_by_code) {
      if (!c.used) continue;
      char ms[32];
      std::snprintf(ms, sizeof ms, "%.1f", static_cast<double>(c.worst_ns) / 1e6);
      worst += (worst.empty() ? "" : ", ") + code_name(c.code) + ": " + ms;
    }
    std::printf("  worst ms by code: %s\n", worst.c_str());
  }
  std::uint64_t broken = 0;
  for (int c = 0; c < check_kinds; ++c) {
    if (total.checks[c] == 0) continue;
    broken += total.checks[c];
    std::printf("check failed: %s: %llu\n", check_names[c], static_cast<unsigned long long>(total.checks[c]));
  }
  if (worst_kind >= 0) {
    const call_stats& w = total.calls[worst_kind];
    std::printf("all calls: %llu, %.0f a second; worst call: %s, %.1f ms, %s %u\n",
                static_cast<unsigned long long>(calls), static_cast<double>(calls) / seconds, call_names[worst_kind],
                static_cast<double>(w.worst_ns) / 1e6, w.worst_code == 0 ? "answering success" : "answering",
                w.worst_code);
    const std::uint64_t longest = total.calls[longest_wait_kind].longest_wait_ns;
    std::printf("longest wait for a lock: %s ms%s%s%s\n", wait_ms(longest).c_str(), longest > 0 ? " (" : "",
                longest > 0 ? call_names[longest_wait_kind] : "", longest > 0 ? ")" : "");
  }
  const bool held = failures == 0 && broken == 0 && !hung;
  std::printf("failed calls: %llu; failed checks: %llu%s; promises %s\n", static_cast<unsigned long long>(failures),
              static_cast<unsigned long long>(broken), hung ? "; a process did not end in time" : "",
              held ? "held" : "NOT held");
  std::fflush(stdout);
  return held;
}

std::string family_list(std::uint32_t families) {
  std::string list;
  for (int f = 0; f < family_count; ++f)
    if (families >> f & 1) list += (list.empty() ? "" : ",") + std::string(family_names[f]);
  return list;
}

// One run of the families (all but rpc) in the form `form`.
bool run_families(const std::string& folder, const options& o, const run_form& form, int number) {
  const std::uint32_t burners = form.burners;
  const std::uint32_t slot_count = form.processes * form.threads;
  const std::string path = folder + "/stress_run_" + std::to_string(number);
  shared_run run;
  if (!run.map(path, slot_count, true)) {
    std::fprintf(stderr, "named_families_bench: cannot make %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  run.header->processes = form.processes;
  run.header->threads = form.threads;
  run.header->families = o.families & ~(1u << f_rpc);
  run.header->names = form.names;
  run.header->nice = static_cast<std::int32_t>(form.nice);
  const std::string nice = form.nice != 0 && form.processes > 1
                               ? ", every other process at nice +" + std::to_string(form.nice)
                               : "";
  std::printf("\n%s: %u process%s x %u threads, %u s, %u burner%s, %u name%s a family%s%s\n",
              family_list(run.header->families).c_str(), form.processes, form.processes == 1 ? "" : "es",
              form.threads, o.seconds, burners, burners == 1 ? "" : "s", form.names, form.names == 1 ? "" : "s",
              nice.c_str(), form.hold_places ? ", places held by another process" : "");
  std::fflush(stdout);
  // The place holder: its places taken before the workers start (the gates and the store
  // made by a call of this process first).
  pid_t holder = -1;
  int holder_in = -1, holder_out = -1;
  if (form.hold_places) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\kvn_stress", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) == ERROR_SUCCESS)
      RegCloseKey(key);
    if (HANDLE h = CreateMutexW(nullptr, FALSE, L"kvn_stress_places"); h != nullptr) CloseHandle(h);
    holder = spawn_self({"--place-holder"}, &holder_in, &holder_out);
    if (holder < 0 || read_line(holder_out, now_ns() + hang_bound_ns) != "holding") {
      std::fprintf(stderr, "named_families_bench: the place holder did not start\n");
      return false;
    }
  }
  std::vector<pid_t> workers;
  for (std::uint32_t p = 0; p < form.processes; ++p) {
    const pid_t pid = spawn_self({"--worker", path, std::to_string(p), std::to_string(slot_count)}, nullptr, nullptr);
    if (pid < 0) {
      std::fprintf(stderr, "named_families_bench: cannot start a worker\n");
      return false;
    }
    workers.push_back(pid);
  }
  // Starts the clock once every thread is ready (or after the bound: the workers then
  // report the hang themselves).
  const std::int64_t ready_bound = now_ns() + hang_bound_ns;
  while (word(run.header->barrier[b_ready]).load() < slot_count && now_ns() < ready_bound)
    futex_wait(&run.header->barrier[b_ready], word(run.header->barrier[b_ready]).load(), ready_bound);
  run.header->start_ns = now_ns();
  run.header->deadline_ns = run.header->start_ns + static_cast<std::int64_t>(o.seconds) * 1'000'000'000;
  word(run.header->go).store(1);
  futex_wake_all(&run.header->go);
  const bool in_time = reap_all(workers, run.header->deadline_ns + hang_bound_ns + 5'000'000'000);
  if (holder > 0) {
    ::close(holder_in);
    std::vector<pid_t> one = {holder};
    reap_all(one, now_ns() + hang_bound_ns);
    ::close(holder_out);
  }
  report_nice(run, slot_count);
  return report(run, slot_count, o.seconds, !in_time);
}

// Servers of one endpoint, one after another, for the run's time.
bool run_rpc(const std::string& folder, const options& o, std::uint32_t burners, int number) {
  constexpr std::uint32_t slot_count = 64;
  const std::string path = folder + "/stress_rpc_" + std::to_string(number);
  shared_run run;
  if (!run.map(path, slot_count, true)) return false;
  std::printf("\nrpc: servers of one endpoint one after another, %u s, %u burner%s\n", o.seconds, burners,
              burners == 1 ? "" : "s");
  std::fflush(stdout);
  struct server {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
  };
  bool in_time = true;
  auto start = [&](std::uint32_t index, pid_t before) {
    server s;
    s.pid = spawn_self({"--rpc-server", path, std::to_string(index), std::to_string(slot_count), std::to_string(before)},
                       &s.in, &s.out);
    return s;
  };
  auto end = [&](server& s, std::uint32_t index) {
    word(run.header->rpc_ending).store(index + 1);
    ::close(s.in);
    std::vector<pid_t> one = {s.pid};
    in_time = reap_all(one, now_ns() + hang_bound_ns) && in_time;
    // Reaped: the endpoint is free from here on.
    word(run.header->rpc_ended).store(index + 1);
    ::close(s.out);
  };
  const std::int64_t deadline = now_ns() + static_cast<std::int64_t>(o.seconds) * 1'000'000'000;
  std::uint32_t index = 0;
  server current = start(index, 0);
  bool ok = current.pid > 0 && read_line(current.out, now_ns() + hang_bound_ns) == "trying" &&
            read_line(current.out, now_ns() + hang_bound_ns) == "serving";
  while (ok && now_ns() < deadline) {
    server next = start(index + 1, current.pid);
    // The next one tried once while this one serves; then this one ends.
    ok = next.pid > 0 && read_line(next.out, now_ns() + hang_bound_ns) == "trying";
    end(current, index);
    ++index;
    current = next;
    ok = ok && read_line(current.out, now_ns() + hang_bound_ns) == "serving";
  }
  if (!ok) in_time = false;
  end(current, index);
  return report(run, slot_count, o.seconds, !in_time);
}

std::optional<std::uint32_t> number(const char* text, std::uint32_t most) {
  std::uint32_t value = 0;
  const char* end = text + std::strlen(text);
  const auto [after, error] = std::from_chars(text, end, value);
  if (error != std::errc() || after != end || *text < '0' || *text > '9' || value > most) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> families_of(const std::string& list) {
  std::uint32_t families = 0;
  std::size_t at = 0;
  while (at <= list.size()) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    const std::string one = list.substr(at, comma - at);
    int f = 0;
    while (f < family_count && one != family_names[f]) ++f;
    if (f == family_count) return std::nullopt;
    families |= 1u << f;
    at = comma + 1;
  }
  return families;
}

void print_usage() {
  std::printf(
      "usage: named_families_bench [--family LIST] [--processes N] [--threads N]\n"
      "                            [--seconds N] [--burners N] [--nice N]\n"
      "                            [--names N] [--hold-places] [--check]\n"
      "                            [OPTION...]\n"
      "Named events, mutexes, semaphores, mappings and pipes made, opened, waited on\n"
      "and closed at once by several processes and threads, checked against what\n"
      "Windows promises; values of registry keys shared by all set, read back,\n"
      "enumerated and deleted; RPC servers of one endpoint one after another. Prints\n"
      "each call's rate, worst latency, worst latency by the code it answered,\n"
      "longest wait for the layer's locks and failures by code (1460, a wait past\n"
      "its limit, is a failure).\n"
      "It works in a machine folder of its own, made in the temporary folder (TMPDIR,\n"
      "else /tmp) and removed at its end, an interrupt included.\n"
      "Without --burners, --nice, --names, --hold-places or --check: six runs, of 16\n"
      "processes x 8 threads but the fourth: no burners; 2 burners; places held;\n"
      "1 process of 400 threads; then --nice 10 --burners 4, at 4 and at 5000 names.\n"
      "Any of them makes it one run of the form they give.\n"
      "  --family LIST       families, comma-separated, of event, mutex, semaphore,\n"
      "                      mapping, pipe, registry and rpc (all but registry and\n"
      "                      rpc, mixed in one run; registry mixes in when named)\n"
      "  --processes N       worker processes (16)\n"
      "  --threads N         threads of each (8; at most 1024)\n"
      "  --seconds N         each run's time (30)\n"
      "  --burners N         spinning processes beside the workers (0; at most 64)\n"
      "  --nice N            every other worker process (the second, the fourth...)\n"
      "                      raises its nice by N, as nice -n N would, and starts\n"
      "                      again at it, all its threads (0 to 19; 0: none does);\n"
      "                      this program and the burners keep theirs\n"
      "  --names N           names of each family the threads pick from (4; at most\n"
      "                      5000)\n"
      "  --hold-places       another process holds 255 of the 256 places of each\n"
      "                      gate's line and steers newcomers behind them, the locks\n"
      "                      free\n"
      "  --check             exit code 1 when a promise did not hold\n"
      "  --benchmark_filter=REGEX       runs only when REGEX holds \"named_families\"\n"
      "  --benchmark_list_tests[=true]  prints its one run's name, \"named_families\"\n"
      "  --help                         this text\n"
      "The benchmark library's other options are taken and change nothing here\n"
      "(scripts/bench passes them to every program).\n");
}

}  // namespace

int main(int argc, char** argv) {
  // The processes a run starts: this program again.
  if (argc == 5 && (std::string(argv[1]) == "--worker" || std::string(argv[1]) == "--raised-worker")) {
    const auto process = number(argv[3], 1u << 20);
    const auto slots = number(argv[4], 1u << 20);
    return process && slots ? run_worker(argv[2], *process, *slots, std::string(argv[1]) == "--raised-worker") : 1;
  }
  if (argc == 2 && std::string(argv[1]) == "--place-holder") return run_place_holder();
  if (argc == 6 && std::string(argv[1]) == "--rpc-server") {
    const auto index = number(argv[3], 1u << 30);
    const auto slots = number(argv[4], 1u << 20);
    const auto before = number(argv[5], 1u << 30);
    return index && slots && before ? run_rpc_server(argv[2], *index, *slots, static_cast<pid_t>(*before)) : 1;
  }
  options o;
  kvn::bench::own_run_arguments library_words(argv[0], "named_families");
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--family" || arg == "--processes" || arg == "--threads" || arg == "--seconds" || arg == "--burners" ||
        arg == "--nice" || arg == "--names") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "named_families_bench: %s needs a value\n", arg.c_str());
        return 1;
      }
      const char* value = argv[++i];
      if (arg == "--family") {
        const auto families = families_of(value);
        if (!families) {
          std::fprintf(stderr,
                       "named_families_bench: --family takes a list of event, mutex, semaphore,\n"
                       "  mapping, pipe, registry or rpc, comma-separated, not '%s'\n",
                       value);
          return 1;
        }
        o.families = *families;
        continue;
      }
      const std::uint32_t most = arg == "--seconds"   ? 3600
                                 : arg == "--burners" ? 64
                                 : arg == "--threads" ? 1024
                                 : arg == "--nice"    ? nice_most
                                 : arg == "--names"   ? names_most
                                                      : 256;
      const bool zero_taken = arg == "--burners" || arg == "--nice";
      const auto n = number(value, most);
      if (!n || (*n == 0 && !zero_taken)) {
        std::fprintf(stderr, "named_families_bench: %s takes a number from %d to %u, not '%s'\n", arg.c_str(),
                     zero_taken ? 0 : 1, most, value);
        return 1;
      }
      if (arg == "--processes") o.processes = *n;
      else if (arg == "--threads") o.threads = *n;
      else if (arg == "--seconds") o.seconds = *n;
      else if (arg == "--nice") o.nice = *n;
      else if (arg == "--names") o.names = *n;
      else o.burners = *n;
      continue;
    }
    if (arg == "--check") {
      o.check = true;
      continue;
    }
    if (arg == "--hold-places") {
      o.hold_places = true;
      continue;
    }
    library_words.pass_on(argv[i]);
  }
  if (const auto ended = library_words.read(print_usage)) return *ended;
  static const kvn::bench::own_machine machine;
  std::vector<run_form> forms;
  if (o.burners || o.nice || o.names || o.check || o.hold_places)
    forms = {{o.processes, o.threads, o.burners.value_or(0), o.nice.value_or(0), o.names.value_or(names_by_default),
              o.hold_places}};
  else
    forms = {{o.processes, o.threads, 0, 0, names_by_default, false},
             {o.processes, o.threads, 2, 0, names_by_default, false},
             {o.processes, o.threads, 0, 0, names_by_default, true},
             {1, 400, 0, 0, names_by_default, false},
             {o.processes, o.threads, 4, 10, names_by_default, false},
             {o.processes, o.threads, 4, 10, names_most, false}};
  bool held = true;
  int run_number = 0;
  for (const run_form& form : forms) {
    auto burning = start_burners(form.burners);
    if (o.families & ~(1u << f_rpc)) held = run_families(machine.folder(), o, form, run_number++) && held;
    // RPC servers pick no names: of two forms that differ only in names, the first runs them.
    if (o.families >> f_rpc & 1 && !form.hold_places && form.processes == o.processes &&
        form.names == o.names.value_or(names_by_default))
      held = run_rpc(machine.folder(), o, form.burners, run_number++) && held;
    stop_burners(burning);
  }
  return o.check && !held ? 1 : 0;
}
