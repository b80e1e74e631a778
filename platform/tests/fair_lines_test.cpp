// The lines of the gate files (platform/files/detail/fair_lock.h) only order their
// waiters: places another process holds and words it writes cost no call while the lock
// is free, any number of waiters fare at least as well as with no line, the in-process
// lines stay correct however many of their waiters give up, one file's holder delays
// only that file's opens, and a garbled or cut line is set right.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/base/machine_fit.h"
#include "platform/base/utf16.h"
#include "platform/files/detail/fair_lock.h"
#include "platform/files/detail/fcfs_lock.h"
#include "platform/files/detail/gate_file.h"
#include "platform/files/files.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_store.h"
#include "platform/sync/mutex.h"
#include "platform/tests/registry_test_support.h"
#include "testing/child_process.h"
#include "testing/proc_status.h"

namespace kvn::platform {
namespace {

using namespace std::chrono_literals;
using detail::fair_line_places;
using detail::fair_line_words;
using detail::gate_clock;
using kvn::testing::child_process;

std::string objects_folder() { return machine::current().root() + "/objects"; }

// Whether `look` holds within 60 s (looked at every millisecond).
bool seen_within_60s(const std::function<bool()>& look) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!look()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Whether thread `tid` of this process sleeps: in a futex wait or a pause.
bool asleep(pid_t tid) {
  const long call = kvn::testing::system_call_of(::getpid(), tid);
  return call == SYS_futex || call == SYS_futex_waitv || call == SYS_nanosleep || call == SYS_clock_nanosleep;
}

std::uint32_t now_ms() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(gate_clock::now().time_since_epoch()).count());
}

// The words of a gate file's line, mapped as any process that may write the file can.
struct outside_line {
  int fd = -1;
  fair_line_words* words = nullptr;
  outside_line(const std::string& path, off_t line_at) {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st{};
    if (::fstat(fd, &st) != 0) return;
    if (st.st_size < line_at + 4096 && ::ftruncate(fd, line_at + 4096) != 0) return;
    void* view = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, line_at);
    if (view != MAP_FAILED) words = static_cast<fair_line_words*>(view);
  }
  ~outside_line() {
    if (words != nullptr) ::munmap(words, 4096);
    if (fd >= 0) ::close(fd);
  }
  outside_line(const outside_line&) = delete;
  outside_line& operator=(const outside_line&) = delete;
};

bool lock_byte(int fd, off_t byte) {
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// The share gate's byte of a host file (share_modes.cpp).
std::uint32_t share_byte_of(const std::string& host_path) {
  struct stat st{};
  if (::stat(host_path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint32_t>((st.st_ino * 31 + st.st_dev) % 4096);
}

// Holds 255 of the 256 places of a gate file's line (argv[1] the file, argv[2] the first
// place byte, argv[3] the line's page, argv[4] the key its words say) through a
// description of its own, writes each place's word as a waiter of a ticket just before
// the counter's, and keeps steering the counter so that each newcomer lands on the one
// free place behind them; with argv[5] "asks" the first of them asks for the hand-over
// all along. Says "holding", and goes on until told to stop.
KVN_TEST_CHILD(hold_line_places) {
  const off_t places_at = std::stoll(argv[2]);
  const off_t line_at = std::stoll(argv[3]);
  const std::uint32_t key = static_cast<std::uint32_t>(std::stoul(argv[4]));
  const bool asks = argc > 5 && std::string(argv[5]) == "asks";
  outside_line line(argv[1], line_at);
  if (line.words == nullptr) return 2;
  fair_line_words& words = *line.words;
  const std::uint32_t free_place = words.next.load() % fair_line_places;
  for (std::uint32_t index = 0; index < fair_line_places; ++index)
    if (index != free_place && !lock_byte(line.fd, places_at + static_cast<off_t>(index))) return 3;
  const auto tid = static_cast<std::uint32_t>(::gettid());
  std::atomic<bool> stop{false};
  std::uint32_t on_free = words.next.load();
  std::thread steer([&] {
    while (!stop.load()) {
      // The free place unused: the next newcomer is steered onto it, behind the 255 held
      // ones, whose tickets stay just before its own while it waits.
      if (words.place[free_place].load() == 0) {
        std::uint32_t next = words.next.load();
        const std::uint32_t steered = next + ((free_place - next) % fair_line_places);
        if (words.next.compare_exchange_strong(next, steered)) on_free = steered;
      }
      std::uint32_t oldest = 0;
      for (std::uint32_t back = 1; back < fair_line_places; ++back) {
        const std::uint32_t ticket = on_free - back;
        const std::uint32_t index = ticket % fair_line_places;
        if (index == free_place) continue;
        oldest = ticket;
        words.thread[index].store(tid);
        words.place[index].store(detail::fair_line_place_word(ticket, key));
      }
      if (asks) {
        words.handover.store(oldest + 1);
        words.asked_at.store(now_ms());
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  kvn::testing::child_say("holding");
  kvn::testing::child_hear();
  stop.store(true);
  steer.join();
  return 0;
}

// Makes calls of one kind (argv[1]: "mutex", "new-file", "open-file" or "registry") on
// argv[2] threads for argv[3] seconds, each gate's limit argv[4] ms; says "calls <n>
// failed <m>" and each failure's code.
KVN_TEST_CHILD(call_loop) {
  const std::string kind = argv[1];
  const int threads = std::stoi(argv[2]);
  const auto seconds = std::chrono::seconds(std::stoi(argv[3]));
  const auto limit = std::chrono::milliseconds(std::stoi(argv[4]));
  detail::set_gate_wait_limit_for_tests(limit);
  if (kind == "registry") registry_store::machine_store().set_lock_wait_limit(limit);
  std::atomic<int> calls{0};
  std::mutex codes_lock;
  std::map<DWORD, int> codes;
  const auto until = std::chrono::steady_clock::now() + seconds;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
        const std::wstring tag = std::to_wstring(::getpid()) + L"-" + std::to_wstring(t) + L"-" + std::to_wstring(n % 8);
        DWORD error = 0;
        if (kind == "mutex") {
          HANDLE h = CreateMutexW(nullptr, FALSE, (L"Global\\places-" + tag).c_str());
          error = h == nullptr ? GetLastError() : 0;
          if (h != nullptr) CloseHandle(h);
        } else if (kind == "new-file" || kind == "open-file") {
          const std::wstring path = kind == "new-file" ? L"C:\\places-" + tag + L".txt" : L"C:\\places-existing.txt";
          HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 kind == "new-file" ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr);
          error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
          if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
          if (kind == "new-file" && error == 0) DeleteFileW(path.c_str());
        } else {
          testing::scoped_key key;
          LONG status = testing::create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\places\\" + tag, key);
          if (status == 0) status = testing::set_dword(key.get(), L"value", static_cast<DWORD>(n));
          error = static_cast<DWORD>(status);
        }
        calls.fetch_add(1);
        if (error != 0) {
          std::lock_guard guard(codes_lock);
          ++codes[error];
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  int failed = 0;
  std::string said;
  for (const auto& [code, count] : codes) {
    failed += count;
    said += " " + std::to_string(code) + ":" + std::to_string(count);
  }
  kvn::testing::child_say("calls " + std::to_string(calls.load()) + " failed " + std::to_string(failed) + said);
  return 0;
}

// --- fcfs_lock --------------------------------------------------------------------------

// 1,100 waiters give up behind a holder past their deadline: then the free lock is taken
// at once, by the same thread and by a fresh one, in both of its forms.
TEST(FcfsLock, AnyNumberOfWaitersGiveUpAndTheFreeLockIsTakenAtOnce) {
  constexpr int waiters = 1100;
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "lock_ahead_until" : "lock_until");
    static detail::fcfs_lock lock;
    lock.renew();
    const auto take = [&](gate_clock::time_point deadline) {
      return ahead ? lock.lock_ahead_until(deadline) : lock.lock_until(deadline);
    };
    const auto let_go = [&] { ahead ? lock.unlock_ahead() : lock.unlock(); };
    ASSERT_TRUE(take(gate_clock::now() + 1s));
    std::atomic<int> gave_up{0};
    {
      std::vector<std::thread> threads;
      const auto deadline = gate_clock::now() + 3s;
      for (int i = 0; i < waiters; ++i)
        threads.emplace_back([&] {
          if (!take(deadline)) gave_up.fetch_add(1);
          else let_go();
        });
      for (auto& thread : threads) thread.join();
    }
    EXPECT_EQ(gave_up.load(), waiters);
    // A fresh waiter behind the holder gets the lock as it is let go of.
    std::atomic<pid_t> fresh_thread{0};
    auto fresh = std::async(std::launch::async, [&] {
      fresh_thread = ::gettid();
      const auto started = gate_clock::now();
      const bool had = take(started + 10s);
      if (had) let_go();
      return std::make_pair(had, gate_clock::now() - started);
    });
    EXPECT_TRUE(seen_within_60s([&] { return fresh_thread != 0 && kvn::testing::in_futex_call(::getpid(), fresh_thread); }));
    let_go();
    const auto [had, took] = fresh.get();
    EXPECT_TRUE(had);
    EXPECT_LT(took, 5s);
    // Free: taken at once by this thread, and by a fresh one.
    const auto started = gate_clock::now();
    ASSERT_TRUE(take(started + 10s));
    EXPECT_LT(gate_clock::now() - started, 1s);
    let_go();
    auto another = std::async(std::launch::async, [&] {
      const auto at = gate_clock::now();
      const bool had = take(at + 10s);
      if (had) let_go();
      return had && gate_clock::now() - at < 1s;
    });
    EXPECT_TRUE(another.get());
  }
}

// A waiter for another key of the keyed lock takes its own at once while the first is
// held and waited for; every waiter of the held key gets it once it is let go of.
TEST(FcfsKeyedLock, KeysNeverWaitForEachOther) {
  static detail::fcfs_keyed_lock lock;
  lock.renew();
  ASSERT_TRUE(lock.lock_until(7, gate_clock::now() + 1s));
  std::atomic<int> had{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      if (!lock.lock_until(7, gate_clock::now() + 60s)) return;
      had.fetch_add(1);
      lock.unlock(7);
    });
  const auto started = gate_clock::now();
  ASSERT_TRUE(lock.lock_until(8, started + 1s));
  EXPECT_LT(gate_clock::now() - started, 500ms);
  lock.unlock(8);
  EXPECT_EQ(had.load(), 0);
  lock.unlock(7);
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(had.load(), 4);
}

// --- the limit while the lock changes hands -------------------------------------------

// Sets the whole bound of a wait for as long as this lives.
struct whole_wait {
  explicit whole_wait(std::chrono::milliseconds whole) { detail::set_whole_wait_for_tests(whole); }
  ~whole_wait() { detail::set_whole_wait_for_tests(0ms); }
  whole_wait(const whole_wait&) = delete;
  whole_wait& operator=(const whole_wait&) = delete;
};

struct passed_case {
  const char* what;
  bool passed_along;  // the holders pass the lock along; else one keeps it
};

// Threads of this process queued one by one behind a holder, in both forms of fcfs_lock,
// then a waiter with a limit of 300 ms: while those ahead of it keep passing the lock
// (150 ms each) it waits on and gets it, past its limit; behind a holder that keeps it,
// it gives up at its limit.
TEST(FcfsLock, AWaiterWaitsOnWhileTheLockChangesHandsAndGivesUpAtItsLimitBehindOneHolder) {
  const whole_wait whole(30s);
  const passed_case cases[] = {{"passed along", true}, {"kept", false}};
  for (const bool ahead : {false, true})
  for (const passed_case& c : cases) {
    SCOPED_TRACE(std::string(ahead ? "lock_ahead_until, " : "lock_until, ") + c.what);
    static detail::fcfs_lock lock;
    lock.renew();
    const auto take = [&](gate_clock::time_point deadline) {
      return ahead ? lock.lock_ahead_until(deadline) : lock.lock_until(deadline);
    };
    const auto let_go = [&] { ahead ? lock.unlock_ahead() : lock.unlock(); };
    ASSERT_TRUE(take(gate_clock::now() + 1s));
    const int before = c.passed_along ? 6 : 0;
    std::vector<std::thread> holders;
    for (int i = 0; i < before; ++i) {
      std::atomic<pid_t> tid{0};
      holders.emplace_back([&] {
        tid = ::gettid();
        if (!take(gate_clock::now() + 60s)) return;
        std::this_thread::sleep_for(150ms);  // held a while: the lock's turn
        let_go();
      });
      ASSERT_TRUE(seen_within_60s([&] { return tid != 0 && kvn::testing::in_futex_call(::getpid(), tid); }));
    }
    std::atomic<pid_t> waiter_tid{0};
    auto waiter = std::async(std::launch::async, [&] {
      waiter_tid = ::gettid();
      const auto started = gate_clock::now();
      const bool had = take(started + 300ms);
      const auto took = gate_clock::now() - started;
      if (had) let_go();
      return std::make_pair(had, took);
    });
    ASSERT_TRUE(seen_within_60s([&] { return waiter_tid != 0 && kvn::testing::in_futex_call(::getpid(), waiter_tid); }));
    if (c.passed_along) let_go();
    const auto [had, took] = waiter.get();
    if (!c.passed_along) let_go();
    for (auto& holder : holders) holder.join();
    if (c.passed_along) {
      EXPECT_TRUE(had) << "gave up after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                       << " ms while the lock changed hands";
      EXPECT_GE(took, 300ms);
    } else {
      EXPECT_FALSE(had);
      EXPECT_GE(took, 300ms);
      EXPECT_LT(took, 10s);
    }
  }
}

// Keeps the lock over bytes 0 and 1 of the file argv[1] changing hands without its ever
// being free: two descriptions of its own take byte 0 and byte 1 in turn through the
// file's line (places from byte 4096, words in its first page; each take counted there),
// each letting go of its byte only once the other holds its own. Says "relaying" once
// both took a turn; stops when told, holding nothing then.
KVN_TEST_CHILD(relay_lock) {
  const int fds[2] = {::open(argv[1], O_RDWR | O_CLOEXEC), ::open(argv[1], O_RDWR | O_CLOEXEC)};
  if (fds[0] < 0 || fds[1] < 0) return 2;
  detail::fair_line line0(fds[0], 4096);
  detail::fair_line line1(fds[1], 4096);
  detail::fair_line* lines[2] = {&line0, &line1};
  const auto take = [&](int which) {
    return lines[which]->take([&] { return detail::try_lock_byte(fds[which], F_WRLCK, which); },
                              gate_clock::now() + 60s);
  };
  if (!take(0)) return 3;
  int held = 0;
  const auto pass = [&] {
    const int next = 1 - held;
    if (!take(next)) return false;
    detail::unlock_byte(fds[held], held);
    lines[held]->handed_back();
    held = next;
    std::this_thread::sleep_for(5ms);  // a holder's work
    return true;
  };
  if (!pass() || !pass()) return 4;
  kvn::testing::child_say("relaying");
  std::atomic<bool> stop{false};
  std::thread hear([&] {
    kvn::testing::child_hear();
    stop.store(true);
  });
  bool passed = true;
  while (passed && !stop.load()) passed = pass();
  hear.join();
  if (!passed) return 4;
  detail::unlock_byte(fds[held], held);
  lines[held]->handed_back();
  return 0;
}

struct relay_case {
  const char* what;
  bool stop_it;  // the relay is told to stop at 3 s
  bool sigstop;  // the relay is stopped (SIGSTOP) once it relays
  std::chrono::milliseconds whole;
};

// A waiter of another process's relay (bytes 0 and 1, never both free), its own try over
// both, with a limit of 1 s: while the lock keeps changing hands it neither fails at its
// limit nor before the whole bound, and takes the lock once the relay stops; a relay
// stopped (SIGSTOP) while it holds gets the waiter's answer at its limit.
TEST(FairLine, AWaiterFailsNotAtItsLimitWhileTheLockKeepsChangingHandsOnlyBehindOneHolder) {
  const std::string path = machine::current().root() + "/relay.lock";
  std::ofstream(path).flush();
  const relay_case cases[] = {
      {"the relay stops at 3 s", true, false, 30s},
      {"the relay goes on past the whole bound of 3 s", false, false, 3s},
      {"the relay is stopped", false, true, 30s},
  };
  for (const relay_case& c : cases) {
    SCOPED_TRACE(c.what);
    const whole_wait whole(c.whole);
    auto relay = child_process::start("relay_lock", {path});
    ASSERT_EQ(relay.read_line_unless_hung(60s).value_or("none"), "relaying");
    if (c.sigstop) {
      ASSERT_TRUE(kvn::testing::stop_child(relay.pid()));
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    detail::fair_line line(fd, 4096);
    const auto both = [&] {
      struct flock lock{};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = 0;
      lock.l_len = 2;
      return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
    };
    const auto started = gate_clock::now();
    auto waiter = std::async(std::launch::async, [&] {
      const bool had = line.take(both, gate_clock::now() + 1s);
      const int error = errno;
      return std::make_pair(had, had ? 0 : error);
    });
    if (c.stop_it) {
      // Past the waiter's limit: 3 s of the relay while it waits.
      waiter.wait_until(started + 3s);
      relay.write_line("stop");
    }
    ASSERT_EQ(waiter.wait_for(120s), std::future_status::ready);
    const auto [had, error] = waiter.get();
    const auto took = gate_clock::now() - started;
    const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    if (c.stop_it) {
      EXPECT_TRUE(had) << "failed with " << error << " after " << took_ms << " ms";
      EXPECT_GE(took, 3s);
    } else if (!c.sigstop) {
      EXPECT_FALSE(had);
      EXPECT_EQ(error, ETIMEDOUT);
      EXPECT_GE(took, c.whole) << took_ms << " ms";
      EXPECT_LT(took, c.whole + 20s) << took_ms << " ms";
    } else {
      EXPECT_FALSE(had);
      EXPECT_EQ(error, ETIMEDOUT);
      EXPECT_GE(took, 1s);
      EXPECT_LT(took, 10s) << took_ms << " ms";
    }
    // Let go of before the close: the line's page, mapped through this description, keeps
    // it (and its locks) alive.
    detail::unlock_byte(fd, 0);
    detail::unlock_byte(fd, 1);
    ::close(fd);
    if (c.sigstop) relay.kill(SIGCONT);
    if (!c.stop_it) relay.write_line("stop");
    EXPECT_EQ(relay.wait_for_unless_hung(60s).value_or(-1), 0);
  }
}

// --- a long line ------------------------------------------------------------------------

struct wait_counts {
  std::atomic<int> takes{0};
  std::mutex late_lock;
  std::vector<std::int64_t> late_us;  // how late each wait that ran out returned past its deadline

  int timed_out() {
    std::lock_guard guard(late_lock);
    return static_cast<int>(late_us.size());
  }
  // The lateness that `share` of the waits that ran out came within (1.0: the latest).
  std::int64_t late_within(double share) {
    std::lock_guard guard(late_lock);
    if (late_us.empty()) return 0;
    std::vector<std::int64_t> sorted = late_us;
    std::sort(sorted.begin(), sorted.end());
    const auto at = static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1));
    return sorted[at];
  }
};

// `threads` waiters, each through a description of its own, take the flock of `path` for
// `seconds`, each wait with a deadline 1 s on, hold it 200 us: in the line, or as a
// caller with no line.
void run_waiters(const std::string& path, bool with_line, int threads, std::chrono::seconds seconds,
                 wait_counts& counts, std::atomic<int>& ready, std::atomic<bool>& go) {
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      ready.fetch_add(1);
      if (fd < 0) return;
      detail::fair_line line(fd, 0);
      go.wait(false);
      const auto until = gate_clock::now() + seconds;
      const auto try_take = [&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; };
      while (gate_clock::now() < until) {
        const auto deadline = gate_clock::now() + 1s;
        const bool had = with_line ? line.take(try_take, deadline) : detail::retry_until(try_take, deadline);
        const auto late = std::chrono::duration_cast<std::chrono::microseconds>(gate_clock::now() - deadline).count();
        if (!had) {
          std::lock_guard guard(counts.late_lock);
          counts.late_us.push_back(late);
          continue;
        }
        counts.takes.fetch_add(1);
        const auto held_until = gate_clock::now() + 200us;
        while (gate_clock::now() < held_until) {
        }
        ::flock(fd, LOCK_UN);
        if (with_line) line.handed_back();
      }
      ::close(fd);
    });
  }
  for (auto& worker : workers) worker.join();
}

// 400 waiters on one line while the lock changes hands, beside 400 callers with no line
// on a lock of their own: no more waiters of the line run out their deadline, and none
// returns much later after it than they do.
TEST(FairLine, FourHundredWaitersFareAtLeastAsWellAsCallersWithNoLine) {
  const std::string lined = machine::current().root() + "/lined.lock";
  const std::string unlined = machine::current().root() + "/unlined.lock";
  std::ofstream(lined).flush();
  std::ofstream(unlined).flush();
  wait_counts in_line, no_line;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::thread a([&] { run_waiters(lined, true, 400, 6s, in_line, ready, go); });
  std::thread b([&] { run_waiters(unlined, false, 400, 6s, no_line, ready, go); });
  EXPECT_TRUE(seen_within_60s([&] { return ready.load() == 800; }));
  go.store(true);
  go.notify_all();
  a.join();
  b.join();
  for (auto* counts : {&in_line, &no_line})
    std::printf("%s: %d takes, %d timed out, late by %lld us (median), %lld (99%%), %lld (99.9%%), %lld (latest)\n",
                counts == &in_line ? "in the line" : "no line", counts->takes.load(), counts->timed_out(),
                static_cast<long long>(counts->late_within(0.5)), static_cast<long long>(counts->late_within(0.99)),
                static_cast<long long>(counts->late_within(0.999)), static_cast<long long>(counts->late_within(1.0)));
  EXPECT_GT(in_line.takes.load(), 0);
  EXPECT_LE(in_line.timed_out(), no_line.timed_out());
  // Late only by what the host's scheduling makes every caller late by: no later than the
  // callers with no line beside them, give or take 100 ms. A thread the host leaves
  // unrun for a moment makes any one wait late, in either group: the latest wait or two
  // of each are left out.
  EXPECT_LT(in_line.late_within(0.999), std::max<std::int64_t>(300'000, no_line.late_within(0.999) + 100'000));
}

// --- places held from outside -------------------------------------------------------------

struct held_line_case {
  const char* what;
  std::string file;
  off_t places_at;
  off_t line_at;
  const char* calls;
};

// Another process holds 255 of the 256 places of a gate's line and keeps steering its
// counter so that newcomers land behind them (and, the second time, asks for the
// hand-over all along as their head), the lock itself free: several processes' calls
// through that gate, each with the gates' limit of 4 s, answer no 32 (nor 1460).
TEST(FairLine, PlacesHeldByAnotherProcessFailNoCallWhileTheLockIsFree) {
  ASSERT_EQ(CloseHandle(CreateMutexW(nullptr, FALSE, L"Global\\places-warm-up")), TRUE);
  {
    HANDLE h = CreateFileW(L"C:\\places-existing.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
  }
  {
    testing::scoped_key key;
    ASSERT_EQ(testing::create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\places\\warm-up", key), 0);
    ASSERT_EQ(testing::set_dword(key.get(), L"value", 1), 0);
  }
  const std::string registry_sync = machine::current().root() + "/registry/store.sync";
  const std::vector<held_line_case> cases = {
      {"the namespace lock", objects_folder() + "/.namespace.lock", detail::namespace_line_places, 0, "mutex"},
      {"the names gate", objects_folder() + "/names.gate", detail::names_gate_line_places, 0, "new-file"},
      {"the share gate", objects_folder() + "/share_modes.gate", detail::share_gate_line_places, 0, "open-file"},
      {"the registry's writers' lock", registry_sync, 4096, 4096, "registry"},
  };
  const std::uint32_t existing_key = share_byte_of(machine::current().drive_folder('C') + "/places-existing.txt");
  for (const char* head : {"quiet", "asks"})
  for (const held_line_case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", the head " + head);
    const std::uint32_t key = std::string(c.calls) == "open-file" ? existing_key : 0;
    auto holder = child_process::start("hold_line_places", {c.file, std::to_string(c.places_at),
                                                             std::to_string(c.line_at), std::to_string(key), head});
    ASSERT_EQ(holder.read_line_unless_hung(60s).value_or("none"), "holding");
    std::vector<child_process> callers;
    for (int p = 0; p < 3; ++p) callers.push_back(child_process::start("call_loop", {c.calls, "4", "3", "4000"}));
    for (auto& caller : callers) {
      const std::string said = caller.read_line_unless_hung(120s).value_or("none");
      EXPECT_NE(said.find(" failed 0"), std::string::npos) << said;
      EXPECT_EQ(said.find("calls 0 "), std::string::npos) << said;
      EXPECT_EQ(caller.wait_for_unless_hung(60s).value_or(-1), 0);
    }
    holder.write_line("stop");
    EXPECT_EQ(holder.wait_for_unless_hung(60s).value_or(-1), 0);
  }
}

// --- one file's holder ------------------------------------------------------------------

// Holds the share gate's byte argv[2] of the gate file argv[1], says "held", and keeps it
// (stopped by the parent) until told to let go.
KVN_TEST_CHILD(hold_share_byte) {
  const int fd = ::open(argv[1], O_RDWR | O_CLOEXEC);
  if (fd < 0 || !lock_byte(fd, std::stoll(argv[2]))) return 2;
  kvn::testing::child_say("held");
  kvn::testing::child_hear();
  ::close(fd);
  return 0;
}

// Says "ready" once its machine is open; told to go, opens the host file argv[1] (a drive
// path) once with a limit of 30 s, and says its error.
KVN_TEST_CHILD(open_file_once) {
  detail::set_gate_wait_limit_for_tests(30s);
  if (GetFileAttributesW(from_utf8(argv[1]).c_str()) == INVALID_FILE_ATTRIBUTES) return 2;
  kvn::testing::child_say("ready");
  if (kvn::testing::child_hear() != "go") return 3;
  kvn::testing::child_say("waiting");
  HANDLE h = CreateFileW(from_utf8(argv[1]).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  const DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  kvn::testing::child_say(std::to_string(error));
  return 0;
}

DWORD open_for_reading(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  const DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return error;
}

// The worst of `count` opens of `path`, each answering 0.
std::chrono::milliseconds worst_of_opens(const std::wstring& path, int count) {
  std::chrono::milliseconds worst{0};
  for (int n = 0; n < count; ++n) {
    const auto started = gate_clock::now();
    EXPECT_EQ(open_for_reading(path), 0u);
    worst = std::max(worst, std::chrono::duration_cast<std::chrono::milliseconds>(gate_clock::now() - started));
  }
  return worst;
}

// A stopped process holds file A's share byte while waiters for A wait in other processes
// and in this one: opens of file B, whose byte differs, don't wait for A.
TEST(FairLine, OpensOfAFileWaitForNoOtherFilesHolder) {
  const std::string drive = machine::current().drive_folder('C');
  std::ofstream(drive + "/share-a.txt") << "a\n";
  const std::uint32_t a_byte = share_byte_of(drive + "/share-a.txt");
  std::string b_name;
  for (int n = 0; n < 64 && b_name.empty(); ++n) {
    const std::string name = "share-b" + std::to_string(n) + ".txt";
    std::ofstream(drive + "/" + name) << "b\n";
    if (share_byte_of(drive + "/" + name) != a_byte) b_name = name;
  }
  ASSERT_FALSE(b_name.empty());
  const std::wstring b_path = L"C:\\" + from_utf8(b_name);
  ASSERT_EQ(open_for_reading(b_path), 0u);  // the gate and its line made
  detail::set_gate_wait_limit_for_tests(30s);

  // The waiters started first: their 30 s run from their opens on.
  std::vector<child_process> waiters;
  for (int k = 0; k < 6; ++k) waiters.push_back(child_process::start("open_file_once", {"C:\\share-a.txt"}));
  for (auto& waiter : waiters) ASSERT_EQ(waiter.read_line_unless_hung(60s).value_or("none"), "ready");
  auto holder = child_process::start("hold_share_byte", {objects_folder() + "/share_modes.gate", std::to_string(a_byte)});
  ASSERT_EQ(holder.read_line_unless_hung(60s).value_or("none"), "held");
  ASSERT_TRUE(kvn::testing::stop_child(holder.pid()));
  // The same row with nobody waiting for A.
  const auto alone = worst_of_opens(b_path, 20);
  for (auto& waiter : waiters) {
    waiter.write_line("go");
    ASSERT_EQ(waiter.read_line_unless_hung(60s).value_or("none"), "waiting");
  }
  std::vector<std::future<DWORD>> here;
  for (int k = 0; k < 3; ++k)
    here.push_back(std::async(std::launch::async, [] { return open_for_reading(L"C:\\share-a.txt"); }));
  // Every waiter in its line: the six processes and this one hold places of A's key.
  {
    outside_line line(objects_folder() + "/share_modes.gate", 0);
    ASSERT_NE(line.words, nullptr);
    const std::uint32_t key = a_byte & ((1u << detail::fair_line_key_bits) - 1);
    EXPECT_TRUE(seen_within_60s([&] {
      int places = 0;
      for (const auto& place : line.words->place) {
        const std::uint32_t word = place.load();
        if (word != 0 && (word & ((1u << detail::fair_line_key_bits) - 1)) == key) ++places;
      }
      return places >= 7;
    })) << "not every waiter for A took its place";
  }
  const auto waited = worst_of_opens(b_path, 20);
  std::printf("B's worst open: %lld ms alone, %lld ms with A's waiters\n", static_cast<long long>(alone.count()),
              static_cast<long long>(waited.count()));
  EXPECT_LT(waited, std::max<std::chrono::milliseconds>(alone * 4, 300ms));
  holder.kill(SIGCONT);
  holder.write_line("let go");
  EXPECT_EQ(holder.wait_for_unless_hung(60s).value_or(-1), 0);
  for (auto& call : here) EXPECT_EQ(call.get(), 0u);
  for (auto& waiter : waiters) {
    EXPECT_EQ(waiter.read_line_unless_hung(60s).value_or("none"), "0");
    EXPECT_EQ(waiter.wait_for_unless_hung(60s).value_or(-1), 0);
  }
  detail::set_gate_wait_limit_for_tests(0ms);
}

// --- lines set right ----------------------------------------------------------------------

DWORD create_mutex(const std::wstring& name) {
  HANDLE h = CreateMutexW(nullptr, FALSE, (L"Global\\lines-" + name).c_str());
  const DWORD error = GetLastError();
  if (h == nullptr) return error;
  CloseHandle(h);
  return 0;
}

// The worst call of 4 threads making and closing named mutexes for `seconds`; every call
// answers 0.
std::chrono::milliseconds worst_of_calls(std::chrono::seconds seconds, const std::wstring& tag) {
  std::atomic<std::int64_t> worst{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  const auto until = gate_clock::now() + seconds;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; gate_clock::now() < until; ++n) {
        const auto started = gate_clock::now();
        if (create_mutex(tag + std::to_wstring(t) + L"-" + std::to_wstring(n % 4)) != 0) failed.fetch_add(1);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(gate_clock::now() - started).count();
        std::int64_t seen = worst.load();
        while (took > seen && !worst.compare_exchange_weak(seen, took)) {
        }
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  return std::chrono::milliseconds(worst.load());
}

// Another account's garbling of the namespace lock's line while the machine was opened (a
// hand-over asked twelve days ahead, a counter far from its places, places of tickets
// never handed out): after the close the owner's calls are as fast as before it.
TEST(FairLine, AGarbledLineCostsTheOwnersCallsNothingAfterTheClose) {
  ASSERT_EQ(create_mutex(L"warm-up"), 0u);
  const auto untouched = worst_of_calls(3s, L"untouched-");
  const std::string root = machine::current().root();
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
  fit_machine(machine::current());
  {
    outside_line line(objects_folder() + "/.namespace.lock", 0);
    ASSERT_NE(line.words, nullptr);
    fair_line_words& words = *line.words;
    words.next.store(words.next.load() + 0x40000000u);
    words.handover.store(words.next.load() - 3);
    words.asked_at.store(now_ms() + 12u * 24 * 3600 * 1000);
    for (std::uint32_t index = 0; index < fair_line_places; index += 3)
      words.place[index].store(detail::fair_line_place_word(words.next.load() + 1000 + index, 0));
  }
  ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
  fit_machine(machine::current());
  {
    outside_line line(objects_folder() + "/.namespace.lock", 0);
    ASSERT_NE(line.words, nullptr);
    EXPECT_EQ(line.words->handover.load(), 0u);
  }
  const auto after = worst_of_calls(3s, L"after-");
  std::printf("worst call: %lld ms untouched, %lld ms after the close\n", static_cast<long long>(untouched.count()),
              static_cast<long long>(after.count()));
  EXPECT_LT(after, std::max<std::chrono::milliseconds>(untouched * 3, 200ms));
}

// A gate file cut to 0 under its mapped line gets its line again at its next wait.
TEST(FairLine, AGateFileCutShortGetsItsLineAgainAtItsNextWait) {
  ASSERT_EQ(create_mutex(L"cut-warm-up"), 0u);
  const std::string path = objects_folder() + "/.namespace.lock";
  const auto contend = [&](const std::wstring& tag) {
    // The lock held from outside a moment, so that calls wait in the line.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    std::vector<std::future<DWORD>> calls;
    std::atomic<pid_t> threads[4] = {};
    for (int t = 0; t < 4; ++t)
      calls.push_back(std::async(std::launch::async, [&, t] {
        threads[t] = ::gettid();
        return create_mutex(tag + std::to_wstring(t));
      }));
    EXPECT_TRUE(seen_within_60s([&] {
      return std::all_of(std::begin(threads), std::end(threads), [](const auto& tid) { return tid != 0 && asleep(tid); });
    })) << "the calls did not all wait for the lock";
    ::flock(fd, LOCK_UN);
    ::close(fd);
    for (auto& call : calls) EXPECT_EQ(call.get(), 0u);
  };
  contend(L"cut-before-");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_GE(st.st_size, 4096);
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  contend(L"cut-touch-");  // the cut is met (its mapping reads zeros) and the line mapped again
  contend(L"cut-after-");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_GE(st.st_size, 4096);
  std::uint32_t next = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, &next, sizeof next, 0), static_cast<ssize_t>(sizeof next));
  ::close(fd);
  EXPECT_GT(next, 0u) << "no waiter took a ticket of the line since the cut";
}

}  // namespace
}  // namespace kvn::platform
