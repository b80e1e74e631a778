// The main program's own list of exit callables, run once right after the main
// function returns, newest first. A callable that throws a std::exception
// requests a dump (through action_failed_exception) and the list goes on.
#pragma once

#include <exception>
#include <functional>

#include "framework/core/fatal.h"

namespace kvn::main::impl {

class at_exit_action_node {
 public:
  // Builds the exception of a failed exit action, which requests a dump at once.
  class action_failed_exception : public kvn::exceptions::logic_error,
                                  public kvn::exceptions::dumper<action_failed_exception, &kvn::exceptions::dump::standard> {
   public:
    explicit action_failed_exception(std::exception_ptr failure);
    action_failed_exception(const action_failed_exception& other) noexcept;
    const std::exception_ptr& failure() const noexcept { return failure_; }

   private:
    std::exception_ptr failure_;
  };

  static void push(std::function<void()> action);
  static void run_all();

 private:
  at_exit_action_node(std::function<void()> action) : action_(std::move(action)) {}

  std::function<void()> action_;
  at_exit_action_node* next_ = nullptr;
};

}  // namespace kvn::main::impl
