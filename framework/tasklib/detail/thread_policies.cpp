/*
 * Decides from a policy's constants how long an idle worker waits, when it retires and whether
 * another may start.
 */
#include "framework/tasklib/detail/thread_policies.h"

namespace kvn::tasklib::detail {

kvn::threading::universal_timeout thread_policy_rules::get_idle_wait(kvn::threading::universal_timeout idle) const {
  const auto timeout = get_idle_timeout();
  if (timeout.is_infinite()) return timeout;
  if (idle.is_infinite()) return kvn::threading::universal_timeout::infinite();
  // With a timeout of 10000000, an idleness of 4000000 gives the full 10000000, not the remaining
  // 6000000; an idleness of 12000000 gives an infinite wait.
  if (timeout.count() >= idle.count()) return timeout;
  return kvn::threading::universal_timeout::infinite();
}

bool thread_policy_rules::should_retire(task_processor_ifc*, thread*, kvn::threading::universal_timeout idle,
                                        std::size_t, std::size_t idle_threads) const {
  if (idle_threads < get_min_idle_threads()) return false;
  // Infinite idleness counts as past any timeout, even an infinite one, so this test must come
  // first.
  if (idle.is_infinite()) return true;
  const auto timeout = get_idle_timeout();
  if (timeout.is_infinite()) return false;
  return idle.count() >= timeout.count();
}

bool thread_policy_rules::may_add_thread(std::size_t total) const {
  const std::size_t maximum = get_max_threads();
  return maximum == 0 || total < maximum;
}

}  // namespace kvn::tasklib::detail
