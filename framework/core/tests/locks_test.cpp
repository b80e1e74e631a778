/*
 * Covers the timeout conversion, the recursive reader/writer mutex, the SRW lock guards, the
 * handle owners and the critical section. Lock states that another thread must reach are polled
 * through a probe into the mutex's fields, so no test relies on one fixed delay. Two process-wide
 * hooks are involved: a replaced operator new that fails one allocation on request, and the
 * shutdown query pointer, which its test swaps and puts back. Whether a handle is still open is
 * judged by whether SetEvent works on it.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "framework/core/critical_section.h"
#include "framework/core/exceptions.h"
#include "framework/core/handle_wrappers.h"
#include "framework/core/recursive_shared_mutex.h"
#include "framework/core/srw_guards.h"
#include "framework/core/universal_timeout.h"
#include "platform/base/errors.h"
#include "platform/sync/event.h"
#include "platform/threads/thread.h"

namespace {

// When set, the calling thread's next allocation through the plain operator new fails.
thread_local bool t_fail_next_allocation = false;

}  // namespace

// The program's operator new: the next one in the lookup order (the sanitizer's or the
// C++ library's), except for an allocation a test makes fail.
void* operator new(std::size_t size) {
  // The flag is cleared before the throw, so just one allocation fails and those made while the
  // exception is handled succeed.
  if (t_fail_next_allocation) {
    t_fail_next_allocation = false;
    throw std::bad_alloc();
  }
  using allocate = void* (*)(std::size_t);
  // RTLD_NEXT skips this definition; calling operator new here by its ordinary name would recurse.
  // "_Znwm" is its mangled name for a 64-bit size, and the lookup is done once.
  static const auto next = reinterpret_cast<allocate>(dlsym(RTLD_NEXT, "_Znwm"));
  return next(size);
}

namespace kvn::threading {

// Reads the mutex's state under its critical section.
struct recursive_shared_mutex_probe {
  // The owner is set both while a writer holds the mutex and while it still waits for readers to
  // leave, so true alone doesn't say which.
  static bool write_pending_or_held(recursive_shared_mutex& m) {
    critical_section_lock hold(m.section_);
    return m.owner_ != recursive_shared_mutex::no_owner;
  }
  static std::size_t readers(recursive_shared_mutex& m) {
    critical_section_lock hold(m.section_);
    return m.readers_.size();
  }
};

namespace {

using probe = recursive_shared_mutex_probe;

// Waits (bounded) until `condition` holds; for states another thread reaches.
template <typename Condition>
bool eventually(Condition condition) {
  // 20000 rounds of at least 100 microseconds give the other thread two seconds or more. The check
  // after the loop catches a state reached during the last sleep.
  for (int i = 0; i < 20000; ++i) {
    if (condition()) return true;
    std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return condition();
}

TEST(UniversalTimeout, ToMilliseconds) {
  struct Case {
    std::int64_t microseconds;
    DWORD milliseconds;
  };
  // Fractions are dropped (999 gives 0) and negative times become 0. At the top, (2^32 * 1000 - 1)
  // / 1000 is 4294967295, or 0xFFFFFFFF, the largest DWORD and also the value of INFINITE; longer
  // times are clamped to it.
  const Case cases[] = {
      {0, 0},
      {-1, 0},
      {INT64_MIN, 0},
      {999, 0},
      {1000, 1},
      {5000000, 5000},
      {(std::int64_t{1} << 32) * 1000 - 1, 0xFFFFFFFF - 0},
      {(std::int64_t{1} << 32) * 1000, INFINITE},
      {INT64_MAX, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.microseconds);
    EXPECT_EQ(universal_timeout(c.microseconds).to_milliseconds(), c.milliseconds);
  }
  EXPECT_TRUE(universal_timeout::infinite().is_infinite());
  // A default timeout holds the largest count, which the last row above converts to INFINITE.
  EXPECT_EQ(universal_timeout().count(), INT64_MAX);
}

TEST(RecursiveSharedMutex, WriterReentersAndReads) {
  recursive_shared_mutex m;
  m.lock();
  m.lock();
  // The writing thread may also read. Each lock call needs its own release, so after the two
  // shared releases and one unlock() below, one write hold remains.
  m.lock_shared();
  m.lock_shared();
  m.unlock_shared();
  m.unlock_shared();
  m.unlock();
  std::atomic<bool> other_got_it{false};
  std::thread other([&] {
    m.lock_shared();
    other_got_it = true;
    m.unlock_shared();
  });
  ASSERT_TRUE(probe::write_pending_or_held(m));
  EXPECT_FALSE(other_got_it.load());  // one write release is still outstanding
  m.unlock();
  other.join();
  EXPECT_TRUE(other_got_it.load());
  EXPECT_FALSE(probe::write_pending_or_held(m));
}

TEST(RecursiveSharedMutex, ReaderCannotUpgradeAndKeepsItsReadLock) {
  recursive_shared_mutex m;
  m.lock_shared();
  // A writer waits until the readers are gone, and here the caller is one of them, so the wait
  // could never end. lock() throws instead.
  try {
    m.lock();
    FAIL() << "no exception";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_EQ(e.code(), -1);
    EXPECT_NE(std::strstr(e.what(), "try_set_exclusive_mode"), nullptr) << e.what();
  }
  // The refused upgrade must leave no trace: the read lock is still counted and no writer is
  // marked as pending.
  EXPECT_EQ(probe::readers(m), 1u);
  EXPECT_FALSE(probe::write_pending_or_held(m));

  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    m.lock();
    writer_in = true;
    m.unlock();
  });
  // Seeing the pending writer first proves that its thread has reached lock(), which gives the
  // next check its meaning.
  ASSERT_TRUE(eventually([&] { return probe::write_pending_or_held(m); }));
  EXPECT_FALSE(writer_in.load());  // the read lock still holds the writer off
  m.unlock_shared();
  writer.join();
  EXPECT_TRUE(writer_in.load());
}

TEST(RecursiveSharedMutex, WaitingWriterLetsHoldersReadAndHoldsNewReadersOff) {
  recursive_shared_mutex m;
  m.lock_shared();
  std::atomic<bool> writer_in{false};
  std::atomic<bool> release_writer{false};
  std::thread writer([&] {
    m.lock();
    writer_in = true;
    while (!release_writer) std::this_thread::yield();
    m.unlock();
  });
  // The writer must already be waiting when the second read lock is taken, or the test would only
  // show two ordinary read locks.
  ASSERT_TRUE(eventually([&] { return probe::write_pending_or_held(m); }));
  // The holder takes a second read lock although a writer waits.
  m.lock_shared();
  // Two entries for one thread: holds are counted per lock call, not per thread.
  EXPECT_EQ(probe::readers(m), 2u);

  std::atomic<bool> reader_in{false};
  std::thread reader([&] {
    m.lock_shared();
    reader_in = true;
    m.unlock_shared();
  });
  // One of the two read locks goes; the other still keeps the writer out.
  m.unlock_shared();
  EXPECT_FALSE(writer_in.load());
  m.unlock_shared();
  ASSERT_TRUE(eventually([&] { return writer_in.load(); }));
  EXPECT_FALSE(reader_in.load());  // new readers wait behind the writer
  release_writer = true;
  writer.join();
  reader.join();
  EXPECT_TRUE(reader_in.load());
}

TEST(RecursiveSharedMutex, GuardsAndForeignReleases) {
  recursive_shared_mutex m;
  m.unlock_shared();  // not held: ignored
  {
    recursive_read_guard read(m);
    EXPECT_EQ(probe::readers(m), 1u);
    read.unlock();
    EXPECT_EQ(probe::readers(m), 0u);
  }
  {
    recursive_write_guard write(m);
    EXPECT_TRUE(probe::write_pending_or_held(m));
  }
  EXPECT_FALSE(probe::write_pending_or_held(m));
}

BOOLEAN shutting_down() { return TRUE; }

TEST(SrwGuards, ShutdownAwareReleaseIsSkippedDuringShutdown) {
  // Looked up from the system's ntdll.dll at start-up.
  ASSERT_NE(rtl_dll_shutdown_in_progress, nullptr);
  EXPECT_FALSE(dll_shutdown_in_progress());
  // The pointer is shared by the whole process, so it is saved here and restored at the end for
  // later tests.
  const auto system_query = rtl_dll_shutdown_in_progress;
  SRWLOCK lock = SRWLOCK_INIT;
  { srw_exclusive_lock_unless_shutdown guard(lock); }
  // SRW locks can't be asked for their state, so a try-acquire serves as the test: it succeeds
  // only when nobody holds the lock, and must then be undone.
  EXPECT_TRUE(TryAcquireSRWLockExclusive(&lock));  // released: not shutting down
  ReleaseSRWLockExclusive(&lock);

  // With the query answering TRUE, the next guard's destructor leaves the lock held.
  rtl_dll_shutdown_in_progress = &shutting_down;
  { srw_shared_lock_unless_shutdown guard(lock); }
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));  // still held shared
  // Released by hand because the guard skipped it. Otherwise the exclusive guard on the next line
  // would wait forever on this same thread.
  ReleaseSRWLockShared(&lock);
  { srw_exclusive_lock guard(lock); }  // the plain guard always releases
  EXPECT_TRUE(TryAcquireSRWLockExclusive(&lock));
  ReleaseSRWLockExclusive(&lock);
  rtl_dll_shutdown_in_progress = nullptr;  // a missing export counts as "not shutting down"
  { srw_shared_lock_unless_shutdown guard(lock); }
  EXPECT_TRUE(TryAcquireSRWLockExclusive(&lock));
  ReleaseSRWLockExclusive(&lock);
  rtl_dll_shutdown_in_progress = system_query;
}

int g_closes = 0;
// Tells basic_handle which value means "no handle" and how to close one, and counts the closes.
struct counting_traits {
  static HANDLE invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(HANDLE handle) noexcept {
    ++g_closes;
    CloseHandle(handle);
  }
};

TEST(HandleWrappers, CloseExactlyOnce) {
  g_closes = 0;
  {
    wrappers::basic_handle<HANDLE, counting_traits> invalid(INVALID_HANDLE_VALUE);
    invalid.close();
  }
  EXPECT_EQ(g_closes, 0);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  {
    wrappers::basic_handle<HANDLE, counting_traits> owner(event);
    // The move leaves the source without a handle. Although both objects are destroyed and close()
    // is also called directly, the count ends at 1.
    auto moved = std::move(owner);
    EXPECT_EQ(moved.get(), event);
    moved.close();
    EXPECT_EQ(moved.get(), INVALID_HANDLE_VALUE);
  }
  EXPECT_EQ(g_closes, 1);
  EXPECT_FALSE(SetEvent(event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The first event has two owners once the copy is made. Resetting `shared` leaves it open for
  // `copy`, and resetting `copy` removes the last owner and closes it.
  wrappers::basic_shared_handle shared(first);
  wrappers::basic_shared_handle copy = shared;
  shared.reset(second);
  EXPECT_TRUE(SetEvent(first));  // the copy still owns it
  copy.reset();
  EXPECT_FALSE(SetEvent(first));
  EXPECT_TRUE(SetEvent(shared.get()));
  { wrappers::win_handle null_handle(nullptr); }
  { find_handle_holder no_search(INVALID_HANDLE_VALUE); }  // closes nothing
}

TEST(HandleWrappers, SharedHandleClosesWhatItCouldNotHold) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  // Taking the handle needs an allocation for the shared ownership. If that fails, the handle is
  // closed before the exception leaves, since the caller gets no object that could close it.
  t_fail_next_allocation = true;
  EXPECT_THROW(wrappers::basic_shared_handle{event}, std::bad_alloc);
  // A cleared flag proves that the constructor did try to allocate, so the exception came from the
  // intended place.
  EXPECT_FALSE(t_fail_next_allocation);
  EXPECT_FALSE(SetEvent(event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  HANDLE kept = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE refused = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  wrappers::basic_shared_handle shared(kept);
  // A failed reset closes the new handle but leaves the old one owned and open.
  t_fail_next_allocation = true;
  EXPECT_THROW(shared.reset(refused), std::bad_alloc);
  EXPECT_FALSE(SetEvent(refused));
  EXPECT_EQ(shared.get(), kept);
  EXPECT_TRUE(SetEvent(kept));
}

TEST(CriticalSection, ExcludesOtherThreads) {
  critical_section section;
  int counter = 0;
  std::thread threads[4];
  for (auto& t : threads)
    t = std::thread([&] {
      // 4 threads times 10000 rounds make 40000; an increment lost to a race would leave less.
      for (int i = 0; i < 10000; ++i) {
        critical_section_lock hold(section);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
  section.lock();
  section.lock();  // recursive
  // The owner may enter again through try_lock() too. That makes three levels, hence three
  // releases.
  EXPECT_TRUE(section.try_lock());
  section.unlock();
  section.unlock();
  section.unlock();
}

}  // namespace
}  // namespace kvn::threading
