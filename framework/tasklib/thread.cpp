/*
 * Runs a body on its own system thread and lets others cancel it, wake it and wait for its end.
 * start() creates the thread suspended, publishes its id and handle, lists it in the registry and
 * then resumes it; on_start and on_end bracket the run on the new thread. Atomic flags in the
 * ended state settle the race between starting and cancelling, and an event announces the end. The
 * registry cancels and awaits the listed threads at process exit. Timeouts are microseconds,
 * except in sleep and wait_any, which take milliseconds.
 */
#include "framework/tasklib/thread.h"

#include <cerrno>
#include <chrono>
#include <limits>

#include "framework/core/at_exit_actions.h"
#include "framework/core/dump_request.h"
#include "framework/core/module_exportable.h"
#include "framework/core/singleton.h"
#include "framework/core/srw_guards.h"
#include "framework/core/text_conversion.h"
#include "framework/core/universal_timeout.h"
#include "framework/tasklib/canceled_exception.h"
#include "framework/tasklib/detail/task_log.h"
#include "framework/tasklib/detail/thread_description.h"
#include "framework/tasklib/this_task_cancellation.h"
#include "platform/base/errors.h"
#include "platform/sync/event.h"
#include "platform/exceptions/exception.h"
#include "platform/exceptions/guarded.h"
#include "platform/loader/module.h"
#include "platform/base/ntstatus.h"
#include "platform/system/system_time.h"
#include "platform/threads/thread.h"
#include "platform/threads/thread_native.h"
#include "platform/sync/wait.h"

namespace kvn::tasklib {
namespace {

constexpr const char* thread_source_id = "E4952F1C";
constexpr std::int64_t infinite = std::numeric_limits<std::int64_t>::max();
// How long a wait lasts before it looks at why the thread has not ended (30 s;
// a test hook may shorten it).
std::atomic<std::int64_t> stall_check_period_us{30000000};

// These three are set by exchange(true), so just the first occurrence in the process requests a
// dump.
std::atomic<bool> dll_unload_start_reported{false};
std::atomic<bool> ended_mismatch_reported{false};
std::atomic<bool> start_stall_reported{false};

// Manual reset, because the end of a thread must stay visible to any number of waiters and a wake
// must last until it is consumed.
HANDLE make_manual_event() {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) throw kvn::exceptions::error(static_cast<int>(GetLastError()), "Cannot create event");
  return event;
}

// Null when the state is empty or of another type. The pointer is borrowed: it is valid only while
// some shared_ptr still holds the state.
impl::thread_ended_state* as_thread_state(const std::shared_ptr<ended_state_ifc>& state) noexcept {
  return dynamic_cast<impl::thread_ended_state*>(state.get());
}

// Whether the C runtime of the library holding this code is shutting down while
// that library is not the main program (a thread must not start then).
bool starting_during_dll_unload() noexcept {
  if (!kvn::lifetime::impl::at_exit_actions::runtime_exit_started.load()) return false;
  // The address of this very function identifies the module that contains the code. If that is the
  // main program, the answer is false and threads may still start.
  HMODULE own = kvn::mi::get_module_handle(reinterpret_cast<const void*>(&starting_during_dll_unload));
  return own != nullptr && own != GetModuleHandleW(nullptr);
}

std::string own_module_path() {
  char path[1024] = {};
  GetModuleFileNameA(kvn::mi::get_module_handle(reinterpret_cast<const void*>(&own_module_path)), path,
                     sizeof(path));
  // Keeps the text terminated when the path is longer than the buffer; it is then cut to 1023
  // characters.
  path[sizeof(path) - 1] = 0;
  return path;
}

// Gets a raw pointer, so the object must be kept alive by the reference that start() stores in
// keep_alive().
unsigned thread_procedure(void* argument) {
  static_cast<thread*>(argument)->run(true);
  return 0;
}

// Names the current thread for debuggers the old way: a debugger exception
// with the name record, continued at once.
void name_thread_legacy(const std::string& name) {
  // The record only borrows the name's characters. That is enough, because the exception has been
  // dealt with before this function returns, with or without a debugger.
  const ULONG_PTR record[3] = {0x1000, reinterpret_cast<ULONG_PTR>(name.c_str()),
                               static_cast<ULONG_PTR>(GetCurrentThreadId())};
  kvn::platform::guarded([&] { RaiseException(0x406D1388, 0, 3, record); },
                         kvn::platform::execute_handler_filter);
}

}  // namespace

namespace impl {

thread_ended_state::thread_ended_state() : ended_event_(make_manual_event()) {}

// Tests `refused` and sets `bits` as one atomic step, and returns false with nothing changed if a
// refused flag is present. cancel() relies on this: it can mark a thread as cancelled before its
// start only while flag_started is still clear. A failed exchange reloads `current`, so the test
// is repeated on the new value.
bool thread_ended_state::set_flags(std::uint32_t bits, std::uint32_t refused) noexcept {
  std::uint32_t current = flags_.load();
  do {
    if ((current & refused) != 0) return false;
  } while (!flags_.compare_exchange_weak(current, current | bits));
  return true;
}

// The flag comes before the event: a waiter released by the event reads the flag and would
// otherwise report a mismatch.
void thread_ended_state::set_ended() {
  set_flags(flag_ended);
  SetEvent(ended_event_.get());
}

bool thread_ended_state::thread_died() {
  const auto handle = get_running_thread_handle();
  if (!handle) return false;
  // When both objects are signalled the lower index wins, so a thread that announced its end
  // before leaving is not taken for a dead one.
  const HANDLE objects[2] = {ended_event_.get(), handle.get()};
  const DWORD result = WaitForMultipleObjects(2, objects, FALSE, 0);
  return result != WAIT_TIMEOUT && result != WAIT_OBJECT_0;
}

void thread_ended_state::set_running_thread(DWORD, const kvn::wrappers::basic_shared_handle& handle) {
  kvn::threading::critical_section_lock guard(lock_);
  thread_handle_ = handle;
}

kvn::wrappers::basic_shared_handle thread_ended_state::get_running_thread_handle() {
  kvn::threading::critical_section_lock guard(lock_);
  return thread_handle_;
}

// Waits in two stages: first for at most the stall check period, then, after a look at the flags,
// for what is left of the timeout. Returns true when the thread has ended, false on timeout or
// when its run never began, and throws if it was never started.
bool thread_ended_state::wait(std::int64_t timeout) {
  if (kvn::threading::dll_shutdown_in_progress()) return true;
  const auto handle = get_running_thread_handle();
  if (!handle) {
    // A thread cancelled before it was ever started has ended all the same.
    if ((flags() & flag_ended) != 0) return true;
    throw thread_not_started();
  }
  const bool unlimited = timeout == infinite;
  const auto start = std::chrono::steady_clock::now();
  // A thread cancelled before its run began was marked ended at once, but its
  // system thread still passes through its (empty) run: wait for that thread
  // itself, so that nothing it touches goes away under it.
  const bool cancelled_early = (flags() & flag_cancelled_before_start) != 0;
  const HANDLE objects[2] = {ended_event_.get(), handle.get()};
  // In the early-cancelled case the array is entered at its second element, so the thread handle
  // becomes index 0; otherwise index 0 is the ended event and index 1 the thread.
  const HANDLE* waited = cancelled_early ? objects + 1 : objects;
  const DWORD waited_count = cancelled_early ? 1 : 2;
  const DWORD thread_index = cancelled_early ? WAIT_OBJECT_0 : WAIT_OBJECT_0 + 1;
  const std::int64_t stall_check_us = stall_check_period_us.load();
  // With a 30 s period, a 50 s timeout waits 30 s here and about 20 s below, while a 5 s timeout
  // is spent entirely here.
  const std::int64_t first = unlimited ? stall_check_us : std::min(timeout, stall_check_us);
  DWORD result = WaitForMultipleObjects(waited_count, waited, FALSE,
                                        kvn::threading::universal_timeout(first).to_milliseconds());
  if (result == WAIT_TIMEOUT) {
    if (!unlimited && timeout < stall_check_us) return false;
    // Read afresh, since the thread may have started or been cancelled during the first stage.
    const std::uint32_t seen = flags();
    if ((seen & flag_cancelled_before_start) != 0) {
      detail::write_log(7, thread_source_id, 102, "Thread was cancelled before start and was not ended even after 30s.");
      return true;
    }
    if ((seen & flag_started) == 0) {
      // The system thread exists but its run never began (blocked before it).
      // Terminating it could leave process-wide locks held, so it is left
      // alone and the wait fails.
      detail::write_log(7, thread_source_id, 110, "Thread unable to start within 30s.");
      if (!start_stall_reported.exchange(true))
        kvn::exceptions::request_dump(kvn::exceptions::dump_reason_standard, "Thread unable to start");
      return false;
    }
    std::int64_t rest = infinite;
    if (!unlimited) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
      // Clamped at 0 because the first stage can overrun the timeout. A timeout of exactly one
      // period gets here too, and then fails on the zero remainder.
      rest = timeout > spent ? timeout - spent : 0;
    }
    const DWORD rest_ms = kvn::threading::universal_timeout(rest).to_milliseconds();
    if (rest_ms == 0) return false;
    result = WaitForMultipleObjects(waited_count, waited, FALSE, rest_ms);
    if (result == WAIT_TIMEOUT) return false;
  }
  // Neither object was signalled, for instance because the wait itself failed, so the flag alone
  // decides.
  if (result != WAIT_OBJECT_0 && result != thread_index) return (flags() & flag_ended) != 0;
  // The thread handle can be signalled although nobody set the flag, when the thread left without
  // passing through on_end. That is reported, but still counts as ended.
  if ((flags() & flag_ended) == 0 && !ended_mismatch_reported.exchange(true))
    kvn::exceptions::request_dump(kvn::exceptions::dump_reason_standard,
                                  thread_died() ? "Thread was killed" : "Thread ended state mismatch");
  // The thread has announced its end; give it a moment to leave.
  if (result != thread_index) WaitForSingleObject(handle.get(), 10);
  return true;
}

// Returns the previous period so that the caller can restore it. A wait reads the period once, so
// a change affects later waits only.
std::int64_t set_stall_check_period_for_testing(std::int64_t microseconds) {
  return stall_check_period_us.exchange(microseconds);
}

}  // namespace impl

// Registry.

thread::ClassData::ClassData() {
  // At process exit the threads still listed are cancelled and awaited, so that they don't go on
  // running while the things they use are torn down.
  kvn::lifetime::impl::at_exit_actions::add(kvn::lifetime::create_at_exit_action_node(
      201002, [this] { wait_for_all_threads(infinite); }));
}

thread::ClassData& thread::class_data() {
  static kvn::lifetime::basic_singleton<ClassData, kvn::lifetime::const_longevity_traits<200>> instance;
  return instance.get();
}

// The thread must be owned by a shared_ptr, or shared_from_this() throws.
void thread::ClassData::register_thread(thread& started) {
  entry record{started.thread_id(), std::static_pointer_cast<thread>(started.shared_from_this()),
               started.ended_state_copy()};
  kvn::threading::critical_section_lock guard(lock_);
  // A cancel may have marked the thread ended between its creation and this point; it then needs
  // no entry.
  if (started.is_ended()) return;
  threads_[record.thread_id] = std::move(record);
}

void thread::ClassData::unregister_thread(DWORD thread_id) {
  kvn::threading::critical_section_lock guard(lock_);
  threads_.erase(thread_id);
}

// Null both for an id that isn't listed and for a listed thread whose object is already gone, as
// the entry doesn't keep the object alive.
std::shared_ptr<thread> thread::ClassData::find_thread(DWORD thread_id) {
  kvn::threading::critical_section_lock guard(lock_);
  auto found = threads_.find(thread_id);
  return found == threads_.end() ? nullptr : found->second.object.lock();
}

// A copy, so that cancel_all_threads can call into the threads without holding the registry lock.
thread::registry_map thread::ClassData::snapshot() {
  kvn::threading::critical_section_lock guard(lock_);
  return threads_;
}

// Picks one thread that is still to be waited for. The calling thread is skipped, since waiting
// for itself could not succeed. Threads whose run has begun come first; one that hasn't begun is
// returned only if there is no other, because waiting for it may end in the stall check.
std::optional<thread::entry> thread::ClassData::find_running_thread() {
  if (kvn::threading::dll_shutdown_in_progress()) return std::nullopt;
  const DWORD self = GetCurrentThreadId();
  std::optional<entry> not_started;
  kvn::threading::critical_section_lock guard(lock_);
  for (const auto& [id, record] : threads_) {
    if (id == self || !record.ended_state || record.ended_state->is_ended()) continue;
    auto* state = as_thread_state(record.ended_state);
    if (state == nullptr || (state->flags() & impl::thread_ended_state::flag_started) != 0) return record;
    if (!not_started) not_started = record;
  }
  return not_started;
}

// A listed calling thread is cancelled along with the others, although the search that follows
// leaves it out.
std::optional<thread::entry> thread::ClassData::cancel_all_threads() {
  if (kvn::threading::dll_shutdown_in_progress()) return std::nullopt;
  for (const auto& [id, record] : snapshot())
    if (auto running = record.object.lock()) running->cancel();
  return find_running_thread();
}

// Each round cancels again before it waits for one thread, so threads started in the meantime are
// caught as well. Gives up with false when the time is spent or when a single wait fails, which
// can happen even without a limit if a thread never began its run.
bool thread::ClassData::wait_for_all_threads(std::int64_t timeout) {
  const bool unlimited = timeout == infinite;
  // Whole milliseconds: 2500000 becomes 2500, while 700 becomes 0 and fails at once if a thread is
  // still running. Negative values count as 0.
  const std::int64_t timeout_ms = unlimited ? 0 : std::max<std::int64_t>(timeout, 0) / 1000;
  const DWORD start = GetTickCount();
  for (;;) {
    const auto record = cancel_all_threads();
    if (!record) break;
    std::int64_t left = infinite;
    if (!unlimited) {
      // Unsigned subtraction keeps the result right across the wrap: from 0xFFFFFFF0 to 0x10 gives
      // 0x20, that is 32 ms.
      const std::int64_t spent = static_cast<DWORD>(GetTickCount() - start);  // tolerates the wrap-around
      if (spent >= timeout_ms) return false;
      left = (timeout_ms - spent) * 1000;
    }
    if (!record->ended_state->wait(left)) return false;
  }
  if (unlimited || timeout != 0) {
    bool listed;
    {
      kvn::threading::critical_section_lock guard(lock_);
      listed = !threads_.empty();
    }
    // Threads that ended but have not yet removed themselves.
    if (listed) Sleep(100);
  }
  return true;
}

// Thread.

thread::thread(const std::string& name)
    : runnable(runnable_kind_thread, std::make_shared<impl::thread_ended_state>(), name),
      wake_event_(make_manual_event()) {
  // Creates the registry, and with it the exit action, before the first thread can be started.
  class_data();
}

thread::~thread() = default;

kvn::wrappers::basic_shared_handle thread::handle() const {
  kvn::threading::critical_section_lock guard(handle_lock_);
  return handle_;
}

void thread::start(std::int32_t priority) {
  // Stored before the system thread exists, because on_start reads it on the new thread.
  start_priority_ = priority;
  // Cancelled before it was started: it has ended and there is nothing to run.
  if (auto* own = as_thread_state(ended_state_copy()))
    if ((own->flags() & impl::thread_ended_state::flag_cancelled_before_start) != 0) return;
  if (starting_during_dll_unload()) {
    if (!dll_unload_start_reported.exchange(true))
      kvn::exceptions::request_dump(kvn::exceptions::dump_reason_standard, "Thread started at dll unload.");
    throw thread_start_failed_dll_unload(own_module_path(), name_copy());
  }
  std::shared_ptr<runnable> self = shared_from_this();
  // Makes the object own itself while the system thread holds a raw pointer to it. On failure the
  // reference is dropped again below, or the object would never be freed.
  keep_alive().store(self);
  unsigned id = 0;
  // Created suspended so that the id, the handle and the registry entry are in place before any of
  // the run happens; on_end needs the id to remove the entry.
  const std::uintptr_t created =
      _beginthreadex(nullptr, 0, &thread_procedure, static_cast<thread*>(this), CREATE_SUSPENDED, &id);
  if (created == 0) {
    // Both error values are read first, before other calls can overwrite them.
    const DWORD error = GetLastError();
    const int errno_value = errno;
    keep_alive().store(nullptr);
    throw thread_start_failed(name_copy(), static_cast<int>(error), errno_value);
  }
  kvn::wrappers::basic_shared_handle system_thread(reinterpret_cast<HANDLE>(created));
  thread_id_.store(id);
  {
    kvn::threading::critical_section_lock guard(handle_lock_);
    handle_ = system_thread;
  }
  if (auto state = ended_state_copy()) state->set_running_thread(id, system_thread);
  class_data().register_thread(*this);
  ResumeThread(system_thread.get());
}

// Answering for the sleep interfaces is what lets get_sleep() find this thread among the scopes on
// its stack.
void* thread::query_interface(const interface_id& id) {
  if (id == sleep_ifc_2::id) return static_cast<sleep_ifc_2*>(this);
  if (id == sleep_ifc::id) return static_cast<sleep_ifc*>(this);
  return runnable::query_interface(id);
}

// Returns whether the thread had been cancelled before this call. Works in any state: before
// start() there is no handle, so the priority part is skipped and the thread is marked ended right
// away.
bool thread::cancel() {
  const bool already = runnable::cancel();
  if (const auto system_thread = handle()) {
    // A cancelled low-priority or background thread goes back to normal
    // scheduling so that it reaches its end soon.
    LONG base = 0;
    // Each later setting is tried only if the one before it succeeded; a failure doesn't stop the
    // cancellation.
    if (NT_SUCCESS(NtSetInformationThread(system_thread.get(), ThreadBasePriority, &base, sizeof(base)))) {
      ULONG io = 2;
      if (NT_SUCCESS(NtSetInformationThread(system_thread.get(), ThreadIoPriority, &io, sizeof(io)))) {
        PAGE_PRIORITY_INFORMATION page{5};
        NtSetInformationThread(system_thread.get(), ThreadPagePriority, &page, sizeof(page));
      }
    }
  }
  // Comes after runnable::cancel(), so that a sleeper released by the event already finds itself
  // cancelled.
  wake();
  const auto state = ended_state_copy();
  if (auto* own = as_thread_state(state))
    if (own->set_flags(impl::thread_ended_state::flag_cancelled_before_start,
                       impl::thread_ended_state::flag_started))
      own->set_ended();
  return already;
}

void thread::on_start() {
  if (auto* state = as_thread_state(ended_state_copy())) {
    // Set before the other flag is read. Either cancel() sees flag_started and leaves the ending
    // to on_end, or its mark is already there and is seen on the next line.
    state->set_flags(impl::thread_ended_state::flag_started);
    if ((state->flags() & impl::thread_ended_state::flag_cancelled_before_start) != 0) return;
  }
  runnable::on_start();
  this_task_cancellation().push(static_cast<cancellation_ifc*>(this));
  const std::string name = name_copy();
  bool named = false;
  try {
    // The description function may be absent, and the conversion to wide text may throw; in both
    // cases, or if the call fails, the older way of naming is used.
    if (detail::set_thread_description_fn != nullptr)
      named = SUCCEEDED(detail::set_thread_description_fn(GetCurrentThread(), kvn::to_wide(name).c_str()));
  } catch (const std::exception&) {
  }
  if (!named) name_thread_legacy(name);
  SetThreadPriority(GetCurrentThread(), start_priority_);
}

void thread::on_end(const std::shared_ptr<runnable>&) {
  const auto state = ended_state_copy();
  auto* own = as_thread_state(state);
  // Mirrors the early return in on_start: a thread cancelled before its start never pushed its
  // scope, so a pop here could remove someone else's.
  if (own == nullptr || (own->flags() & impl::thread_ended_state::flag_cancelled_before_start) == 0) {
    this_task_cancellation().pop(static_cast<cancellation_ifc*>(this));
    // Others may be waiting for this thread: finish the clean-up quickly.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
  }
  // Done before set_ended(), so that whoever sees the thread as ended through this call no longer
  // finds it listed.
  class_data().unregister_thread(thread_id());
  if (state) state->set_ended();
}

// No callback is registered and the result is empty; a running thread learns of its cancellation
// from is_canceled() and the wake event. One cancelled before its start is turned away with the
// exception.
std::shared_ptr<keep_registered> thread::register_cancellation_callback() {
  if (auto* own = as_thread_state(ended_state_copy()))
    if ((own->flags() & impl::thread_ended_state::flag_cancelled_before_start) != 0) throw canceled_exception();
  return {};
}

// Rethrows only to learn the type. Cancellation passes silently, a standard exception requests a
// dump with the thread's name, and anything else is stored without a dump.
void thread::store_exception(std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const canceled_exception&) {
  } catch (const std::exception&) {
    const std::string message = "Unhandled exception in thread '" + name_copy() + "'";
    kvn::exceptions::request_dump(kvn::exceptions::dump_reason_standard, message.c_str());
  } catch (...) {
  }
  mark_exception_observed();
  runnable::store_exception(exception);
}

// True means cancelled; false means that the time ran out or that wake() was called. A wake sent
// before the sleep makes it return at once.
bool thread::sleep(DWORD milliseconds) {
  if (is_canceled()) return true;
  WaitForSingleObject(wake_event_.get(), milliseconds);
  reset_wake();
  return is_canceled();
}

void thread::wake() { SetEvent(wake_event_.get()); }

// After cancellation the event stays set, so that nothing blocks on it again. A cancel that falls
// between the test and the reset can lose the signal, which is why the callers ask is_canceled()
// again afterwards.
void thread::reset_wake() noexcept {
  if (!is_canceled()) ResetEvent(wake_event_.get());
}

// Returns the index of the signalled handle, -1 on timeout, -2 when cancelled, -3 on failure or
// too many handles, and -4 when woken. An abandoned mutex comes back as the raw wait code, for
// example 129 for index 1.
std::int64_t thread::wait_any(const HANDLE* handles, std::size_t count, DWORD milliseconds) {
  if (is_canceled()) return -2;
  // One place is reserved for the wake event, so with the system limit of 64 objects a caller can
  // pass at most 63.
  if (count >= MAXIMUM_WAIT_OBJECTS) return -3;
  HANDLE objects[MAXIMUM_WAIT_OBJECTS];
  for (std::size_t i = 0; i < count; ++i) objects[i] = handles[i];
  // Placed last because the lowest signalled index wins: a caller's handle that is ready is
  // reported ahead of a wake. With 2 handles the wake event is index 2.
  objects[count] = wake_event_.get();
  const DWORD result = WaitForMultipleObjects(static_cast<DWORD>(count + 1), objects, FALSE, milliseconds);
  if (result < WAIT_OBJECT_0 + count) return result - WAIT_OBJECT_0;
  if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + count) return result;
  if (result == WAIT_OBJECT_0 + count) {
    reset_wake();
    return is_canceled() ? -2 : -4;
  }
  if (result == WAIT_TIMEOUT) return is_canceled() ? -2 : -1;
  return -3;
}

}  // namespace kvn::tasklib
