// Wait-object tasks: a task that runs on a system thread-pool thread when a
// kernel object is signalled or a timeout passes. The wait is registered once;
// whoever takes the wait handle first, the pool's completion or a cancellation,
// unregisters it and runs the task, so the task runs exactly once.
//
//   auto done = kvn::tasklib::create_wait_object_task(processor, container, "on change", event,
//                                                     kvn::threading::universal_timeout::infinite(),
//                                                     [](bool timed_out) { ... });
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/core/critical_section.h"
#include "framework/core/universal_timeout.h"
#include "framework/tasklib/task.h"
#include "framework/tasklib/wait_for_object_callback_ifc.h"
#include "platform/base/win_types.h"

namespace kvn::tasklib {

namespace detail {

// The parts of a wait-object task that do not depend on its result type.
class wait_object_registration {
 public:
  static constexpr std::int64_t guard_value = 123456789;

  wait_object_registration() = default;
  wait_object_registration(const wait_object_registration&) = delete;
  wait_object_registration& operator=(const wait_object_registration&) = delete;

  // Registers the wait with the tasks module (once; later calls do nothing).
  // Throws kvn::exceptions::error with the system error on failure.
  void register_wait(HANDLE object, kvn::threading::universal_timeout timeout, wait_for_object_callback_ifc* callback);
  // Takes the wait handle and unregisters the wait; false when it was taken
  // before (the wait fired or was cancelled).
  bool unregister();

  // A test hook on the race between the pool's completion and a cancellation:
  // called just before and just after either side takes the wait handle
  // (`completion` true on the pool's side, `took` whether the handle was still
  // there), so that a test can hold one side until the other has taken it.
  // Null (the default) calls nothing.
  enum class take_step { before, after };
  using take_hook = void (*)(take_step step, bool completion, bool took);
  static void set_take_hook(take_hook hook) noexcept;
  // Records the completion on the pool thread.
  void record_completion(bool timed_out) noexcept;
  bool timed_out() const noexcept { return timed_out_.load(); }
  // The address a hardware-breakpoint provider may watch.
  std::int64_t* guard_address() noexcept { return &guard_; }

 private:
  kvn::threading::critical_section wait_lock_;
  std::int64_t guard_ = guard_value;
  // This object's address until registered, the pool's handle while registered,
  // null once unregistered.
  HANDLE wait_handle_ = reinterpret_cast<HANDLE>(this);
  std::atomic<bool> timed_out_{false};
  std::atomic<DWORD> callback_thread_id_{0};
};

template <typename T>
class task_with_wait_object_base : public task_with_value<T>, public wait_for_object_callback_ifc {
 public:
  task_with_wait_object_base(const std::string& name, std::shared_ptr<task_processor_ifc> processor,
                             const void* module_base)
      : task_with_value<T>(name, module_base), processor_(std::move(processor)) {
    hw_breakpoints_attach_thread(registration_.guard_address());
  }
  // Does not unregister: the owner keeps the task until it fired or was cancelled.
  ~task_with_wait_object_base() override { hw_breakpoints_detach_thread(registration_.guard_address()); }

  int GetInterfaceVersion() const noexcept override { return task_with_value<T>::GetInterfaceVersion(); }

  void Register(HANDLE object, kvn::threading::universal_timeout timeout) {
    registration_.register_wait(object, timeout, this);
  }
  bool unregister() { return registration_.unregister(); }

  // Runs the task on the pool thread unless a cancellation took the wait first;
  // returns the task when it ran here (its ended state is then the caller's to
  // set), else null.
  std::shared_ptr<task_ifc> on_wait_completed(bool timed_out) override {
    registration_.record_completion(timed_out);
    auto self = std::static_pointer_cast<task_with_wait_object_base>(
        std::static_pointer_cast<basic_task>(this->shared_from_this()));
    if (!registration_.unregister()) return {};
    std::shared_ptr<task_ifc> as_task = self;
    processor_->execute(as_task, false);
    return as_task;
  }

  // A cancellation runs the task inline only when it took the wait.
  void run_inline() override {
    if (registration_.unregister()) task_with_value<T>::run_inline();
  }

 protected:
  bool timed_out() const noexcept { return registration_.timed_out(); }

 private:
  wait_object_registration registration_;
  std::shared_ptr<task_processor_ifc> processor_;
};

// Runs `F` with the flag of the completion (true when the timeout passed).
template <typename T, typename F>
class task_with_wait_object_with_wait_result final : public task_with_wait_object_base<T> {
 public:
  task_with_wait_object_with_wait_result(const std::string& name, std::shared_ptr<task_processor_ifc> processor,
                                         const void* module_base, F callable)
      : task_with_wait_object_base<T>(name, std::move(processor), module_base), callable_(std::move(callable)) {}

  void body() override { this->invoke_task_proc(callable_, this->timed_out()); }

 private:
  F callable_;
};

}  // namespace detail

// Creates a task that runs `callable` (with true when `timeout` passed first) on
// `processor`'s behalf on a pool thread once `object` is signalled, adds it to
// `container` and registers the wait. Throws kvn::exceptions::error when the wait
// can't be registered.
template <typename F>
auto create_wait_object_task(const std::shared_ptr<task_processor_ifc>& processor,
                             const std::shared_ptr<task_container_low_level_ifc>& container, const std::string& name,
                             HANDLE object, kvn::threading::universal_timeout timeout, F callable)
    -> task<std::invoke_result_t<F&, bool>> {
  using result = std::invoke_result_t<F&, bool>;
  auto made = std::make_shared<detail::task_with_wait_object_with_wait_result<result, F>>(
      name, processor, this_module_base(), std::move(callable));
  made->add_to_container(container);
  made->Register(object, timeout);
  return task<result>(made);
}

}  // namespace kvn::tasklib
