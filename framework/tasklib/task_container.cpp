/*
 * Tracks outstanding tasks so that an owner can cancel them together and wait until they are over.
 * A task enters the running list through add and is exchanged for its ended state by task_ended.
 * wait drains the running list first and the ended states second, because a task can leave the
 * first list before its state is signalled. One lock guards both lists and the closed flag, while
 * cancelling and waiting happen after it is released. A container closes and drains itself on
 * destruction, and the process-wide one is also drained by an exit action.
 */
#include "framework/tasklib/task_container.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "framework/core/at_exit_actions.h"
#include "framework/core/dump_request.h"
#include "framework/core/singleton.h"
#include "framework/tasklib/cancellation.h"
#include "framework/tasklib/ended_state_ifc.h"
#include "framework/tasklib/task_ifc.h"
#include "framework/tasklib/this_task_cancellation.h"
#include "platform/system/system_time.h"

namespace kvn::tasklib {
namespace {

constexpr std::int64_t infinite = std::numeric_limits<std::int64_t>::max();

void cancel_task(task_ifc& task) {
  if (cancellation_ifc* cancellation = get_cancellation(task)) cancellation->cancel();
}

// The system's tick count in 100 ns units.
std::int64_t now_100ns() { return static_cast<std::int64_t>(GetTickCount64()) * 10000; }

}  // namespace

bool wait_for_task(task_ifc& task, std::int64_t timeout) {
  const bool limited = timeout != infinite;
  // Without a limit the deadline is never read. Adding 0 then keeps the clock arithmetic from
  // overflowing, which adding INT64_MAX microseconds would do.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(limited ? timeout : 0);
  std::shared_ptr<ended_state_ifc> state = task.get_ended_state();
  for (;;) {
    if (state == nullptr) return true;
    std::int64_t left = infinite;
    if (limited) {
      left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()).count();
      // A timeout of 0 or less ends here in the first round, so it only polls the state.
      if (left <= 0) return state->is_ended();
    }
    // The result is ignored on purpose: the state may have been replaced during the wait. If it is
    // still the same one, is_ended decides; otherwise the loop follows the new state with the time
    // that is left.
    state->wait(left);
    std::shared_ptr<ended_state_ifc> current = task.get_ended_state();
    if (current == state) return state->is_ended();
    state = std::move(current);
  }
}

low_level_task_container::low_level_task_container(std::string name) : name_(std::move(name)) {}

void low_level_task_container::add(const std::shared_ptr<task_ifc>& task) {
  bool closed;
  {
    kvn::threading::critical_section_lock guard(lock_);
    // The push and the read of closed_ share one lock hold with cancel_all's counterpart. A task
    // added concurrently is therefore either in the list cancel_all copies or sees closed_ set
    // here, so it can't slip past the cancellation.
    running_.push_back(task);
    closed = closed_;
  }
  if (closed && task) cancel_task(*task);
}

void low_level_task_container::task_ended(const std::shared_ptr<task_ifc>& task) {
  std::shared_ptr<ended_state_ifc> state = task->get_ended_state();
  kvn::threading::critical_section_lock guard(lock_);
  // States that have already ended hold nobody up, so they are dropped here and the list doesn't
  // grow with each finished task.
  std::erase_if(ended_states_, [](const std::shared_ptr<ended_state_ifc>& held) { return held->is_ended(); });
  // The state is stored under the same lock hold that removes the task, so a waiter finds the task
  // in one list or the other.
  ended_states_.push_back(std::move(state));
  remove_running_locked(task.get());
}

void low_level_task_container::remove_running_locked(const task_ifc* task) {
  // Only the first match goes, so a task added twice needs two removals.
  auto found = std::find_if(running_.begin(), running_.end(), [task](const auto& held) { return held.get() == task; });
  if (found != running_.end()) running_.erase(found);
}

void low_level_task_container::cancel_all() {
  std::vector<std::shared_ptr<task_ifc>> tasks;
  {
    kvn::threading::critical_section_lock guard(lock_);
    if (closed_) return;
    closed_ = true;
    // The copy keeps the tasks alive and lets them be cancelled without lock_, so a cancellation
    // that leads back into this container doesn't meet a held lock.
    tasks = running_;
  }
  for (const auto& task : tasks)
    if (task) cancel_task(*task);
}

std::shared_ptr<task_ifc> low_level_task_container::first_foreign_task_locked() {
  if (running_.empty()) return {};
  auto& current = this_task_cancellation();
  auto* third = static_cast<this_task_cancellation_ifc_3*>(current.query_interface(this_task_cancellation_ifc_3::id));
  // Without version 3 of the interface there is no contains() to ask, so the caller's own scopes
  // can't be told apart and the oldest entry is taken.
  if (third == nullptr) return running_.front();
  for (const auto& task : running_) {
    cancellation_ifc* scope = task ? get_cancellation(*task) : nullptr;
    // A task whose scope encloses the caller can't end before the caller returns, so waiting for
    // it would block for good.
    if (scope == nullptr || !third->contains(scope)) return task;
  }
  return {};
}

bool low_level_task_container::report_timeout(const std::shared_ptr<task_ifc>& task) {
  std::vector<std::string> names;
  {
    kvn::threading::critical_section_lock guard(lock_);
    for (const auto& held : running_) names.push_back(held ? held->get_name() : std::string());
    if (names.empty()) {
      remove_running_locked(task.get());
      return false;
    }
  }
  // Sorting makes the message independent of the order of adding: "b" and "a" are reported as "a,
  // b".
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  const std::string message = "task container timed out: " + joined;
  kvn::exceptions::request_dump(kvn::exceptions::dump_reason_standard, message.c_str());
  return true;
}

bool low_level_task_container::wait(std::int64_t timeout, bool report) {
  const bool limited = timeout != infinite;
  // One deadline covers both loops below. A timeout of 2500 microseconds becomes 25000 units of
  // 100 ns, and remaining() divides by 10 to get back to microseconds, never below 0.
  const std::int64_t deadline = limited ? now_100ns() + timeout * 10 : 0;
  auto remaining = [&]() -> std::int64_t {
    if (!limited) return infinite;
    const std::int64_t left = (deadline - now_100ns()) / 10;
    return left > 0 ? left : 0;
  };
  for (;;) {
    std::shared_ptr<task_ifc> task;
    {
      kvn::threading::critical_section_lock guard(lock_);
      task = first_foreign_task_locked();
    }
    if (!task) break;
    if (wait_for_task(*task, remaining())) {
      kvn::threading::critical_section_lock guard(lock_);
      // Removing the ended task here guarantees progress even when task_ended has not been called
      // for it yet; the later call then finds nothing to remove.
      remove_running_locked(task.get());
      continue;
    }
    if (!report) return false;
    if (report_timeout(task)) return false;
  }
  for (;;) {
    std::shared_ptr<ended_state_ifc> state;
    {
      kvn::threading::critical_section_lock guard(lock_);
      if (ended_states_.empty()) return true;
      state = ended_states_.back();
    }
    if (!state->wait(remaining())) {
      if (report) kvn::exceptions::request_dump(kvn::exceptions::dump_reason_standard, "ended state timed out");
      return false;
    }
    kvn::threading::critical_section_lock guard(lock_);
    // The list may have changed while the lock was released, so the state is erased by value and
    // not by position.
    std::erase(ended_states_, state);
  }
}

std::shared_ptr<task_container> task_container::create() { return std::make_shared<task_container>(std::string()); }

task_container::task_container(const std::string& name)
    : low_level_(std::make_shared<low_level_task_container>(name)) {}

task_container::~task_container() {
  // Cancelling comes first, since the wait has no limit and would otherwise last as long as the
  // slowest task cares to run.
  low_level_->cancel_all();
  low_level_->wait(infinite, false);
}

bool cancel_and_wait(task_container_ifc& container, std::int64_t timeout) {
  auto low_level = container.get_low_level();
  low_level->cancel_all();
  return low_level->wait(timeout, false);
}

namespace task_container_impl {
struct module_task_container_object_traits {
  static std::shared_ptr<task_container>* create_object() {
    auto* held = new std::shared_ptr<task_container>(std::make_shared<task_container>("module_task_container"));
    // Drained among the first exit actions, while every module still exists.
    std::shared_ptr<task_container> drained = *held;
    kvn::lifetime::impl::at_exit_actions::add(kvn::lifetime::create_at_exit_action_node(
        301001, [drained]() mutable {
          // The captured pointer keeps the container alive until this action has run. Afterwards
          // the container stays closed, so a task added later is cancelled at once.
          cancel_and_wait(*drained, infinite);
          drained.reset();
        }));
    return held;
  }
  static void destroy_object(std::shared_ptr<task_container>* object) noexcept { delete object; }
};
}  // namespace task_container_impl

std::shared_ptr<task_container> get_module_task_container() {
  static kvn::lifetime::basic_singleton<std::shared_ptr<task_container>, kvn::lifetime::const_longevity_traits<200999>,
                                        task_container_impl::module_task_container_object_traits>
      instance;
  return instance.get();
}

}  // namespace kvn::tasklib
