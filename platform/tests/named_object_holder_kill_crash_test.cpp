// Holders of a named mutex's and a named semaphore's record lock killed (SIGKILL) at
// random points of their calls and inside the section the lock guards, while other
// processes wait on the same objects with time-outs of 0, bounded ones and INFINITE:
// the mutex never has two owners and each killed owner's mutex answers WAIT_ABANDONED
// to one wait only; the semaphore's count stays exact (a section a holder died in
// changed nothing, and no token is lost or made).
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
#include "platform/sync/detail/sync_state.h"
#include "platform/sync/mutex.h"
#include "platform/sync/semaphore.h"
#include "platform/sync/wait.h"
#include "testing/child_process.h"

namespace {

using kvn::testing::child_hear;
using kvn::testing::child_process;
using kvn::testing::child_say;
namespace detail = kvn::platform::detail;

constexpr auto kBound = std::chrono::seconds(60);
constexpr LONG kTokens = 3;

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The words the test's processes share beside the objects: who owns the mutex now
// (by the owners' own account), and how many of the semaphore's tokens the survivors
// hold.
struct ledger {
  std::atomic<std::int32_t> mutex_owner;
  std::atomic<std::int32_t> tokens_out;
};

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

// argv: mutex, semaphore, ledger, threads. Each thread, until a line is heard, takes
// the mutex or a token with a random wait, holds it a moment and gives it back. Then
// says "abandoned <pid>" for each WAIT_ABANDONED (the owner the ledger named), "fault
// <what>" for each problem, and "done".
KVN_TEST_CHILD(kill_survivor) {
  if (argc < 5) return 1;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, wide(argv[1]).c_str());
  HANDLE semaphore = CreateSemaphoreW(nullptr, kTokens, kTokens, wide(argv[2]).c_str());
  ledger* shared = map_ledger(argv[3], false);
  if (mutex == nullptr || semaphore == nullptr || shared == nullptr) return 2;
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
        if (random() % 2 == 0) {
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

void die_inside(detail::sync_state&) { ::raise(SIGKILL); }

// argv: mutex, semaphore, ledger, mode, seed. Mode "loop": takes and gives back the
// mutex (random waits) until killed, keeping the ledger as the survivors do; says
// "ready" once running. Mode "section-mutex" / "section-semaphore": dies inside the
// section of a wait on the object, or (seed odd) of a release of it.
KVN_TEST_CHILD(kill_victim) {
  if (argc < 6) return 1;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, wide(argv[1]).c_str());
  HANDLE semaphore = CreateSemaphoreW(nullptr, kTokens, kTokens, wide(argv[2]).c_str());
  ledger* shared = map_ledger(argv[3], false);
  if (mutex == nullptr || semaphore == nullptr || shared == nullptr) return 2;
  const std::string mode = argv[4];
  std::mt19937 random(static_cast<unsigned>(std::stoul(argv[5])));
  const bool in_release = std::stoul(argv[5]) % 2 == 1;
  if (mode == "loop") {
    std::vector<std::string> faults;
    std::vector<int> abandoned_from;
    child_say("ready");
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
  if (mode == "section-mutex") {
    if (in_release) {
      DWORD waited;
      while ((waited = WaitForSingleObject(mutex, 20)) == WAIT_TIMEOUT) {
      }
      std::vector<std::string> faults;
      std::vector<int> abandoned_from;
      own_mutex(*shared, waited, faults, abandoned_from);
      for (int pid : abandoned_from) child_say("abandoned " + std::to_string(pid));
      for (const auto& fault : faults) child_say("fault " + fault);
      // Killed inside the release: still the owner, by the ledger too.
      detail::set_sync_section_hook_for_testing(&die_inside);
      ReleaseMutex(mutex);
    } else {
      detail::set_sync_section_hook_for_testing(&die_inside);
      WaitForSingleObject(mutex, 0);
    }
  } else {
    detail::set_sync_section_hook_for_testing(&die_inside);
    if (in_release)
      ReleaseSemaphore(semaphore, 1, nullptr);
    else
      WaitForSingleObject(semaphore, 0);
  }
  return 3;
}

TEST(NamedObjectHolderKilled, NeverTwoOwnersCountsExactAbandonedOnce) {
  const std::string mutex_name = "killed-holders-mutex", semaphore_name = "killed-holders-semaphore";
  const std::string path = ledger_path("killed-holders-ledger");
  ledger* shared = map_ledger(path, true);
  ASSERT_NE(shared, nullptr);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, wide(mutex_name).c_str());
  HANDLE semaphore = CreateSemaphoreW(nullptr, kTokens, kTokens, wide(semaphore_name).c_str());
  ASSERT_NE(mutex, nullptr);
  ASSERT_NE(semaphore, nullptr);

  std::vector<child_process> survivors;
  for (int s = 0; s < 2; ++s) {
    survivors.push_back(child_process::start("kill_survivor", {mutex_name, semaphore_name, path, "3"}));
    ASSERT_EQ(survivors.back().read_line(kBound).value_or("<no answer>"), "ready");
  }

  std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
  std::set<int> killed;
  std::set<int> must_be_abandoned;  // the owner the ledger named after its death
  std::vector<std::string> said;    // lines of the victims
  const char* modes[] = {"loop", "loop", "section-mutex", "section-semaphore"};
  for (int round = 0; round < 24; ++round) {
    const std::string mode = modes[round % 4];
    auto victim = child_process::start(
        "kill_victim", {mutex_name, semaphore_name, path, mode, std::to_string(random() % 1000)});
    if (mode == "loop") {
      ASSERT_EQ(victim.read_line(kBound).value_or("<no answer>"), "ready");
      // A random point of its calls.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20'000));
      victim.kill(SIGKILL);
    }
    EXPECT_EQ(victim.wait_for(kBound), 128 + SIGKILL) << mode;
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

  // Every token back, none made: kTokens waits of 0 succeed, and the next times out.
  for (LONG i = 0; i < kTokens; ++i) EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0) << i;
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  EXPECT_EQ(shared->tokens_out.load(), 0);
  LONG previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(semaphore, kTokens, &previous));
  EXPECT_EQ(previous, 0);

  CloseHandle(mutex);
  CloseHandle(semaphore);
  ::munmap(shared, sizeof(ledger));
}

}  // namespace
