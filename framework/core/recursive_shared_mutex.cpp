/*
 * Keeps the owning writer, its recursion count and one thread id for each held read lock, all
 * guarded by section_, and waits on two events outside it. A writer first claims owner_, which
 * stops new readers, then waits until the existing readers have left. The events are only hints:
 * after each wait the state is checked again under section_, so a timeout or an old signal does no
 * harm.
 */
#include "framework/core/recursive_shared_mutex.h"

#include <algorithm>

#include "framework/core/exceptions.h"
#include "platform/base/errors.h"
#include "platform/sync/event.h"
#include "platform/base/handle_table.h"
#include "platform/threads/thread.h"
#include "platform/sync/wait.h"

namespace kvn::threading {

namespace {

constexpr DWORD kPollMilliseconds = 5000;

HANDLE create_event(BOOL manual_reset, BOOL initially_set) {
  HANDLE event = CreateEventW(nullptr, manual_reset, initially_set, nullptr);
  if (event == nullptr) throw kvn::exceptions::error(static_cast<int>(GetLastError()), "Cannot create event");
  return event;
}

}  // namespace

recursive_shared_mutex::recursive_shared_mutex() {
  readers_gone_ = create_event(FALSE, FALSE);
  try {
    writer_free_ = create_event(TRUE, TRUE);
  } catch (...) {
    // The destructor doesn't run when a constructor throws, so the first handle must be closed
    // here.
    CloseHandle(readers_gone_);
    throw;
  }
}

recursive_shared_mutex::~recursive_shared_mutex() {
  CloseHandle(readers_gone_);
  CloseHandle(writer_free_);
}

void recursive_shared_mutex::lock_shared() {
  const DWORD self = GetCurrentThreadId();
  for (;;) {
    {
      critical_section_lock hold(section_);
      if (owner_ == self || owner_ == no_owner || std::find(readers_.begin(), readers_.end(), self) != readers_.end()) {
        readers_.push_back(self);
        return;
      }
      // Reset under section_, where unlock also sets it, so a release between here and the wait
      // isn't lost.
      ResetEvent(writer_free_);
    }
    WaitForSingleObject(writer_free_, kPollMilliseconds);
  }
}

void recursive_shared_mutex::unlock_shared() noexcept {
  const DWORD self = GetCurrentThreadId();
  critical_section_lock hold(section_);
  // Removes one entry only, so nested read locks need as many unlocks. Order doesn't matter: [5,
  // 7, 9] released by thread 5 becomes [9, 7].
  auto it = std::find(readers_.begin(), readers_.end(), self);
  if (it == readers_.end()) return;
  *it = readers_.back();
  readers_.pop_back();
  if (readers_.empty()) SetEvent(readers_gone_);
}

bool recursive_shared_mutex::is_locked_shared_by_this_thread() noexcept {
  const DWORD self = GetCurrentThreadId();
  critical_section_lock hold(section_);
  return std::find(readers_.begin(), readers_.end(), self) != readers_.end();
}

void recursive_shared_mutex::lock() {
  const DWORD self = GetCurrentThreadId();
  for (;;) {
    {
      critical_section_lock hold(section_);
      if (owner_ == self) {
        ++recursion_;
        break;
      }
      // Without the throw the thread would wait for its own read lock to end. The owner check
      // comes first, so a writer that also holds read locks can still re-enter.
      if (std::find(readers_.begin(), readers_.end(), self) != readers_.end())
        throw kvn::exceptions::error(
            "kvn::threading::recursive_shared_mutex::try_set_exclusive_mode: writer lock is not enabled when thread "
            "holds reader lock.");
      if (owner_ == no_owner) {
        owner_ = self;
        recursion_ = 1;
        break;
      }
      ResetEvent(writer_free_);
    }
    WaitForSingleObject(writer_free_, kPollMilliseconds);
  }
  // The writer owns the lock; readers that were in drain out before it proceeds.
  for (;;) {
    {
      critical_section_lock hold(section_);
      // Above 1 the call is a re-entry, and readers_ may hold the writer's own id, which waiting
      // here would never clear.
      if (recursion_ > 1 || readers_.empty()) return;
    }
    WaitForSingleObject(readers_gone_, kPollMilliseconds);
  }
}

void recursive_shared_mutex::unlock() noexcept {
  critical_section_lock hold(section_);
  if (--recursion_ < 1) {
    owner_ = no_owner;
    SetEvent(writer_free_);
    SetEvent(readers_gone_);
  }
}

void shared_lock_release(recursive_shared_mutex* mutex, bool& owns) noexcept {
  if (owns && mutex != nullptr) mutex->unlock_shared();
  owns = false;
}

}  // namespace kvn::threading
