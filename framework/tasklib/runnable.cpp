/*
 * Drives one execution of a runnable and records its outcome. The run entry point claims the
 * single run, secures ownership, and wraps the body step in a performance measurement and an exit
 * guard that wakes waiters last. Inside it, the body and its hooks run in filtered regions that
 * turn thrown exceptions into stored, logged failures, while faults pass through. Name, ended
 * state and statistics are shared with other threads and are copied or changed under the object's
 * lock.
 */
#include "framework/tasklib/runnable.h"

#include <chrono>
#include <typeinfo>

#include "framework/core/at_exit_actions.h"
#include "framework/core/finally_action.h"
#include "framework/core/module_exportable.h"
#include "framework/core/singleton.h"
#include "framework/tasklib/canceled_exception.h"
#include "framework/tasklib/detail/impersonation_check.h"
#include "framework/tasklib/detail/performance_logger_provider.h"
#include "framework/tasklib/detail/task_log.h"
#include "framework/tasklib/ended_state_ifc.h"
#include "framework/tasklib/log_performance_wrapper.h"
#include "platform/exceptions/guarded.h"
#include "platform/threads/thread.h"

namespace kvn::tasklib {
namespace {

constexpr const char* runnable_source_id = "4FBAB165";

// The filter of a region around the body or a hook: a thrown exception object
// is stored and the region ends; anything else (a fault, a dump request) goes
// on to the outer handlers, and so does a failure to store.
LONG capture_filter(runnable& owner, EXCEPTION_POINTERS* pointers) {
  // A filter runs before the stack unwinds, so the exception is stored and logged while the locals
  // of the throwing body still exist.
  if (pointers == nullptr || pointers->ExceptionRecord == nullptr ||
      pointers->ExceptionRecord->ExceptionCode != EXCEPTION_CPP_THROW)
    return EXCEPTION_CONTINUE_SEARCH;
  std::exception_ptr thrown = std::current_exception();
  if (!thrown) return EXCEPTION_CONTINUE_SEARCH;
  try {
    owner.store_exception(thrown);
  } catch (...) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  return EXCEPTION_EXECUTE_HANDLER;
}

template <typename Body>
void run_filtered(runnable& owner, Body&& body) {
  kvn::platform::guarded(std::forward<Body>(body),
                         [&owner](EXCEPTION_POINTERS* pointers) { return capture_filter(owner, pointers); });
}

std::uint64_t filetime_value(const FILETIME& time) noexcept {
  // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. High part
  // 1 and low part 5 give 4294967301, in units of 100 ns.
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

const char* runnable_kind_name(std::int32_t kind) noexcept {
  switch (kind) {
    case runnable_kind_unspecified:
      return "Unspecified runnable";
    case runnable_kind_thread:
      return "thread";
    case runnable_kind_task:
      return "task";
    default:
      return "Unknown runnable";
  }
}

statistics_sample take_statistics_sample() noexcept {
  statistics_sample sample;
  sample.steady_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  // These times belong to the calling thread, so both samples of a pair must be taken on the
  // thread that runs the body.
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (GetThreadTimes(GetCurrentThread(), &creation, &exit, &kernel, &user)) {
    sample.kernel_time = filetime_value(kernel);
    sample.user_time = filetime_value(user);
  }
  return sample;
}

runnable::LogExceptionFunctionData& runnable::GetLogExceptionFunctionData() {
  static kvn::lifetime::basic_singleton<LogExceptionFunctionData, kvn::lifetime::const_longevity_traits<200>>
      instance;
  return instance.get();
}

runnable::runnable(std::int32_t kind, std::shared_ptr<ended_state_ifc> ended_state, const std::string& name)
    : kind_(kind), name_(name), ended_state_(std::move(ended_state)) {
  // Created before the first runnable, so it outlives those destroyed at exit.
  GetLogExceptionFunctionData();
}

runnable::~runnable() {
  // The stored exception is rethrown only to sort it by type. A cancellation ends silently, and
  // the inner try keeps a std::exception from the logging itself from leaving the destructor.
  if (exception_ && !exception_observed_.load()) {
    try {
      std::rethrow_exception(exception_);
    } catch (const canceled_exception&) {
    } catch (const std::exception&) {
      try {
        const std::string name = name_copy();
        if (!name.empty())
          detail::write_log(7, runnable_source_id, 412,
                            std::string(runnable_kind_name(kind_)) + " " + name + ": failed without a caller check.",
                            exception_);
        else
          detail::write_log(7, runnable_source_id, 414,
                            std::string("Unnamed ") + runnable_kind_name(kind_) + ": failed without a caller check.",
                            exception_);
      } catch (const std::exception&) {
      }
    } catch (...) {
      // Bodies throw std::exceptions or the cancellation; anything else is
      // not reported.
    }
  }
}

std::string runnable::name_copy() {
  kvn::threading::critical_section_lock guard(lock_);
  return name_;
}

void runnable::set_name_locked(const std::string& name) {
  kvn::threading::critical_section_lock guard(lock_);
  name_ = name;
}

std::shared_ptr<ended_state_ifc> runnable::ended_state_copy() {
  kvn::threading::critical_section_lock guard(lock_);
  return ended_state_;
}

bool runnable::claim_inline_run() {
  kvn::threading::critical_section_lock guard(lock_);
  if (inline_run_claimed_) return false;
  inline_run_claimed_ = true;
  return true;
}

void runnable::add_statistics_sample(const statistics_sample& start, const statistics_sample& end) {
  kvn::threading::critical_section_lock guard(lock_);
  // Adds the differences between two samples: kernel times of 100 at the start and 130 at the end
  // add 30. The total is built in a copy and assigned under the lock, so get_statistics sees a
  // whole update.
  run_statistics updated = statistics_;
  updated.runs += 1;
  updated.kernel_time += end.kernel_time - start.kernel_time;
  updated.user_time += end.user_time - start.user_time;
  updated.elapsed += end.steady_ns - start.steady_ns;
  statistics_ = updated;
}

void runnable::replace_statistics(const run_statistics& statistics) {
  kvn::threading::critical_section_lock guard(lock_);
  statistics_ = statistics;
}

run_statistics runnable::get_statistics() {
  kvn::threading::critical_section_lock guard(lock_);
  return statistics_;
}

void runnable::on_start() { started_.exchange(1); }

void runnable::on_end(const std::shared_ptr<runnable>&) {}

std::shared_ptr<keep_registered> runnable::register_cancellation_callback() { return {}; }

void runnable::after_run_check(std::int32_t flags) {
  if ((flags & 1) != 0) detail::check_not_impersonated(name_copy());
}

// Called from run, not from the constructor, where typeid would still name the base class under
// construction. A name given by the creator is kept.
void runnable::fill_type_name() {
  kvn::threading::critical_section_lock guard(lock_);
  if (name_.empty()) name_ = "class " + kvn::mi::detail::type_name(typeid(*this));
}

void runnable::store_exception(std::exception_ptr exception) {
  // If the body throws and after_body then throws too, the body's exception stays stored and both
  // go to log_exception.
  if (!exception_) exception_ = exception;
  log_exception(exception);
}

void runnable::log_exception(const std::exception_ptr& exception) {
  // The process-wide logging lock is taken before name_copy takes the object's own lock. Don't
  // call this while holding the object's lock, or the order is reversed and two threads can
  // deadlock.
  kvn::threading::critical_section_lock guard(GetLogExceptionFunctionData().lock);
  try {
    std::rethrow_exception(exception);
  } catch (const canceled_exception&) {
  } catch (...) {
    // Exceptions outside std::exception are reported the same way; the logger
    // describes what it can.
    const std::string name = name_copy();
    if (!name.empty())
      detail::write_log(2, runnable_source_id, 386, std::string(runnable_kind_name(kind_)) + " " + name + ": failed.",
                        exception);
    else
      detail::write_log(2, runnable_source_id, 388, std::string("Unnamed ") + runnable_kind_name(kind_) + ": failed.",
                        exception);
  }
}

bool runnable::wait(std::int64_t timeout) {
  // The copy keeps the state alive during the wait without holding the lock. With no ended state
  // the wait returns true at once.
  std::shared_ptr<ended_state_ifc> state = ended_state_copy();
  return state == nullptr || state->wait(timeout);
}

bool runnable::is_ended() {
  std::shared_ptr<ended_state_ifc> state = ended_state_copy();
  // An ended answer counts only if that state is still the current one. If A reports ended but B
  // has replaced it meanwhile, B is asked next; an empty slot gives false.
  while (state != nullptr && state->is_ended()) {
    std::shared_ptr<ended_state_ifc> current = ended_state_copy();
    if (current == state) return true;
    state = std::move(current);  // replaced meanwhile: ask the new one
  }
  return false;
}

void runnable::run_body() {
  // Destroyed after after_body, also during unwinding, so the statistics include that hook and the
  // cancellation callback stays registered until the sample and the check are done.
  struct body_exit {
    runnable& owner;
    std::shared_ptr<keep_registered>& cookie;
    std::int32_t flags;
    statistics_sample start;
    ~body_exit() {
      kvn::exceptions::run_finally_action([this] { owner.add_statistics_sample(start, take_statistics_sample()); });
      kvn::exceptions::run_finally_action([this] { owner.after_run_check(flags); });
      cookie.reset();
    }
  };
  std::shared_ptr<keep_registered> cookie = register_cancellation_callback();
  // Set only once registration has succeeded; the logger provider in run reads this flag, so a run
  // that fails earlier reports to no logger.
  body_started_.store(true);
  const std::int32_t flags = after_run_flags();
  body_exit exit{*this, cookie, flags, take_statistics_sample()};
  // An exception from before_body skips the body, but after_body still runs because it has a
  // region of its own.
  run_filtered(*this, [this] {
    before_body();
    body();
  });
  run_filtered(*this, [this] { after_body(); });
}

void runnable::run(bool signal_ended) {
  // The atomic exchange lets exactly one caller see 0 and go on, even when several threads call at
  // once.
  if (run_started_.exchange(1) != 0) return;
  fill_type_name();
  // Take this reference before clearing keep_alive_, which may hold the last other one; otherwise
  // the object could be destroyed in the middle of its run.
  std::shared_ptr<runnable> self = shared_from_this();
  keep_alive_.exchange(nullptr);
  self->on_start();
  running_.exchange(1);

  // Steps that end the run, also when an exception leaves the measured part.
  struct run_exit {
    // The ended state is copied to a local before self is released, since the owner may die there
    // and must not be touched afterwards. Waiters wake only after running_ is cleared and on_end
    // has returned.
    runnable* owner;
    std::shared_ptr<runnable>& self;
    bool signal_ended;
    ~run_exit() {
      kvn::exceptions::run_finally_action([this] {
        owner->running_.exchange(0);
        owner->on_end(self);
        if (signal_ended) {
          std::shared_ptr<ended_state_ifc> state = owner->ended_state_copy();
          self.reset();  // the runnable may be gone after this
          if (state) state->set_ended();
        }
      });
    }
  } exit{this, self, signal_ended};

  kvn::perfstats::log_performance_wrapper measurement(
      [this]() -> std::shared_ptr<performance_logger_ifc> {
        // The captured pointer stays valid for the measurement's whole life, because self is
        // released only later, by exit.
        if (!body_started_.load() || kvn::lifetime::impl::at_exit_actions::exit_started.load()) return {};
        return detail::current_performance_logger();
      },
      kind_, name_copy());
  // This outer region catches what run_body throws outside its own two regions, such as an
  // exception from register_cancellation_callback, and stores it as the run's failure.
  run_filtered(*this, [this] { run_body(); });
  // The measurement ends when `measurement` goes, before the steps of `exit`.
}

}  // namespace kvn::tasklib
