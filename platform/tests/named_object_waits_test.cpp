// Waits on named events, mutexes and semaphores, whose state other processes change
// under the record's lock: a busy lock never turns a signalled object into a time-out,
// and a lock that a stopped process keeps holds up only the waits of its own object
// (those that name it beside others by one short turn).
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/sync/detail/sync_state.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/sync/semaphore.h"
#include "platform/sync/wait.h"
#include "platform/threads/threadpool.h"
#include "testing/child_process.h"

namespace kvn::platform {
namespace {

using kvn::testing::child_process;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr auto kBound = std::chrono::seconds(60);
// Far below the 30 s a held lock once cost, far above a turn on a busy machine.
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

// argv: event name, threads, milliseconds, processor. Every thread runs on that one
// processor; one in four sets the manual-reset event (created signalled, never reset)
// again and again, the others wait on it with a time-out of 0, until the time is up.
// Says "<timeouts> <waits>".
KVN_TEST_CHILD(signalled_event_prober) {
  if (argc < 5) return 1;
  const int threads = std::stoi(argv[2]);
  const auto run_for = milliseconds(std::stoi(argv[3]));
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(std::stoi(argv[4]), &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) return 2;
  HANDLE ev = CreateEventW(nullptr, TRUE, TRUE, wide(argv[1]).c_str());
  if (ev == nullptr) return 3;
  std::atomic<long> timeouts{0}, waits{0}, others{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (t % 4 == 3) {
          if (!SetEvent(ev)) others.fetch_add(1);
          continue;
        }
        const DWORD waited = WaitForSingleObject(ev, 0);
        waits.fetch_add(1, std::memory_order_relaxed);
        if (waited == WAIT_TIMEOUT)
          timeouts.fetch_add(1);
        else if (waited != WAIT_OBJECT_0)
          others.fetch_add(1);
      }
    });
  std::this_thread::sleep_for(run_for);
  stop = true;
  for (auto& thread : pool) thread.join();
  kvn::testing::child_say(std::to_string(timeouts.load()) + " " + std::to_string(waits.load()) + " " +
                          std::to_string(others.load()));
  CloseHandle(ev);
  return 0;
}

TEST(NamedObjectWaits, ASignalledEventNeverTimesOutUnderContention) {
  // Many threads on one processor, in one process and in several: a wait of 0 still
  // gets its look at the state however long the lock's live holders keep it from it.
  struct Case {
    const char* what;
    int processes, threads;
  };
  const Case cases[] = {{"one process of 32 threads", 1, 32}, {"three processes of 16 threads", 3, 16}};
  const std::string cpu = std::to_string(first_allowed_cpu());
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "signalled-under-contention-" + std::to_string(serial++);
    HANDLE keep = CreateEventW(nullptr, TRUE, TRUE, wide(name).c_str());
    ASSERT_NE(keep, nullptr);
    std::vector<child_process> probers;
    for (int p = 0; p < c.processes; ++p)
      probers.push_back(child_process::start("signalled_event_prober", {name, std::to_string(c.threads), "1500", cpu}));
    for (auto& prober : probers) {
      const std::string said = line_of(prober);
      long timeouts = -1, waits = 0, others = -1;
      ASSERT_EQ(std::sscanf(said.c_str(), "%ld %ld %ld", &timeouts, &waits, &others), 3) << said;
      EXPECT_EQ(timeouts, 0) << "of " << waits << " waits";
      EXPECT_EQ(others, 0);
      EXPECT_GT(waits, 0);
      EXPECT_EQ(prober.wait_for(kBound), 0);
    }
    CloseHandle(keep);
  }
}

// ---- A holder stopped inside its section ---------------------------------------------

HANDLE create_object(const std::string& kind, const std::string& name) {
  const std::wstring w = wide(name);
  if (kind == "event") return CreateEventW(nullptr, FALSE, FALSE, w.c_str());
  if (kind == "mutex") return CreateMutexW(nullptr, FALSE, w.c_str());
  return CreateSemaphoreW(nullptr, 0, 4, w.c_str());
}

void say_inside_and_wait(detail::sync_state&) {
  detail::set_sync_section_hook_for_testing(nullptr);
  kvn::testing::child_say("inside");
  kvn::testing::child_hear();
}

// argv: kind, name. Inside the section of the object's record lock (SetEvent,
// ReleaseSemaphore, or a wait that takes the free mutex) says "inside" and waits for a
// line (the test stops this process meanwhile); then ends the call (a mutex: and
// releases it) and says "done".
KVN_TEST_CHILD(stopped_record_holder) {
  if (argc < 3) return 1;
  const std::string kind = argv[1];
  HANDLE h = create_object(kind, argv[2]);
  if (h == nullptr) return 2;
  detail::set_sync_section_hook_for_testing(&say_inside_and_wait);
  bool done = false;
  if (kind == "event") done = SetEvent(h) != FALSE;
  if (kind == "semaphore") done = ReleaseSemaphore(h, 1, nullptr) != FALSE;
  if (kind == "mutex") done = WaitForSingleObject(h, 0) == WAIT_OBJECT_0 && ReleaseMutex(h) != FALSE;
  kvn::testing::child_say(done ? "done" : "failed " + std::to_string(GetLastError()));
  CloseHandle(h);
  return 0;
}

// The change a thread of this process makes while the record is held: it waits for
// the lock (keeping the open's lock in process memory meanwhile) until the holder goes on.
void change_object(const std::string& kind, HANDLE h) {
  if (kind == "event") SetEvent(h);
  if (kind == "semaphore") ReleaseSemaphore(h, 1, nullptr);
  if (kind == "mutex") ReleaseMutex(h);  // not the owner: only takes the lock
}

struct fired_flag {
  std::binary_semaphore fired{0};
};
void note_fired(PVOID context, BOOLEAN) { static_cast<fired_flag*>(context)->fired.release(); }
void ignore_fired(PVOID, BOOLEAN) {}

milliseconds since(steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
}

TEST(NamedObjectWaits, AStoppedHoldersRecordHoldsUpOnlyItsOwnObjectsWaits) {
  for (const std::string kind : {"event", "mutex", "semaphore"}) {
    SCOPED_TRACE(kind);
    const std::string name = "stopped-holder-" + kind;
    HANDLE held = create_object(kind, name);
    ASSERT_NE(held, nullptr);
    auto holder = child_process::start("stopped_record_holder", {kind, name});
    ASSERT_EQ(line_of(holder), "inside");
    holder.kill(SIGSTOP);

    // An INFINITE wait on the held object alone, from before anything else: it waits
    // throughout, and answers once the holder goes on.
    auto infinite = std::async(std::launch::async, [&] { return WaitForSingleObject(held, INFINITE); });
    // A thread of this process changing the object waits for the record's lock with
    // the open's own lock held.
    auto changer = std::async(std::launch::async, [&] { change_object(kind, held); });
    // On a failed assertion: the holder ends, and the object is signalled, so that the
    // two calls above end before their futures are destroyed.
    struct release_on_exit {
      child_process& holder;
      std::future<DWORD>& infinite;
      HANDLE held;
      ~release_on_exit() {
        if (!infinite.valid() || infinite.wait_for(milliseconds(0)) == std::future_status::ready) return;
        holder.kill(SIGKILL);
        (void)holder.wait_for(kBound);
        SetEvent(held);
        ReleaseSemaphore(held, 1, nullptr);
      }
    } release{holder, infinite, held};

    // A bounded wait on the held object alone answers WAIT_TIMEOUT at its bound.
    auto start = steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(held, 300), WAIT_TIMEOUT);
    EXPECT_GE(since(start), milliseconds(300));
    EXPECT_LT(since(start), kPrompt + milliseconds(300));

    // A wait on it beside a signalled unnamed event answers 1 promptly.
    HANDLE other = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(other, nullptr);
    const HANDLE both[] = {held, other};
    for (const DWORD bound : {DWORD{2000}, INFINITE}) {
      SCOPED_TRACE(bound);
      start = steady_clock::now();
      EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, bound), WAIT_OBJECT_0 + 1);
      EXPECT_LT(since(start), kPrompt);
    }

    // The pool's wait thread serves a wait on the held object and one on the signalled
    // event: the latter's callback fires promptly.
    HANDLE held_wait = nullptr, other_wait = nullptr;
    fired_flag flag;
    ASSERT_TRUE(RegisterWaitForSingleObject(&held_wait, held, &ignore_fired, nullptr, INFINITE, WT_EXECUTEONLYONCE));
    start = steady_clock::now();
    ASSERT_TRUE(RegisterWaitForSingleObject(&other_wait, other, &note_fired, &flag, INFINITE, WT_EXECUTEONLYONCE));
    EXPECT_TRUE(flag.fired.try_acquire_for(kBound));
    EXPECT_LT(since(start), kPrompt);

    // (The wait on the held object leaves before the holder goes on: it could take it.)
    EXPECT_TRUE(UnregisterWaitEx(held_wait, INVALID_HANDLE_VALUE));
    EXPECT_TRUE(UnregisterWaitEx(other_wait, INVALID_HANDLE_VALUE));

    // Nothing answered the INFINITE wait meanwhile; it does once the holder goes on.
    EXPECT_EQ(infinite.wait_for(milliseconds(0)), std::future_status::timeout);
    holder.kill(SIGCONT);
    holder.write_line("go");
    EXPECT_EQ(line_of(holder), "done");
    EXPECT_EQ(holder.wait_for(kBound), 0);
    ASSERT_EQ(infinite.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(infinite.get(), WAIT_OBJECT_0);
    ASSERT_EQ(changer.wait_for(kBound), std::future_status::ready);
    CloseHandle(other);
    CloseHandle(held);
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

}  // namespace
}  // namespace kvn::platform
