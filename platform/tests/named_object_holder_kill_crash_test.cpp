// Processes using a named mutex, semaphore and event killed (SIGKILL) at random points
// of their calls, and mutex owners killed while they own it (after one acquisition, or
// two and a release), while other processes wait on the same objects with time-outs of
// 0, bounded ones and INFINITE. The calls change the objects' words by atomic
// operations alone, so a kill leaves what some call leaves: the mutex never has two
// owners and each killed owner's mutex answers WAIT_ABANDONED to one wait only; no
// semaphore token is made (one the killed process had taken, or was taking or giving
// back, is its own); every survivor's call answers. Then exactness, with no kill: a
// named auto-reset event set once wakes exactly one of several waiting processes, and
// a named semaphore released N times lets exactly N through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "platform/sync/semaphore.h"
#include "platform/sync/wait.h"
#include "testing/child_process.h"

namespace {

using kvn::testing::child_hear;
using kvn::testing::child_process;
using kvn::testing::child_say;
constexpr auto kBound = std::chrono::seconds(60);
// Enough that the tokens the killed processes took leave the survivors' threads some.
constexpr LONG kTokens = 16;

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The words the test's processes share beside the objects: who owns the mutex now
// (by the owners' own account), how many of the semaphore's tokens are out, where the
// semaphore's victim is in its calls (victim_phase below), and the exactness rows'
// count of waits through and their stop mark.
struct ledger {
  std::atomic<std::int32_t> mutex_owner;
  std::atomic<std::int32_t> tokens_out;
  std::atomic<std::int32_t> victim_phase;
  std::atomic<std::int32_t> passed;
  std::atomic<std::int32_t> stop;
};
// The semaphore's victim: none of its calls under way, a wait under way (a token may
// be taken), a token held, a release under way (the token may be back).
enum phase : std::int32_t { idle = 0, waiting = 1, holding = 2, releasing = 3 };

ledger* map_ledger(const std::string& path, bool create) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0600);
  if (fd < 0) return nullptr;
  if (create && ::ftruncate(fd, sizeof(ledger)) != 0) {
    ::close(fd);
    return nullptr;
  }
  void* at = ::mmap(nullptr, sizeof(ledger), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  return at == MAP_FAILED ? nullptr : static_cast<ledger*>(at);
}

std::string ledger_path(const std::string& name) { return kvn::platform::machine::current().root() + "/" + name; }

// A wait of one of the three kinds, picked at random.
DWORD random_wait(HANDLE h, std::mt19937& random) {
  switch (random() % 3) {
    case 0: return WaitForSingleObject(h, 0);
    case 1: return WaitForSingleObject(h, 20);
    default: return WaitForSingleObject(h, INFINITE);
  }
}

// One acquisition of the mutex taken: the ledger names this process as the owner.
// What it named before: 0, or (after WAIT_ABANDONED only) the killed owner.
// Problems are added to `faults`.
void own_mutex(ledger& shared, DWORD waited, std::vector<std::string>& faults, std::vector<int>& abandoned_from) {
  const std::int32_t before = shared.mutex_owner.exchange(::getpid());
  if (waited == WAIT_ABANDONED) {
    abandoned_from.push_back(before);
  } else if (before != 0) {
    faults.push_back("two owners: " + std::to_string(before) + " still owned it");
  }
}

void disown_mutex(ledger& shared, std::vector<std::string>& faults) {
  const std::int32_t before = shared.mutex_owner.exchange(0);
  if (before != ::getpid()) faults.push_back("the ledger named " + std::to_string(before) + " as owner");
}

// The named auto-reset event: set, waited on (0 or 20 ms: nothing may be left to take)
// and reset. A call that fails is added to `faults`.
void use_event(HANDLE event, std::mt19937& random, std::vector<std::string>& faults) {
  if (!SetEvent(event)) faults.push_back("SetEvent " + std::to_string(GetLastError()));
  const DWORD waited = WaitForSingleObject(event, random() % 2 == 0 ? 0 : 20);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_TIMEOUT) faults.push_back("event wait " + std::to_string(waited));
  if (!ResetEvent(event)) faults.push_back("ResetEvent " + std::to_string(GetLastError()));
}

// argv: mutex, semaphore, ledger, threads, event. Each thread, until a line is heard,
// takes the mutex or a token with a random wait, holds it a moment and gives it back,
// or uses the event. Then says "abandoned <pid>" for each WAIT_ABANDONED (the owner the
// ledger named), "fault <what>" for each problem, and "done".
KVN_TEST_CHILD(kill_survivor) {
  if (argc < 6) return 1;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, wide(argv[1]).c_str());
  HANDLE semaphore = CreateSemaphoreW(nullptr, kTokens, kTokens, wide(argv[2]).c_str());
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, wide(argv[5]).c_str());
  ledger* shared = map_ledger(argv[3], false);
  if (mutex == nullptr || semaphore == nullptr || event == nullptr || shared == nullptr) return 2;
  std::mutex lock;
  std::vector<std::string> faults;
  std::vector<int> abandoned_from;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < std::stoi(argv[4]); ++t)
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(::getpid() * 31 + t));
      std::vector<std::string> own_faults;
      std::vector<int> own_abandoned;
      while (!stop.load()) {
        const auto pick = random() % 5;
        if (pick == 4) {
          use_event(event, random, own_faults);
        } else if (pick % 2 == 0) {
          const DWORD waited = random_wait(mutex, random);
          if (waited == WAIT_TIMEOUT) continue;
          if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
            own_faults.push_back("mutex wait " + std::to_string(waited) + " " + std::to_string(GetLastError()));
            continue;
          }
          own_mutex(*shared, waited, own_faults, own_abandoned);
          std::this_thread::yield();
          disown_mutex(*shared, own_faults);
          if (!ReleaseMutex(mutex)) own_faults.push_back("release " + std::to_string(GetLastError()));
        } else {
          const DWORD waited = random_wait(semaphore, random);
          if (waited == WAIT_TIMEOUT) continue;
          if (waited != WAIT_OBJECT_0) {
            own_faults.push_back("semaphore wait " + std::to_string(waited));
            continue;
          }
          if (shared->tokens_out.fetch_add(1) >= kTokens) own_faults.push_back("a token more than the count");
          std::this_thread::yield();
          shared->tokens_out.fetch_sub(1);
          if (!ReleaseSemaphore(semaphore, 1, nullptr))
            own_faults.push_back("semaphore release " + std::to_string(GetLastError()));
        }
      }
      std::lock_guard guard(lock);
      faults.insert(faults.end(), own_faults.begin(), own_faults.end());
      abandoned_from.insert(abandoned_from.end(), own_abandoned.begin(), own_abandoned.end());
    });
  child_say("ready");
  child_hear();
  stop = true;
  for (auto& thread : threads) thread.join();
  for (int pid : abandoned_from) child_say("abandoned " + std::to_string(pid));
  for (const auto& fault : faults) child_say("fault " + fault);
  child_say("done");
  return 0;
}

// Takes the mutex (waits of 20 ms until it has it) and notes it in the ledger; says
// what the ledger named before.
void take_mutex(HANDLE mutex, ledger& shared) {
  DWORD waited;
  while ((waited = WaitForSingleObject(mutex, 20)) == WAIT_TIMEOUT) {
  }
  std::vector<std::string> faults;
  std::vector<int> abandoned_from;
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) faults.push_back("mutex wait " + std::to_string(waited));
  else own_mutex(shared, waited, faults, abandoned_from);
  for (int pid : abandoned_from) child_say("abandoned " + std::to_string(pid));
  for (const auto& fault : faults) child_say("fault " + fault);
}

// argv: mutex, semaphore, ledger, mode, seed, event. Says "ready" once running, then by
// mode:
// - "mutex": takes and gives back the mutex (random waits) until killed, keeping the
//   ledger as the survivors do;
// - "semaphore": takes a token (random waits) and gives it back until killed, keeping
//   the ledger's victim phase;
// - "event": uses the event until killed;
// - "owns once", "owns twice": takes the mutex (twice, and releases once) and kills
//   itself while it owns it.
KVN_TEST_CHILD(kill_victim) {
  if (argc < 7) return 1;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, wide(argv[1]).c_str());
  HANDLE semaphore = CreateSemaphoreW(nullptr, kTokens, kTokens, wide(argv[2]).c_str());
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, wide(argv[6]).c_str());
  ledger* shared = map_ledger(argv[3], false);
  if (mutex == nullptr || semaphore == nullptr || event == nullptr || shared == nullptr) return 2;
  const std::string mode = argv[4];
  std::mt19937 random(static_cast<unsigned>(std::stoul(argv[5])));
  std::vector<std::string> faults;
  std::vector<int> abandoned_from;
  child_say("ready");
  if (mode == "mutex") {
    for (;;) {
      const DWORD waited = random_wait(mutex, random);
      if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) continue;
      own_mutex(*shared, waited, faults, abandoned_from);
      // A pid named here dies with this process: said at once, before a kill.
      for (int pid : abandoned_from) child_say("abandoned " + std::to_string(pid));
      for (const auto& fault : faults) child_say("fault " + fault);
      abandoned_from.clear();
      faults.clear();
      // Held a while, so that many kills find it the owner.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
      disown_mutex(*shared, faults);
      ReleaseMutex(mutex);
    }
  }
  if (mode == "semaphore") {
    for (;;) {
      shared->victim_phase = waiting;
      if (random_wait(semaphore, random) == WAIT_OBJECT_0) {
        shared->victim_phase = holding;
        shared->tokens_out.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 1000));
        shared->tokens_out.fetch_sub(1);
        shared->victim_phase = releasing;
        ReleaseSemaphore(semaphore, 1, nullptr);
      }
      shared->victim_phase = idle;
    }
  }
  if (mode == "event") {
    for (;;) {
      use_event(event, random, faults);
      for (const auto& fault : faults) child_say("fault " + fault);
      faults.clear();
    }
  }
  take_mutex(mutex, *shared);
  if (mode == "owns twice") {
    if (WaitForSingleObject(mutex, 0) != WAIT_OBJECT_0 || !ReleaseMutex(mutex)) child_say("fault second acquisition");
  }
  ::raise(SIGKILL);
  return 3;
}

TEST(NamedObjectHolderKilled, NeverTwoOwnersCountsExactAbandonedOnce) {
  const std::string mutex_name = "killed-holders-mutex", semaphore_name = "killed-holders-semaphore",
                    event_name = "killed-holders-event";
  const std::string path = ledger_path("killed-holders-ledger");
  ledger* shared = map_ledger(path, true);
  ASSERT_NE(shared, nullptr);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, wide(mutex_name).c_str());
  HANDLE semaphore = CreateSemaphoreW(nullptr, kTokens, kTokens, wide(semaphore_name).c_str());
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, wide(event_name).c_str());
  ASSERT_NE(mutex, nullptr);
  ASSERT_NE(semaphore, nullptr);
  ASSERT_NE(event, nullptr);

  std::vector<child_process> survivors;
  for (int s = 0; s < 2; ++s) {
    survivors.push_back(child_process::start("kill_survivor", {mutex_name, semaphore_name, path, "3", event_name}));
    ASSERT_EQ(survivors.back().read_line(kBound).value_or("<no answer>"), "ready");
  }

  std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
  std::set<int> killed;
  std::set<int> must_be_abandoned;  // the owner the ledger named after its death
  std::vector<std::string> said;    // lines of the victims
  // Tokens the killed processes surely took, and those they may have.
  LONG lost = 0, maybe_lost = 0;
  const char* modes[] = {"mutex", "semaphore", "event", "mutex", "owns once", "owns twice"};
  for (int round = 0; round < 24; ++round) {
    const std::string mode = modes[round % 6];
    SCOPED_TRACE(mode);
    shared->victim_phase = idle;
    auto victim = child_process::start(
        "kill_victim", {mutex_name, semaphore_name, path, mode, std::to_string(random() % 1000), event_name});
    ASSERT_EQ(victim.read_line(kBound).value_or("<no answer>"), "ready");
    if (!mode.starts_with("owns")) {
      // A random point of its calls.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20'000));
      victim.kill(SIGKILL);
    }
    EXPECT_EQ(victim.wait_for(kBound), 128 + SIGKILL) << mode;
    if (mode == "semaphore") {
      const std::int32_t phase = shared->victim_phase.load();
      if (phase == holding) ++lost;
      if (phase == waiting || phase == releasing) ++maybe_lost;
    }
    killed.insert(victim.pid());
    if (shared->mutex_owner.load() == victim.pid()) must_be_abandoned.insert(victim.pid());
    while (auto line = victim.read_line(std::chrono::milliseconds(0))) said.push_back(*line);
    // The mutex taken once after the death (by this process, or a survivor first), so
    // that the next victim never takes an abandoned mutex: it could die before it says
    // whose it was.
    const DWORD waited = WaitForSingleObject(mutex, 60'000);
    ASSERT_TRUE(waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) << waited;
    const std::int32_t before = shared->mutex_owner.exchange(::getpid());
    if (waited == WAIT_ABANDONED)
      said.push_back("abandoned " + std::to_string(before));
    else
      EXPECT_EQ(before, 0) << "two owners";
    EXPECT_EQ(shared->mutex_owner.exchange(0), ::getpid());
    EXPECT_TRUE(ReleaseMutex(mutex));
  }

  std::multiset<int> abandoned;
  for (auto& survivor : survivors) {
    survivor.write_line("stop");
    for (;;) {
      const auto line = survivor.read_line(kBound);
      ASSERT_TRUE(line.has_value());
      if (*line == "done") break;
      said.push_back(*line);
    }
    EXPECT_EQ(survivor.wait_for(kBound), 0);
  }
  // The last killed owner may still own the mutex: this process's wait takes it.
  const DWORD last = WaitForSingleObject(mutex, 0);
  ASSERT_TRUE(last == WAIT_OBJECT_0 || last == WAIT_ABANDONED) << last;
  const std::int32_t ledger_owner = shared->mutex_owner.exchange(0);
  if (last == WAIT_ABANDONED)
    said.push_back("abandoned " + std::to_string(ledger_owner));
  else
    EXPECT_EQ(ledger_owner, 0);
  EXPECT_TRUE(ReleaseMutex(mutex));

  for (const auto& line : said) {
    std::istringstream words(line);
    std::string what;
    int pid = -1;
    words >> what >> pid;
    if (what == "abandoned") {
      // Named the killed owner, or nobody (killed between its ledger and its release).
      if (pid != 0) {
        EXPECT_EQ(killed.count(pid), 1u) << line;
        abandoned.insert(pid);
      }
    } else {
      ADD_FAILURE() << line;
    }
  }
  for (int pid : abandoned) EXPECT_EQ(abandoned.count(pid), 1u) << pid << " answered abandoned twice";
  for (int pid : must_be_abandoned) EXPECT_EQ(abandoned.count(pid), 1u) << pid << " died owning, never abandoned";

  // No token made: the count is what the killed processes left, between what they
  // surely took and what they may have.
  LONG available = 0;
  while (available <= kTokens && WaitForSingleObject(semaphore, 0) == WAIT_OBJECT_0) ++available;
  EXPECT_LE(available, kTokens - lost);
  EXPECT_GE(available, kTokens - lost - maybe_lost);
  LONG previous = -1;
  if (available > 0) {
    EXPECT_TRUE(ReleaseSemaphore(semaphore, available, &previous));
    EXPECT_EQ(previous, 0);
  }
  // The event still answers.
  EXPECT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);

  CloseHandle(mutex);
  CloseHandle(semaphore);
  ::munmap(shared, sizeof(ledger));
}

// ---- Exactness ----------------------------------------------------------------------

// argv: kind ("event": an auto-reset event; "semaphore"), object, ledger, done, gone.
// Waits on the object (INFINITE) again and again: each wait that ends counts itself in
// the ledger and releases `done`; one that finds the ledger's stop mark releases `gone`
// and ends instead.
KVN_TEST_CHILD(exact_waiter) {
  if (argc < 6) return 1;
  const std::string kind = argv[1];
  HANDLE object = kind == "event" ? CreateEventW(nullptr, FALSE, FALSE, wide(argv[2]).c_str())
                                  : CreateSemaphoreW(nullptr, 0, 1000, wide(argv[2]).c_str());
  ledger* shared = map_ledger(argv[3], false);
  HANDLE done = CreateSemaphoreW(nullptr, 0, 1000, wide(argv[4]).c_str());
  HANDLE gone = CreateSemaphoreW(nullptr, 0, 1000, wide(argv[5]).c_str());
  if (object == nullptr || shared == nullptr || done == nullptr || gone == nullptr) return 2;
  child_say("ready");
  for (;;) {
    if (WaitForSingleObject(object, INFINITE) != WAIT_OBJECT_0) return 3;
    if (shared->stop.load() != 0) break;
    shared->passed.fetch_add(1);
    if (!ReleaseSemaphore(done, 1, nullptr)) return 4;
  }
  return ReleaseSemaphore(gone, 1, nullptr) ? 0 : 5;
}

TEST(NamedObjectExactness, EachSignalLetsThroughExactlyWhatItSays) {
  // Several processes wait on the object; each round signals it (an event set once; a
  // semaphore released 1 to 3 at once) and waits for that many waits to end. At the end
  // the ledger counts exactly the signals, and no wait ended beyond them.
  constexpr int kWaiters = 4, kRounds = 150;
  struct Case {
    const char* what;
    const char* kind;
  };
  const Case cases[] = {{"an auto-reset event set once per round wakes exactly one waiter", "event"},
                        {"a semaphore released N times lets exactly N through", "semaphore"}};
  std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string suffix = std::to_string(serial++);
    const std::string object_name = "exact-object-" + suffix, done_name = "exact-done-" + suffix,
                      gone_name = "exact-gone-" + suffix, path = ledger_path("exact-ledger-" + suffix);
    ledger* shared = map_ledger(path, true);
    ASSERT_NE(shared, nullptr);
    const bool event = std::string(c.kind) == "event";
    HANDLE object = event ? CreateEventW(nullptr, FALSE, FALSE, wide(object_name).c_str())
                          : CreateSemaphoreW(nullptr, 0, 1000, wide(object_name).c_str());
    HANDLE done = CreateSemaphoreW(nullptr, 0, 1000, wide(done_name).c_str());
    HANDLE gone = CreateSemaphoreW(nullptr, 0, 1000, wide(gone_name).c_str());
    ASSERT_NE(object, nullptr);
    ASSERT_NE(done, nullptr);
    ASSERT_NE(gone, nullptr);
    std::vector<child_process> waiters;
    for (int w = 0; w < kWaiters; ++w) {
      waiters.push_back(child_process::start("exact_waiter", {c.kind, object_name, path, done_name, gone_name}));
      ASSERT_EQ(waiters.back().read_line(kBound).value_or("<no answer>"), "ready");
    }
    int signalled = 0;
    for (int round = 0; round < kRounds; ++round) {
      const LONG n = event ? 1 : static_cast<LONG>(1 + random() % 3);
      if (event)
        ASSERT_TRUE(SetEvent(object));
      else
        ASSERT_TRUE(ReleaseSemaphore(object, n, nullptr));
      signalled += n;
      for (LONG i = 0; i < n; ++i) ASSERT_EQ(WaitForSingleObject(done, 60'000), WAIT_OBJECT_0) << "round " << round;
    }
    EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_TIMEOUT) << "a wait ended beyond the signals";
    // Each waiter is let through once more, sees the stop mark and ends.
    shared->stop = 1;
    for (int w = 0; w < kWaiters; ++w) {
      if (event)
        ASSERT_TRUE(SetEvent(object));
      else
        ASSERT_TRUE(ReleaseSemaphore(object, 1, nullptr));
      ASSERT_EQ(WaitForSingleObject(gone, 60'000), WAIT_OBJECT_0);
    }
    for (auto& waiter : waiters) EXPECT_EQ(waiter.wait_for(kBound), 0);
    EXPECT_EQ(shared->passed.load(), signalled);
    EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_TIMEOUT);
    CloseHandle(object);
    CloseHandle(done);
    CloseHandle(gone);
    ::munmap(shared, sizeof(ledger));
  }
}

}  // namespace
