// Waits on named events, mutexes and semaphores, whose state other processes change
// at the same time: every call reads and changes the state by atomic operations on its
// words, with no lock, so a signalled object never answers WAIT_TIMEOUT nor loses to a
// higher index however the scheduler treats the processes that change it, and a
// process that holds the record file's byte 1 and is stopped holds up no wait, no
// signal and no callback of the pool's wait thread. A sleeper killed asleep costs the
// signals after it at most one wake-up call, and a live sleeper, stopped or not, is
// woken by every signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/sync/detail/futex.h"
#include "platform/sync/detail/sync_state.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/sync/semaphore.h"
#include "platform/sync/wait.h"
#include "platform/tests/named_record_support.h"
#include "platform/threads/threadpool.h"
#include "testing/child_process.h"
#include "testing/proc_status.h"
#include "testing/stopped_holder.h"

namespace kvn::platform {
namespace {

using kvn::testing::child_process;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr auto kBound = std::chrono::seconds(60);
// Far below the 30 s a held lock once cost, far above a call on a busy machine.
constexpr auto kPrompt = milliseconds(1000);

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string line_of(child_process& child) { return child.read_line(kBound).value_or("<no answer>"); }

// The first processor this process may run on: the one every prober shares.
int first_allowed_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) return cpu;
  return 0;
}

bool run_on(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(0, sizeof one, &one) == 0;
}

// argv: role, A, B, threads, milliseconds, processor. Opens A and B, says "ready" and
// waits for a line; then every thread runs on that one processor until the time is
// up, by role:
// - "event": A is a manual-reset event created signalled and never reset; one thread in
//   four sets it again and again, the others wait on it with a time-out of 0;
// - "setter": each thread sets and resets the auto-reset event A;
// - "any 0", "any infinite": each thread waits on {B, A} (B a manual-reset event
//   created signalled and never reset) with that time-out;
// - "semaphore": each thread takes one of A's many tokens with a wait of 0 and gives
//   it back.
// Says "<bad> <waits> <failures>": bad is a wait that answered WAIT_TIMEOUT or an index
// above the lowest signalled one; failures, a call that failed.
KVN_TEST_CHILD(contention_prober) {
  if (argc < 7) return 1;
  const std::string role = argv[1];
  const int threads = std::stoi(argv[4]);
  const auto run_for = milliseconds(std::stoi(argv[5]));
  HANDLE a = role == "semaphore" ? CreateSemaphoreW(nullptr, 1000, 1'000'000, wide(argv[2]).c_str())
             : role == "event"   ? CreateEventW(nullptr, TRUE, TRUE, wide(argv[2]).c_str())
                                 : CreateEventW(nullptr, FALSE, FALSE, wide(argv[2]).c_str());
  HANDLE b = CreateEventW(nullptr, TRUE, TRUE, wide(argv[3]).c_str());
  if (a == nullptr || b == nullptr) return 3;
  if (!run_on(std::stoi(argv[6]))) return 2;
  // Every prober starts at once, when told.
  kvn::testing::child_say("ready");
  if (!kvn::testing::child_hear()) return 4;
  std::atomic<long> bad{0}, waits{0}, failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      const HANDLE both[] = {b, a};
      while (!stop.load(std::memory_order_relaxed)) {
        if (role == "setter" || (role == "event" && t % 4 == 3)) {
          if (!SetEvent(a) || (role == "setter" && !ResetEvent(a))) failures.fetch_add(1);
          continue;
        }
        DWORD waited;
        if (role == "any 0" || role == "any infinite")
          waited = WaitForMultipleObjects(2, both, FALSE, role == "any 0" ? 0 : INFINITE);
        else
          waited = WaitForSingleObject(a, 0);
        waits.fetch_add(1, std::memory_order_relaxed);
        if (waited == WAIT_TIMEOUT || waited == WAIT_OBJECT_0 + 1)
          bad.fetch_add(1);
        else if (waited != WAIT_OBJECT_0)
          failures.fetch_add(1);
        if (role == "semaphore" && waited == WAIT_OBJECT_0 && !ReleaseSemaphore(a, 1, nullptr)) failures.fetch_add(1);
      }
    });
  std::this_thread::sleep_for(run_for);
  stop = true;
  for (auto& thread : pool) thread.join();
  kvn::testing::child_say(std::to_string(bad.load()) + " " + std::to_string(waits.load()) + " " +
                          std::to_string(failures.load()));
  CloseHandle(a);
  CloseHandle(b);
  return 0;
}

TEST(NamedObjectWaits, ASignalledEventNeverTimesOutUnderContention) {
  // Every row at once, for 10 s, with busy loops beside them, all on one processor, so
  // that the scheduler keeps many callers off it in the middle of their calls: no wait
  // on a signalled object answers WAIT_TIMEOUT or a higher index. Counted, not timed.
  struct Case {
    const char* what;
    // The processes' roles and threads; the waiters are those that wait.
    struct group {
      const char* role;
      int processes, threads;
    };
    std::vector<group> groups;
  };
  const Case cases[] = {
      {"one process of 32 threads on a set event", {{"event", 1, 32}}},
      {"three processes of 16 threads on a set event", {{"event", 3, 16}}},
      {"wait-any {B set, A set by 6 processes x 4 threads}, time-out 0", {{"setter", 6, 4}, {"any 0", 3, 4}}},
      {"wait-any {B set, A set by 6 processes x 4 threads}, INFINITE", {{"setter", 6, 4}, {"any infinite", 3, 4}}},
      {"a semaphore with a count far below its maximum", {{"semaphore", 3, 4}}},
  };
  constexpr int kRunMs = 10'000;
  constexpr int kBusyLoops = 8;
  const int cpu = first_allowed_cpu();
  struct started {
    const Case* row;
    std::string role;
    child_process prober;
  };
  std::vector<started> probers;
  std::vector<HANDLE> kept;
  int serial = 0;
  for (const auto& c : cases) {
    const std::string a = "contended-a-" + std::to_string(serial), b = "contended-b-" + std::to_string(serial);
    ++serial;
    // Made here first, so that their kinds and states are the rows' whatever prober opens first.
    const std::string first_role = c.groups.back().role;
    kept.push_back(first_role == "semaphore" ? CreateSemaphoreW(nullptr, 1000, 1'000'000, wide(a).c_str())
                   : first_role == "event"   ? CreateEventW(nullptr, TRUE, TRUE, wide(a).c_str())
                                             : CreateEventW(nullptr, FALSE, FALSE, wide(a).c_str()));
    kept.push_back(CreateEventW(nullptr, TRUE, TRUE, wide(b).c_str()));
    ASSERT_NE(kept[kept.size() - 2], nullptr);
    ASSERT_NE(kept.back(), nullptr);
    for (const auto& g : c.groups)
      for (int p = 0; p < g.processes; ++p)
        probers.push_back({&c, g.role,
                           child_process::start("contention_prober", {g.role, a, b, std::to_string(g.threads),
                                                                      std::to_string(kRunMs), std::to_string(cpu)})});
  }
  for (auto& p : probers) ASSERT_EQ(line_of(p.prober), "ready");
  // The busy loops, on the probers' processor, from before they start until they end.
  std::atomic<bool> stop_busy{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < kBusyLoops; ++i)
    busy.emplace_back([&] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      while (!stop_busy.load(std::memory_order_relaxed)) {
      }
    });
  struct stop_on_exit {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~stop_on_exit() {
      stop = true;
      for (auto& thread : threads) thread.join();
    }
  } stop_busy_loops{stop_busy, busy};
  for (auto& p : probers) p.prober.write_line("go");
  for (auto& p : probers) {
    SCOPED_TRACE(std::string(p.row->what) + ": " + p.role);
    const std::string said = line_of(p.prober);
    long bad = -1, waits = 0, failures = -1;
    EXPECT_EQ(std::sscanf(said.c_str(), "%ld %ld %ld", &bad, &waits, &failures), 3) << said;
    EXPECT_EQ(bad, 0) << "of " << waits << " waits";
    EXPECT_EQ(failures, 0);
    if (p.role != "setter") {
      EXPECT_GT(waits, 0);
    }
    EXPECT_EQ(p.prober.wait_for(kBound), 0);
  }
  for (HANDLE h : kept) CloseHandle(h);
}

// ---- A stopped process holding the record file's byte 1 ------------------------------

// argv: kind, name. Opens the object (as the test then does) and holds its record
// file's byte 1 as the earlier layout's calls took the record's lock
// (testing/stopped_holder.h); says "holding" (the test stops it then), ends when told.
KVN_TEST_CHILD(record_byte_holder) {
  if (argc < 3) return 1;
  const std::string kind = argv[1];
  const std::wstring name = wide(argv[2]);
  HANDLE h = kind == "event"       ? CreateEventW(nullptr, TRUE, TRUE, name.c_str())
             : kind == "semaphore" ? CreateSemaphoreW(nullptr, 4, 8, name.c_str())
                                   : CreateMutexW(nullptr, FALSE, name.c_str());
  if (h == nullptr) return 2;
  const int held = kvn::testing::hold_byte_one_until_told(test_support::record_path(argv[2]));
  CloseHandle(h);
  return held;
}

struct fired_flag {
  std::binary_semaphore fired{0};
};
void note_fired(PVOID context, BOOLEAN) { static_cast<fired_flag*>(context)->fired.release(); }
// A callback on the pool's wait thread that signals the named event it is given.
void set_named(PVOID context, BOOLEAN) { SetEvent(static_cast<HANDLE>(context)); }

milliseconds since(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

TEST(NamedObjectWaits, AStoppedHolderOfTheRecordsByteHoldsUpNoCall) {
  // A manual-reset event created signalled, a semaphore with tokens, a free mutex; the
  // holder stopped throughout. Every call answers as with no holder, each promptly.
  for (const std::string kind : {"event", "semaphore", "mutex"}) {
    SCOPED_TRACE(kind);
    const std::string name = "byte-holder-" + kind;
    const kvn::testing::stopped_holder holder(child_process::start("record_byte_holder", {kind, name}));
    ASSERT_EQ(holder.said(), "holding");
    const std::wstring w = wide(name);
    HANDLE h = kind == "event"       ? CreateEventW(nullptr, TRUE, TRUE, w.c_str())
               : kind == "semaphore" ? CreateSemaphoreW(nullptr, 4, 8, w.c_str())
                                     : CreateMutexW(nullptr, FALSE, w.c_str());
    ASSERT_NE(h, nullptr);
    HANDLE other = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(other, nullptr);
    const HANDLE both[] = {h, other};

    auto start = steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_LT(since(start), kPrompt);
    start = steady_clock::now();
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_LT(since(start), kPrompt);
    start = steady_clock::now();
    if (kind == "event") {
      EXPECT_TRUE(ResetEvent(h));
      EXPECT_TRUE(SetEvent(h));
    } else if (kind == "semaphore") {
      EXPECT_TRUE(ReleaseSemaphore(h, 2, nullptr));
    } else {
      // Taken twice by the waits above.
      EXPECT_TRUE(ReleaseMutex(h));
      EXPECT_TRUE(ReleaseMutex(h));
    }
    EXPECT_LT(since(start), kPrompt);

    if (kind == "event") {
      // Two waits on the pool's wait thread: the first's callback sets the named event
      // there; the second's, registered after it, fires promptly behind it.
      HANDLE first = CreateEventW(nullptr, FALSE, FALSE, nullptr);
      HANDLE second = CreateEventW(nullptr, FALSE, FALSE, nullptr);
      ASSERT_NE(first, nullptr);
      ASSERT_NE(second, nullptr);
      HANDLE first_wait = nullptr, second_wait = nullptr;
      fired_flag flag;
      ASSERT_TRUE(RegisterWaitForSingleObject(&first_wait, first, &set_named, h, INFINITE,
                                              WT_EXECUTEINWAITTHREAD | WT_EXECUTEONLYONCE));
      ASSERT_TRUE(RegisterWaitForSingleObject(&second_wait, second, &note_fired, &flag, INFINITE,
                                              WT_EXECUTEINWAITTHREAD | WT_EXECUTEONLYONCE));
      ASSERT_TRUE(ResetEvent(h));
      start = steady_clock::now();
      ASSERT_TRUE(SetEvent(first));
      ASSERT_TRUE(SetEvent(second));
      EXPECT_TRUE(flag.fired.try_acquire_for(kBound));
      EXPECT_LT(since(start), kPrompt);
      EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
      EXPECT_TRUE(UnregisterWaitEx(first_wait, INVALID_HANDLE_VALUE));
      EXPECT_TRUE(UnregisterWaitEx(second_wait, INVALID_HANDLE_VALUE));
      CloseHandle(first);
      CloseHandle(second);
    }
    CloseHandle(other);
    CloseHandle(h);
  }
}

TEST(NamedObjectWaits, TheLowestSignalledIndexAnswersAndOnlyItIsTaken) {
  // Two signalled named auto-reset objects: index 0 answers and only it is taken.
  HANDLE first = CreateEventW(nullptr, FALSE, TRUE, L"lowest-first");
  HANDLE second = CreateSemaphoreW(nullptr, 1, 1, L"lowest-second");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const HANDLE both[] = {first, second};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
  CloseHandle(first);
  CloseHandle(second);
}

// ---- Sleepers killed asleep, and live ones ---------------------------------------------

// The row's object: a manual-reset event, a semaphore of count 0, a mutex (the test's
// process creates it owned).
HANDLE open_row_object(const std::string& kind, const std::string& name, bool owned) {
  const std::wstring w = wide(name);
  if (kind == "event") return CreateEventW(nullptr, TRUE, FALSE, w.c_str());
  if (kind == "semaphore") return CreateSemaphoreW(nullptr, 0, 16, w.c_str());
  return CreateMutexW(nullptr, owned ? TRUE : FALSE, w.c_str());
}

// The change that lets one wait through: SetEvent, ReleaseSemaphore, ReleaseMutex.
bool signal_row_object(const std::string& kind, HANDLE h) {
  if (kind == "event") return SetEvent(h) != FALSE;
  if (kind == "semaphore") return ReleaseSemaphore(h, 1, nullptr) != FALSE;
  return ReleaseMutex(h) != FALSE;
}

// The thread ids of the threads the record's marks name (the low half of each marked
// entry of its sleeper table), read from the record file.
std::vector<std::uint32_t> marked_threads(const std::string& name) {
  std::vector<std::uint32_t> threads;
  const int fd = ::open(test_support::record_path(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return threads;
  std::uint64_t marks[detail::sleeper_mark_words] = {};
  detail::sleeper_table table{};
  const bool read =
      ::pread(fd, marks, sizeof marks, test_support::kPayload + offsetof(detail::sync_state, asleep)) ==
          static_cast<ssize_t>(sizeof marks) &&
      ::pread(fd, &table, sizeof table, test_support::kPayload + sizeof(detail::sync_state)) ==
          static_cast<ssize_t>(sizeof table);
  ::close(fd);
  if (!read) return threads;
  for (std::size_t i = 0; i < detail::sleeper_entries; ++i)
    if ((marks[i / 64] >> (i % 64) & 1) != 0) threads.push_back(static_cast<std::uint32_t>(table.entry[i]));
  return threads;
}

bool marks_thread(const std::string& name, pid_t tid) {
  const auto marked = marked_threads(name);
  return std::find(marked.begin(), marked.end(), static_cast<std::uint32_t>(tid)) != marked.end();
}

// Whether thread `tid` of the child `pid` is in a futex call (the first field of
// /proc/<pid>/task/<tid>/syscall) and the record of `name` marks it as a sleeper.
bool asleep_on(const std::string& name, pid_t pid, pid_t tid) {
  return kvn::testing::in_futex_call(pid, tid) && marks_thread(name, tid);
}

// Waits, up to the bound, until the child's thread sleeps on the object.
bool wait_until_asleep(const std::string& name, pid_t pid, pid_t tid) {
  const auto until = steady_clock::now() + kBound;
  while (!asleep_on(name, pid, tid)) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// argv: kind, name. Opens the row's object with no look again of its waits (so that a
// lost wake hangs), says its thread id, then at each "wait" it hears waits on the
// object with no time-out (gives a mutex back at once) and says what the wait answered;
// ends at anything else.
KVN_TEST_CHILD(object_sleeper) {
  if (argc < 3) return 1;
  const std::string kind = argv[1];
  detail::set_named_looks_again_for_testing(false);
  HANDLE h = open_row_object(kind, argv[2], false);
  if (h == nullptr) return 2;
  kvn::testing::child_say(std::to_string(::gettid()));
  for (auto heard = kvn::testing::child_hear(); heard && *heard == "wait"; heard = kvn::testing::child_hear()) {
    const DWORD waited = WaitForSingleObject(h, INFINITE);
    if (kind == "mutex" && waited == WAIT_OBJECT_0 && !ReleaseMutex(h)) return 3;
    kvn::testing::child_say(std::to_string(waited));
  }
  CloseHandle(h);
  return 0;
}

// A child that sleeps on the object `name` and is killed asleep, then reaped: its mark
// outlives it.
void kill_a_sleeper(const std::string& kind, const std::string& name) {
  auto victim = child_process::start("object_sleeper", {kind, name});
  const std::string said = line_of(victim);
  const pid_t tid = static_cast<pid_t>(std::atoi(said.c_str()));
  ASSERT_GT(tid, 0) << said;
  victim.write_line("wait");
  ASSERT_TRUE(wait_until_asleep(name, victim.pid(), tid));
  victim.kill(SIGKILL);
  ASSERT_EQ(victim.wait_for(kBound), 128 + SIGKILL);
  EXPECT_TRUE(marks_thread(name, tid)) << "the killed sleeper's mark";
}

constexpr const char* kRowKinds[] = {"event", "semaphore", "mutex"};

TEST(NamedObjectWaits, ASleeperKilledAsleepCostsTheSignalsAfterItAtMostOneWakeCall) {
  // 10,000 uncontended pairs after the kill: SetEvent + ResetEvent, ReleaseSemaphore +
  // a wait of 0, ReleaseMutex + a wait of 0. The first wake that wakes nobody finds the
  // marked thread gone and takes its mark back.
  for (const std::string kind : kRowKinds) {
    SCOPED_TRACE(kind);
    const std::string name = "killed-sleeper-" + kind;
    HANDLE h = open_row_object(kind, name, true);
    ASSERT_NE(h, nullptr);
    kill_a_sleeper(kind, name);
    const std::uint64_t before = detail::futex_wakes_for_testing();
    int failed = 0;
    for (int i = 0; i < 10'000; ++i) {
      if (!signal_row_object(kind, h)) ++failed;
      if (kind == "event" ? !ResetEvent(h) : WaitForSingleObject(h, 0) != WAIT_OBJECT_0) ++failed;
    }
    EXPECT_EQ(failed, 0);
    EXPECT_LE(detail::futex_wakes_for_testing() - before, 1u);
    EXPECT_TRUE(marked_threads(name).empty());
    CloseHandle(h);
  }
}

TEST(NamedObjectWaits, ALiveSleeperIsWokenByEverySignalStoppedOrNot) {
  // After a sleeper killed asleep, a second one (whose waits never look again by
  // themselves) takes each of 1,000 signals made while it sleeps; every 50th is made
  // while it is stopped, and it takes that one once continued.
  for (const std::string kind : kRowKinds) {
    SCOPED_TRACE(kind);
    const std::string name = "live-sleeper-" + kind;
    HANDLE h = open_row_object(kind, name, true);
    ASSERT_NE(h, nullptr);
    kill_a_sleeper(kind, name);
    auto sleeper = child_process::start("object_sleeper", {kind, name});
    const std::string said = line_of(sleeper);
    const pid_t tid = static_cast<pid_t>(std::atoi(said.c_str()));
    ASSERT_GT(tid, 0) << said;
    for (int i = 0; i < 1000; ++i) {
      SCOPED_TRACE("signal " + std::to_string(i));
      sleeper.write_line("wait");
      ASSERT_TRUE(wait_until_asleep(name, sleeper.pid(), tid));
      const bool stopped = i % 50 == 49;
      if (stopped) {
        ASSERT_TRUE(kvn::testing::stop_child(sleeper.pid()));
      }
      ASSERT_TRUE(signal_row_object(kind, h));
      if (stopped) sleeper.kill(SIGCONT);
      ASSERT_EQ(line_of(sleeper), "0");
      // Made ready for the next signal: the event reset, the mutex taken back.
      if (kind == "event") {
        ASSERT_TRUE(ResetEvent(h));
      } else if (kind == "mutex") {
        ASSERT_EQ(WaitForSingleObject(h, 60'000), WAIT_OBJECT_0);
      }
    }
    sleeper.write_line("end");
    EXPECT_EQ(sleeper.wait_for(kBound), 0);
    CloseHandle(h);
  }
}

// ---- A SetEvent releases the waits asleep on the event, whatever follows --------------

// Where the released sleepers wait until the test lets them wait on the event again,
// after its ResetEvent.
struct sleeper_gate {
  std::mutex lock;
  std::condition_variable opened;
  std::uint64_t openings = 0;
  bool closed = false;
  std::uint64_t seen() {
    std::lock_guard hold(lock);
    return openings;
  }
  // Returns once opened after `seen`: false when closed for good.
  bool pass(std::uint64_t seen) {
    std::unique_lock hold(lock);
    opened.wait(hold, [&] { return openings != seen || closed; });
    return !closed;
  }
  void open(bool for_good = false) {
    std::lock_guard hold(lock);
    ++openings;
    closed = closed || for_good;
    opened.notify_all();
  }
};

// Waits on `h` (or on {an event never set, h}: `any`) with no time-out; says "tid" and
// the thread's id, then, at each release, its id and what the wait answered, and waits
// again once the gate opens.
void run_event_sleeper(HANDLE h, HANDLE never, bool any, const std::function<void(const std::string&)>& say,
                       sleeper_gate& gate) {
  const std::string tid = std::to_string(::gettid());
  say("tid " + tid);
  const HANDLE both[] = {never, h};
  for (;;) {
    const DWORD waited = any ? WaitForMultipleObjects(2, both, FALSE, INFINITE) : WaitForSingleObject(h, INFINITE);
    const std::uint64_t seen = gate.seen();
    say(tid + " " + std::to_string(waited));
    if (!gate.pass(seen)) return;
  }
}

// argv: "manual" or "auto", name, threads, "single" or "any", and optionally the name of
// an auto-reset event that a wait-any names first, in place of one never set. That many
// threads wait on the named event (run_event_sleeper) and never look again by themselves
// (so that a missed release hangs). Each "again" heard opens the gate; each "count",
// says how many releases they said.
KVN_TEST_CHILD(event_sleepers) {
  if (argc < 5) return 1;
  const bool manual = std::string(argv[1]) == "manual";
  const int threads = std::stoi(argv[3]);
  const bool any = std::string(argv[4]) == "any";
  detail::set_named_looks_again_for_testing(false);
  HANDLE h = CreateEventW(nullptr, manual, FALSE, wide(argv[2]).c_str());
  HANDLE never = argc > 5 ? CreateEventW(nullptr, FALSE, FALSE, wide(argv[5]).c_str())
                          : CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (h == nullptr || never == nullptr) return 2;
  static std::atomic<long> said{0};
  static sleeper_gate gate;
  for (int t = 0; t < threads; ++t)
    std::thread([=] {
      run_event_sleeper(
          h, never, any,
          [](const std::string& line) {
            if (line.rfind("tid ", 0) != 0) said.fetch_add(1);
            kvn::testing::child_say(line);
          },
          gate);
    }).detach();
  for (auto heard = kvn::testing::child_hear(); heard && (*heard == "count" || *heard == "again");
       heard = kvn::testing::child_hear()) {
    if (*heard == "again")
      gate.open();
    else
      kvn::testing::child_say(std::to_string(said.load()));
  }
  ::_exit(0);
}

TEST(EventRelease, ASetEventReleasesTheWaitsAsleepOnItWhateverFollows) {
  // Threads seen asleep on the event (in a futex call, and marked as its sleepers);
  // then SetEvent and at once ResetEvent, in each of many rounds. A manual-reset event
  // releases every one of them; an auto-reset event exactly one, the other seen asleep
  // again with nothing more said, and the event is unset afterwards. The released ones
  // wait again only after the ResetEvent. Named: the threads are another process's;
  // unnamed: the setter's.
  struct Case {
    bool named, manual, any;
  };
  const Case cases[] = {
      {true, true, false},  {true, true, true},  {true, false, false},  {true, false, true},
      {false, true, false}, {false, true, true}, {false, false, false}, {false, false, true},
  };
  constexpr int kRounds = 100;
  int serial = 0;
  for (const auto& c : cases) {
    const int sleepers = c.manual ? 4 : 2;
    const std::string name = "event-release-" + std::to_string(serial++);
    SCOPED_TRACE(std::string(c.named ? "named " : "unnamed ") + (c.manual ? "manual-reset" : "auto-reset") +
                 (c.any ? ", wait-any" : ", single wait"));
    HANDLE h = CreateEventW(nullptr, c.manual, FALSE, c.named ? wide(name).c_str() : nullptr);
    ASSERT_NE(h, nullptr);
    // The releases said, the sleepers' thread ids, and what tells them asleep.
    std::optional<child_process> child;
    std::mutex said_lock;
    std::condition_variable said_changed;
    std::deque<std::string> said;
    sleeper_gate gate;
    std::atomic<int> left{0};
    std::vector<std::thread> threads;
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(never, nullptr);
    const auto next_said = [&](milliseconds within) -> std::optional<std::string> {
      if (child) return child->read_line(within);
      std::unique_lock lock(said_lock);
      if (!said_changed.wait_for(lock, within, [&] { return !said.empty(); })) return std::nullopt;
      std::string line = said.front();
      said.pop_front();
      return line;
    };
    if (c.named) {
      child.emplace(child_process::start("event_sleepers", {c.manual ? "manual" : "auto", name,
                                                            std::to_string(sleepers), c.any ? "any" : "single"}));
    } else {
      for (int t = 0; t < sleepers; ++t)
        threads.emplace_back([&] {
          run_event_sleeper(
              h, never, c.any,
              [&](const std::string& line) {
                std::lock_guard lock(said_lock);
                said.push_back(line);
                said_changed.notify_all();
              },
              gate);
          left.fetch_add(1);
        });
    }
    std::vector<pid_t> tids;
    for (int t = 0; t < sleepers; ++t) {
      const std::string line = next_said(kBound).value_or("<no answer>");
      ASSERT_EQ(line.rfind("tid ", 0), 0u) << line;
      tids.push_back(static_cast<pid_t>(std::stol(line.substr(4))));
    }
    const pid_t pid = c.named ? child->pid() : ::getpid();
    const auto all_asleep = [&] {
      const auto until = steady_clock::now() + kBound;
      for (;;) {
        bool asleep = c.named || event_from_handle(h)->state().sleepers.load() == static_cast<std::uint32_t>(sleepers);
        for (pid_t tid : tids) asleep = asleep && (c.named ? asleep_on(name, pid, tid) : kvn::testing::in_futex_call(pid, tid));
        if (asleep) return true;
        if (steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    };
    long released = 0;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ASSERT_TRUE(all_asleep());
      // Every thread said what it had before it slept again: nothing more was released.
      ASSERT_EQ(next_said(milliseconds(0)), std::nullopt);
      ASSERT_TRUE(SetEvent(h));
      ASSERT_TRUE(ResetEvent(h));
      std::vector<std::string> answered;
      for (int k = 0; k < (c.manual ? sleepers : 1); ++k) {
        const auto line = next_said(kBound);
        ASSERT_TRUE(line.has_value()) << "released: " << k;
        answered.push_back(line->substr(0, line->find(' ')));
        EXPECT_EQ(line->substr(line->find(' ') + 1), c.any ? "1" : "0");
        ++released;
      }
      std::sort(answered.begin(), answered.end());
      EXPECT_EQ(std::unique(answered.begin(), answered.end()), answered.end()) << "a thread released twice";
      EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the event is unset";
      // The released threads wait again, after the ResetEvent.
      if (child)
        child->write_line("again");
      else
        gate.open();
    }
    ASSERT_TRUE(all_asleep());
    EXPECT_EQ(next_said(milliseconds(0)), std::nullopt);
    if (child) {
      child->write_line("count");
      EXPECT_EQ(line_of(*child), std::to_string(released));
      child->write_line("end");
      EXPECT_EQ(child->wait_for(kBound), 0);
    } else {
      // Each SetEvent releases one sleeper of an auto-reset event.
      gate.open(true);
      const auto until = steady_clock::now() + kBound;
      while (left.load() < sleepers && steady_clock::now() < until) {
        SetEvent(h);
        std::this_thread::yield();
      }
      EXPECT_EQ(left.load(), sleepers);
      for (auto& thread : threads) thread.join();
    }
    CloseHandle(never);
    CloseHandle(h);
  }
}

TEST(EventRelease, AReleaseOwedToSleepersIsNeverLost) {
  // An auto-reset event's SetEvent that finds sleepers owes one of them its release
  // (the event stays unset); when none is left to take it, the event is set instead.
  const auto sleeper_of = [](const std::string& name, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"auto", name, "1"};
    args.insert(args.end(), more.begin(), more.end());
    if (more.empty()) args.push_back("single");
    auto child = child_process::start("event_sleepers", args);
    const std::string said = line_of(child);
    EXPECT_EQ(said.rfind("tid ", 0), 0u) << said;
    const pid_t tid = said.rfind("tid ", 0) == 0 ? static_cast<pid_t>(std::stol(said.substr(4))) : 0;
    return std::pair{std::move(child), tid};
  };
  {
    SCOPED_TRACE("a sleeper killed asleep beside a live one");
    const std::string name = "owed-killed";
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, wide(name).c_str());
    ASSERT_NE(h, nullptr);
    {
      auto [victim, tid] = sleeper_of(name);
      ASSERT_TRUE(wait_until_asleep(name, victim.pid(), tid));
      victim.kill(SIGKILL);
      ASSERT_EQ(victim.wait_for(kBound), 128 + SIGKILL);
    }
    auto [live, tid] = sleeper_of(name);
    ASSERT_TRUE(wait_until_asleep(name, live.pid(), tid));
    ASSERT_TRUE(SetEvent(h));
    ASSERT_TRUE(ResetEvent(h));
    // The live sleeper is released, not the killed one's mark.
    EXPECT_EQ(line_of(live), std::to_string(tid) + " 0");
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // With only the killed one's mark left, the SetEvent finds its thread gone: the
    // event is set.
    ASSERT_TRUE(SetEvent(h));
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(marked_threads(name).empty());
    CloseHandle(h);
  }
  {
    SCOPED_TRACE("a wait on two events, released by both while stopped");
    const std::string first = "owed-first", second = "owed-second";
    HANDLE a = CreateEventW(nullptr, FALSE, FALSE, wide(first).c_str());
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, wide(second).c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(e, nullptr);
    // The child's thread waits on {first, second}.
    auto [sleeper, tid] = sleeper_of(second, {"any", first});
    ASSERT_TRUE(wait_until_asleep(second, sleeper.pid(), tid));
    ASSERT_TRUE(marks_thread(first, tid));
    ASSERT_TRUE(kvn::testing::stop_child(sleeper.pid()));
    ASSERT_TRUE(SetEvent(e));
    ASSERT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "owed to the sleeper";
    ASSERT_TRUE(SetEvent(a));
    ASSERT_TRUE(ResetEvent(a));
    sleeper.kill(SIGCONT);
    // The wait answers the lowest index; the other release, which it does not take,
    // sets that event as the wait ends.
    EXPECT_EQ(line_of(sleeper), std::to_string(tid) + " 0");
    EXPECT_EQ(WaitForSingleObject(a, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(e, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(a);
    CloseHandle(e);
  }
}

// ---- A repeating registered wait on a manual-reset event ------------------------------

// What a repeating registration on a manual-reset event saw, with a second ("keeper")
// registration of the same wait thread on an event left set, whose callback runs after
// each of the thread's looks at the first event (registered first, so looked at first).
// Phases: 2r+1 from round r's SetEvent until its callback began (so past its ResetEvent
// when that came first), 2r+2 once the callback began and the event was reset.
struct registered_rounds {
  std::mutex lock;
  std::condition_variable changed;
  int phase = 0;
  // The callbacks on the event that began in each phase.
  std::vector<int> began;
  int first_of_round = -1;  // the last round whose first callback began
  int let_go = -1;          // the last round whose first callback may return
  std::uint64_t keeper_calls = 0;
  bool hold_keeper = false, keeper_held = false;
  pid_t event_thread = 0, keeper_thread = 0;
  bool ended = false;  // the test is over: no callback or SetEvent waits any more
  // The event whose SetEvents the hook holds.
  const detail::sync_state* held_event = nullptr;
};

// The event's callback: counts itself in the phase it began in; the first of a round
// returns only once the test let it go (after the ResetEvent), so that the wait
// thread's next look comes after the ResetEvent returned.
void on_round_event(PVOID context, BOOLEAN) {
  auto* r = static_cast<registered_rounds*>(context);
  std::unique_lock hold(r->lock);
  r->event_thread = ::gettid();
  const int phase = r->phase;
  if (++r->began[static_cast<std::size_t>(phase)] != 1 || phase % 2 == 0) return;
  const int round = phase / 2;
  r->first_of_round = round;
  r->changed.notify_all();
  r->changed.wait_for(hold, kBound, [&] { return r->let_go >= round || r->ended; });
}

// The keeper's callback, after each look of the wait thread: held while the test asks.
void on_keeper(PVOID context, BOOLEAN) {
  auto* r = static_cast<registered_rounds*>(context);
  std::unique_lock hold(r->lock);
  r->keeper_thread = ::gettid();
  ++r->keeper_calls;
  r->keeper_held = r->hold_keeper;
  r->changed.notify_all();
  r->changed.wait_for(hold, kBound, [&] { return !r->hold_keeper || r->ended; });
  r->keeper_held = false;
}

std::atomic<registered_rounds*> held_rounds{nullptr};

// The SetEvent hook: holds a SetEvent of the rounds' event, once it changed the
// event's state and before it wakes anyone, until the round's callback began (a look
// of the wait thread made in between released it).
void hold_set_until_called_back(event_object& event) {
  registered_rounds* r = held_rounds.load();
  if (r == nullptr || &event.state() != r->held_event) return;
  std::unique_lock hold(r->lock);
  const int round = r->phase / 2;
  r->changed.wait_for(hold, kBound, [&] { return r->first_of_round >= round || r->ended; });
}

TEST(EventRelease, ARepeatingRegisteredWaitIsReleasedOnceByEachSetEvent) {
  // A repeating registration (callbacks in the wait thread) on a fresh manual-reset
  // event; one SetEvent and one ResetEvent a round. "looking": the keeper keeps the
  // wait thread looking at the event, and the event is reset while the round's
  // callback runs; "looked at mid-SetEvent": the same, with each SetEvent held between
  // its change of the event and its wake until a look released the callback; "between
  // waits": both come while the wait thread runs the keeper's callback, between two of
  // its waits, so that only what it kept of its look tells of them. Every round runs
  // the callback once, and none runs it again from a look made after its ResetEvent
  // returned.
  enum class mode { looking, looked_at_mid_set, between_waits };
  struct Case {
    bool named;
    mode how;
    const char* what;
  };
  const Case cases[] = {
      {true, mode::looking, "named, looking"},
      {false, mode::looking, "unnamed, looking"},
      {true, mode::looked_at_mid_set, "named, looked at mid-SetEvent"},
      {false, mode::looked_at_mid_set, "unnamed, looked at mid-SetEvent"},
      {true, mode::between_waits, "named, between waits"},
      {false, mode::between_waits, "unnamed, between waits"},
  };
  constexpr int kRounds = 300;
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "repeating-wait-" + std::to_string(serial++);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, c.named ? wide(name).c_str() : nullptr);
    HANDLE keeper_event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_NE(keeper_event, nullptr);
    registered_rounds r;
    r.began.assign(2 * kRounds + 2, 0);
    HANDLE wait = nullptr, keeper = nullptr;
    // However the case ends, nothing waits on, and the hook and both registrations
    // (with their callbacks) are gone before `r` and the events are.
    struct ending {
      registered_rounds& r;
      HANDLE &wait, &keeper, event, keeper_event;
      ~ending() {
        {
          std::lock_guard hold(r.lock);
          r.ended = true;
          r.changed.notify_all();
        }
        detail::set_event_set_hook_for_testing(nullptr);
        held_rounds.store(nullptr);
        if (keeper != nullptr) UnregisterWaitEx(keeper, INVALID_HANDLE_VALUE);
        if (wait != nullptr) UnregisterWaitEx(wait, INVALID_HANDLE_VALUE);
        CloseHandle(keeper_event);
        CloseHandle(event);
      }
    } end{r, wait, keeper, event, keeper_event};
    ASSERT_TRUE(RegisterWaitForSingleObject(&wait, event, &on_round_event, &r, INFINITE, WT_EXECUTEINWAITTHREAD));
    ASSERT_TRUE(
        RegisterWaitForSingleObject(&keeper, keeper_event, &on_keeper, &r, INFINITE, WT_EXECUTEINWAITTHREAD));
    if (c.how == mode::looked_at_mid_set) {
      r.held_event = &event_from_handle(event)->state();
      held_rounds.store(&r);
      detail::set_event_set_hook_for_testing(&hold_set_until_called_back);
    }
    const auto until = [&](std::unique_lock<std::mutex>& hold, const auto& done) {
      return r.changed.wait_for(hold, kBound, done);
    };
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      {
        std::unique_lock hold(r.lock);
        r.phase = 2 * round + 1;
        if (c.how == mode::between_waits) {
          r.hold_keeper = true;
          ASSERT_TRUE(until(hold, [&] { return r.keeper_held; }));
        }
      }
      ASSERT_TRUE(SetEvent(event));
      if (c.how == mode::between_waits) {
        ASSERT_TRUE(ResetEvent(event));
        std::lock_guard hold(r.lock);
        r.hold_keeper = false;
        r.changed.notify_all();
      }
      std::unique_lock hold(r.lock);
      ASSERT_TRUE(until(hold, [&] { return r.first_of_round >= round; })) << "the round ran no callback";
      if (c.how != mode::between_waits) {
        hold.unlock();
        ASSERT_TRUE(ResetEvent(event));
        hold.lock();
      }
      r.phase = 2 * round + 2;
      r.let_go = round;
      r.changed.notify_all();
      // The keeper's next callback follows a look at the event made after the round's
      // callback returned.
      const std::uint64_t calls = r.keeper_calls;
      ASSERT_TRUE(until(hold, [&] { return r.keeper_calls > calls; }));
    }
    std::lock_guard hold(r.lock);
    EXPECT_EQ(r.event_thread, r.keeper_thread) << "the two registrations share a wait thread";
    int ran = 0, again = 0;
    for (int round = 0; round < kRounds; ++round) {
      ran += r.began[static_cast<std::size_t>(2 * round + 1)] == 1 ? 1 : 0;
      again += r.began[static_cast<std::size_t>(2 * round + 2)] != 0 ? 1 : 0;
    }
    EXPECT_EQ(r.began[0], 0) << "callbacks before the first SetEvent";
    EXPECT_EQ(ran, kRounds) << "rounds that ran the callback once";
    EXPECT_EQ(again, 0) << "rounds that ran it again after their ResetEvent";
  }
}

}  // namespace
}  // namespace kvn::platform
