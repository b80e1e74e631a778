/*
 * Ends blocking pipe calls whose time has run out or whose owner gave up. A PeerDeadline keeps its
 * entry registered with one process-wide watchdog for as long as it lives; the watchdog's thread
 * sleeps until the nearest deadline, marks passed entries expired and cancels the I/O on their
 * handles. One lock guards the entries, their expired flags and the set of stopping owners.
 */
#include "pipelane/impl/peer_deadline.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/files/io_object.h"

namespace pipelane {

struct PeerDeadline::Entry {
  const void* owner;
  HANDLE pipe;
  std::chrono::steady_clock::time_point deadline;
  bool limited;
  bool expired;
};

namespace {

using Clock = std::chrono::steady_clock;
// How often the calls on an expired handle are cancelled again.
constexpr auto kRecancelPeriod = std::chrono::milliseconds(20);

class Watchdog {
 public:
  static Watchdog& Instance() {
    // Never destroyed: listener threads may still arm limits while the process exits.
    static auto* watchdog = new Watchdog();
    return *watchdog;
  }

  void Arm(PeerDeadline::Entry* entry) {
    std::lock_guard guard(m_lock);
    if (m_stopping.count(entry->owner) != 0) entry->expired = true;
    m_entries.insert(entry);
    // Started with the first limit; after Stop, m_quit keeps a late limit from starting it again.
    if (!m_thread.joinable() && !m_quit) m_thread = std::thread([this] { Run(); });
    // The new deadline may be earlier than the one the thread sleeps towards.
    m_changed.notify_all();
  }

  // Once this returns, Run can no longer reach the entry, so the caller may delete it.
  void Disarm(PeerDeadline::Entry* entry) {
    std::lock_guard guard(m_lock);
    m_entries.erase(entry);
  }

  bool Expired(const PeerDeadline::Entry* entry) {
    std::lock_guard guard(m_lock);
    return entry->expired;
  }

  void CancelOwner(const void* owner, bool forever) {
    std::lock_guard guard(m_lock);
    if (forever) m_stopping.insert(owner);
    for (auto* entry : m_entries) {
      if (entry->owner != owner) continue;
      entry->expired = true;
      CancelIoEx(entry->pipe, nullptr);
    }
    m_changed.notify_all();
  }

  void Forget(const void* owner) {
    std::lock_guard guard(m_lock);
    // Owners are known by address alone: one left in the set would make the limits of a new object
    // at that address expire at once.
    m_stopping.erase(owner);
  }

  void Stop() {
    std::thread thread;
    {
      std::lock_guard guard(m_lock);
      m_quit = true;
      thread = std::move(m_thread);
      m_changed.notify_all();
    }
    // Joined without the lock, which Run needs in order to wake, see m_quit and leave.
    if (thread.joinable()) thread.join();
  }

 private:
  void Run() {
    std::unique_lock guard(m_lock);
    while (!m_quit) {
      const auto now = Clock::now();
      auto wake = Clock::time_point::max();
      for (auto* entry : m_entries) {
        // A limit of 2000 ms brings the first cancel at about 2000 ms and further ones about every
        // 20 ms until Disarm.
        if (!entry->expired && entry->limited && now >= entry->deadline) entry->expired = true;
        if (entry->expired) {
          // Cancelled under the lock: a disarmed entry's handle is never touched again.
          CancelIoEx(entry->pipe, nullptr);
          wake = std::min(wake, now + kRecancelPeriod);
        } else if (entry->limited) {
          wake = std::min(wake, entry->deadline);
        }
      }
      // No entry has a time to wait for; a notify from Arm, CancelOwner or Stop ends this sleep.
      if (wake == Clock::time_point::max())
        m_changed.wait(guard);
      else
        m_changed.wait_until(guard, wake);
    }
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::set<PeerDeadline::Entry*> m_entries;
  std::set<const void*> m_stopping;
  std::thread m_thread;
  bool m_quit = false;
};

}  // namespace

PeerDeadline::PeerDeadline(const void* owner, HANDLE pipe, DWORD timeoutMs)
    : m_entry(new Entry{owner, pipe, Clock::now() + std::chrono::milliseconds(timeoutMs == kNoPeerLimit ? 0 : timeoutMs),
                        timeoutMs != kNoPeerLimit, false}) {
  Watchdog::Instance().Arm(m_entry);
}

PeerDeadline::~PeerDeadline() {
  Watchdog::Instance().Disarm(m_entry);
  delete m_entry;
}

bool PeerDeadline::Expired() const { return Watchdog::Instance().Expired(m_entry); }

void CancelPeerCalls(const void* owner, bool forever) { Watchdog::Instance().CancelOwner(owner, forever); }

void ForgetOwner(const void* owner) { Watchdog::Instance().Forget(owner); }

void StopPeerWatchdog() { Watchdog::Instance().Stop(); }

}  // namespace pipelane
