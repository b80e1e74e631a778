// The process's thread pool: worker threads that run callbacks, and wait threads that
// watch kernel objects for RegisterWaitForSingleObject and the TP_WAIT objects
// (CreateThreadpoolWait and companions). As Windows' default pool, it runs up to 500
// callbacks at once, on a worker each, and starts a worker whenever work comes while
// every worker is busy, so callbacks that block never keep the next one from starting;
// beyond 500, work waits in its queue for a worker to finish. A worker idle for 10 s
// leaves. One wait thread serves up to 63 armed waits; a signalled object is acquired
// by the wait (an auto-reset event is reset) and its callback counted queued in one
// step with respect to every unregister and re-arm, so a count a wait took always
// reaches its callback.
// Differences from Windows: callback environments, cleanup groups and callback
// instances are not offered (the environment must be null or is ignored, the
// instance passed to callbacks is null), nor are SetThreadpoolThreadMaximum and
// QueueUserWorkItem (WT_EXECUTELONGFUNCTION changes nothing: every worker may block);
// UnregisterWaitEx with INVALID_HANDLE_VALUE called from inside the wait's own callback
// waits only for the wait's other callbacks instead of deadlocking; where the system
// refuses a new thread (a limit on the account's threads), the work waits in the queue
// for a worker that has one to finish.
#pragma once

#include <chrono>
#include <functional>

#include "platform/base/win_types.h"

constexpr ULONG WT_EXECUTEDEFAULT = 0x00000000;
constexpr ULONG WT_EXECUTEINIOTHREAD = 0x00000001;
constexpr ULONG WT_EXECUTEINWAITTHREAD = 0x00000004;
constexpr ULONG WT_EXECUTEONLYONCE = 0x00000008;
constexpr ULONG WT_EXECUTELONGFUNCTION = 0x00000010;
constexpr ULONG WT_EXECUTEINPERSISTENTTHREAD = 0x00000080;
constexpr ULONG WT_TRANSFER_IMPERSONATION = 0x00000100;

using WAITORTIMERCALLBACK = void (*)(PVOID context, BOOLEAN timer_or_wait_fired);

struct TP_CALLBACK_INSTANCE;
using PTP_CALLBACK_INSTANCE = TP_CALLBACK_INSTANCE*;
struct TP_CALLBACK_ENVIRON;
using PTP_CALLBACK_ENVIRON = TP_CALLBACK_ENVIRON*;
struct TP_WAIT;
using PTP_WAIT = TP_WAIT*;
using TP_WAIT_RESULT = DWORD;
using PTP_WAIT_CALLBACK = void (*)(PTP_CALLBACK_INSTANCE instance, PVOID context, PTP_WAIT wait,
                                   TP_WAIT_RESULT wait_result);

namespace kvn::platform {

class thread_pool {
 public:
  static thread_pool& instance();
  // Hands work to the worker that went idle last, else queues it and starts a worker
  // while fewer than `max_workers` run. Never blocks and never fails: work the system
  // gave no new thread for waits in the queue for a running worker.
  void submit(std::function<void()> work);

  // The most workers at once (Windows' default pool's limit).
  static constexpr unsigned max_workers = 500;
  // How long a worker waits for work before it leaves.
  static constexpr std::chrono::milliseconds idle_timeout{10000};

 private:
  thread_pool() = default;
  void worker();
};

namespace detail {
// Test hooks (null: none): called by a queued callback of a wait just before it
// starts (before it finds whether it was cancelled), by UnregisterWaitEx once the
// wait is disarmed, before it waits for or counts its callbacks, and by a wait thread
// whose wait took from an object, before it counts the callback queued.
void set_wait_callback_start_hook_for_testing(void (*hook)());
void set_wait_unregistered_hook_for_testing(void (*hook)());
void set_wait_took_hook_for_testing(void (*hook)());
// Test hooks: how long an idle worker waits before it leaves from its next idle wait on
// (zero: thread_pool::idle_timeout), and how many workers run now.
void set_pool_idle_timeout_for_testing(std::chrono::milliseconds timeout);
unsigned pool_workers_for_testing();
}  // namespace detail

}  // namespace kvn::platform

// Registers a wait: `callback` runs on a pool thread with FALSE when the object is
// signalled and TRUE when `milliseconds` pass first; the wait re-arms after each
// callback unless WT_EXECUTEONLYONCE. FALSE with ERROR_INVALID_HANDLE for an object
// that can't be waited on, ERROR_INVALID_PARAMETER for a null output or callback. A
// named object whose shared record is damaged is never signalled: the time-out still
// calls back (also for SetThreadpoolWait), and a wait without one stays registered.
BOOL RegisterWaitForSingleObject(PHANDLE new_wait_object, HANDLE object, WAITORTIMERCALLBACK callback, PVOID context,
                                 ULONG milliseconds, ULONG flags);
// Ends a registered wait; a callback already queued still runs. completion_event:
// null returns at once (FALSE with ERROR_IO_PENDING when a callback is queued or
// running); INVALID_HANDLE_VALUE returns once the queued and running callbacks have
// returned; an event handle is signalled then.
BOOL UnregisterWaitEx(HANDLE wait_handle, HANDLE completion_event);
BOOL UnregisterWait(HANDLE wait_handle);

// Null with the last error on failure. The environment is ignored.
PTP_WAIT CreateThreadpoolWait(PTP_WAIT_CALLBACK callback, PVOID context, PTP_CALLBACK_ENVIRON environment);
// Arms the wait once (a signalled object or the timeout queues one callback, with
// WAIT_OBJECT_0, WAIT_ABANDONED_0 or WAIT_TIMEOUT); a null object disarms it. The
// timeout: null waits without limit, a negative FILETIME is relative (100 ns
// units), a positive one an absolute system time, zero times out at once.
void SetThreadpoolWait(PTP_WAIT wait, HANDLE object, PFILETIME timeout);
// Waits for the wait's callbacks to return, the callback of a count its wait took
// just now included; with cancel_pending, queued callbacks that have not started are
// dropped (and what their waits took is lost, as on Windows).
void WaitForThreadpoolWaitCallbacks(PTP_WAIT wait, BOOL cancel_pending);
// Disarms and releases the wait; running callbacks finish on their own.
void CloseThreadpoolWait(PTP_WAIT wait);
