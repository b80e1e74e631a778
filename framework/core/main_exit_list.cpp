/*
 * Keeps exit callables on a lock-free stack: push puts a node in front of g_head, and run_all pops
 * one node at a time until the stack is empty. Because the head is read again after each action, a
 * callable pushed by a running action is run as well, and before the older ones.
 */
#include "framework/core/main_exit_list.h"

#include <atomic>
#include <memory>

namespace kvn::main::impl {

namespace {
std::atomic<at_exit_action_node*> g_head{nullptr};
}  // namespace

[[gnu::noinline]] at_exit_action_node::action_failed_exception::action_failed_exception(std::exception_ptr failure)
    : kvn::exceptions::logic_error(
          "kvn::main::impl::at_exit_action_node::action_failed_exception::action_failed_exception: atexit action "
          "throws exception!"),
      dumper(static_cast<const kvn::exceptions::detail::base&>(*this)),
      failure_(std::move(failure)) {
  asm volatile("" ::: "memory");
}

// The dumper's copy constructor does nothing, so copying the exception requests no second dump.
at_exit_action_node::action_failed_exception::action_failed_exception(const action_failed_exception& other) noexcept
    : kvn::exceptions::logic_error(other), dumper(static_cast<const dumper&>(other)), failure_(other.failure_) {}

void at_exit_action_node::push(std::function<void()> action) {
  auto* node = new at_exit_action_node(std::move(action));
  at_exit_action_node* head = g_head.load(std::memory_order_acquire);
  do {
    // A failed exchange loads the current head into head, so next_ has to be set again on each
    // attempt.
    node->next_ = head;
  } while (!g_head.compare_exchange_weak(head, node, std::memory_order_acq_rel, std::memory_order_acquire));
}

void at_exit_action_node::run_all() {
  for (;;) {
    at_exit_action_node* head = g_head.load(std::memory_order_acquire);
    do {
      if (head == nullptr) return;
    } while (!g_head.compare_exchange_weak(head, head->next_, std::memory_order_acq_rel, std::memory_order_acquire));
    // The node is already off the list and owned here, so it is freed even when its action throws.
    std::unique_ptr<at_exit_action_node> node(head);
    try {
      node->action_();
    } catch (const std::exception&) {
      try {
        // Building this exception is what requests the dump; it is caught at once so that the
        // remaining actions still run.
        throw action_failed_exception(std::current_exception());
      } catch (const action_failed_exception&) {
      }
    }
  }
}

}  // namespace kvn::main::impl
