// Typed tasks: `kvn::tasklib::task<T>` is the handle of a task that produces a T
// (void or a value). `create_task` makes a task that runs a callable on a
// processor, `task::then` appends a continuation that runs with the finished
// task, and `make_ended_task` gives a task that has already ended with a value.
//
//   auto first = kvn::tasklib::create_task(processor, container, "load", [] { return 42ul; });
//   auto second = first.then(container, "use", [](kvn::tasklib::task<unsigned long> done) { use(done.get()); });
//   second.wait(INT64_MAX);
//
// Every callable runs after a check for the cancellation of its thread (a
// cancelled task throws canceled_exception instead of calling it) and is
// followed by the check that it did not leave the thread impersonating.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "framework/core/finally_action.h"
#include "framework/tasklib/basic_task.h"
#include "framework/tasklib/canceled_exception.h"
#include "framework/tasklib/detail/impersonation_check.h"
#include "framework/tasklib/task_container.h"
#include "framework/tasklib/task_errors.h"
#include "framework/tasklib/task_processor_ifc.h"
#include "framework/tasklib/this_task_cancellation.h"

namespace kvn::tasklib {

template <typename T>
class task;

namespace detail {

// A task that stores a result of type T (nothing for void).
template <typename T>
class task_with_value : public basic_task {
 public:
  using value_type = T;
  using basic_task::basic_task;

  bool value_stored() const noexcept { return value_stored_.load(); }

  // Waits for the task unless a value is there; rethrows the task's first
  // exception (marking it observed); throws return_value_not_stored_yet when the
  // task ended without a value.
  T get() {
    if (!value_stored_.load()) wait(std::numeric_limits<std::int64_t>::max());
    if (std::exception_ptr failure = stored_exception()) {
      mark_exception_observed();
      std::rethrow_exception(failure);
    }
    if (!value_stored_.load()) throw return_value_not_stored_yet();
    if constexpr (!std::is_void_v<T>) return *value_;
  }

 protected:
  template <typename V = T>
  void store_value(V&& value)
    requires(!std::is_void_v<T>)
  {
    value_.emplace(std::forward<V>(value));
    value_stored_.store(true);
  }
  void mark_value_stored() noexcept { value_stored_.store(true); }

  // Runs `callable` as a task procedure: the cancellation check before it, its
  // result stored, the impersonation check after it.
  template <typename F, typename... Args>
  void invoke_task_proc(F& callable, Args&&... args) {
    const bool check = !is_thread_impersonating();
    struct check_impersonation_after_run {
      task_with_value& owner;
      bool check;
      ~check_impersonation_after_run() {
        kvn::exceptions::run_finally_action([this] {
          if (check) check_not_impersonated(owner.get_name());
        });
      }
    } after{*this, check};
    if (this_task_cancellation().is_canceled()) throw canceled_exception();
    if constexpr (std::is_void_v<T>) {
      callable(std::forward<Args>(args)...);
      mark_value_stored();
    } else {
      store_value(callable(std::forward<Args>(args)...));
    }
  }

 private:
  struct no_value {};
  std::atomic<bool> value_stored_{false};
  [[no_unique_address]] std::optional<std::conditional_t<std::is_void_v<T>, no_value, T>> value_;
};

// A task that runs the submitting code's callable.
template <typename T, typename F>
class task_with_proc final : public task_with_value<T> {
 public:
  task_with_proc(const std::string& name, const void* module_base, F callable)
      : task_with_value<T>(name, module_base), callable_(std::move(callable)) {}

  void body() override { this->invoke_task_proc(callable_); }

 private:
  F callable_;
};

// A continuation: runs its callable with the antecedent task once it ended.
template <typename A, typename T, typename F>
class appended_task final : public task_with_value<T> {
 public:
  appended_task(const std::string& name, const void* module_base, std::weak_ptr<A> antecedent, F callable)
      : task_with_value<T>(name, module_base), antecedent_weak_(std::move(antecedent)), callable_(std::move(callable)) {}

  void prepare_continuation() override { antecedent_ = antecedent_weak_.lock(); }

  void body() override {
    struct release_antecedent {
      std::shared_ptr<A>& held;
      ~release_antecedent() { held.reset(); }
    } release{antecedent_};
    this->invoke_task_proc(callable_, task<typename A::value_type>(antecedent_));
  }

 private:
  std::weak_ptr<A> antecedent_weak_;
  std::shared_ptr<A> antecedent_;
  F callable_;
};

}  // namespace detail

// Shared ownership of a typed task.
template <typename T>
class task {
 public:
  using value_type = T;
  using impl_type = detail::task_with_value<T>;

  task() = default;
  explicit task(std::shared_ptr<impl_type> impl) : impl_(std::move(impl)) {}

  // The task's value; see task_with_value::get.
  T get() const { return impl_->get(); }
  // Waits up to `timeout` microseconds (INT64_MAX: no limit); true when ended.
  bool wait(std::int64_t timeout) const { return impl_->wait(timeout); }
  // True when the task was already cancelled.
  bool cancel() const { return impl_->cancel(); }

  // A task that runs `callable` (with this task's handle) once this task has
  // ended, on this task's processor; cancelled when this task never ran on one.
  template <typename F>
  auto then(const std::shared_ptr<task_container_low_level_ifc>& container, const std::string& name, F callable) const
      -> task<std::invoke_result_t<F&, task<T>>> {
    using result = std::invoke_result_t<F&, task<T>>;
    auto continuation = std::make_shared<detail::appended_task<impl_type, result, F>>(
        name, this_module_base(), std::weak_ptr<impl_type>(impl_), std::move(callable));
    continuation->add_to_container(container);
    impl_->append_continuation(continuation);
    return task<result>(std::move(continuation));
  }

  const std::shared_ptr<impl_type>& get_task() const noexcept { return impl_; }
  std::shared_ptr<task_ifc> get_task_ifc() const { return impl_; }
  explicit operator bool() const noexcept { return impl_ != nullptr; }

 private:
  std::shared_ptr<impl_type> impl_;
};

// Creates a task that runs `callable`, adds it to `container` (may be empty) and
// submits it to `processor`. Throws what the processor's submit throws.
template <typename F>
auto create_task(const std::shared_ptr<task_processor_ifc>& processor,
                 const std::shared_ptr<task_container_low_level_ifc>& container, const std::string& name, F callable,
                 bool urgent = false) -> task<std::invoke_result_t<F&>> {
  using result = std::invoke_result_t<F&>;
  auto made = std::make_shared<detail::task_with_proc<result, F>>(name, this_module_base(), std::move(callable));
  made->add_to_container(container);
  processor->submit(made, urgent);
  return task<result>(std::move(made));
}

namespace detail {
template <typename T>
class ended_task_impl final : public task_with_value<T> {
 public:
  ended_task_impl() : task_with_value<T>(std::string(), this_module_base()) {}
  template <typename V>
  void set(V&& value) {
    this->store_value(std::forward<V>(value));
  }
  void set() { this->mark_value_stored(); }
  void body() override {}
};
}  // namespace detail

// A task that has ended with `value`, run by `processor` on the calling thread.
template <typename T>
task<std::decay_t<T>> make_ended_task(const std::shared_ptr<task_processor_ifc>& processor, T&& value) {
  auto made = std::make_shared<detail::ended_task_impl<std::decay_t<T>>>();
  made->set(std::forward<T>(value));
  processor->execute(made, true);
  return task<std::decay_t<T>>(std::move(made));
}

// The same for a task without a value.
inline task<void> make_ended_task(const std::shared_ptr<task_processor_ifc>& processor) {
  auto made = std::make_shared<detail::ended_task_impl<void>>();
  made->set();
  processor->execute(made, true);
  return task<void>(std::move(made));
}

}  // namespace kvn::tasklib
