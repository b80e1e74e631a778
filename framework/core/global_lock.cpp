/*
 * Creates the shared critical section without needing another lock: racing threads may each build
 * one, but a single compare-exchange installs the winner.
 */
#include "framework/core/global_lock.h"

#include <atomic>
#include <memory>

#include "framework/core/at_exit_actions.h"

namespace kvn::lifetime {

namespace {
std::atomic<threading::critical_section*> g_global_mutex{nullptr};
}  // namespace

threading::critical_section& global_lock::get_global_mutex() {
  threading::critical_section* current = g_global_mutex.load(std::memory_order_acquire);
  if (current != nullptr) return *current;
  auto fresh = std::make_unique<threading::critical_section>();
  // On failure current receives the winner's pointer, and fresh frees the unused section.
  if (!g_global_mutex.compare_exchange_strong(current, fresh.get(), std::memory_order_acq_rel)) return *current;
  threading::critical_section* installed = fresh.release();
  // Only the installing thread gets here, so the deletion is registered once per installed
  // section.
  impl::at_exit_actions::add(create_at_exit_action_node(0, [] { delete g_global_mutex.exchange(nullptr); }));
  return *installed;
}

}  // namespace kvn::lifetime
