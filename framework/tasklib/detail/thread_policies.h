// The three thread policies of the shared task processors. They differ only in
// their constants; the rules (idle wait, retirement, growth) are shared code that
// reads the constants through the interface, so a policy that overrides a
// constant changes the rule.
#pragma once

#include "framework/tasklib/task_processor_thread_policy_ifc.h"

namespace kvn::tasklib::detail {

class thread_policy_rules : public task_processor_thread_policy_ifc {
 public:
  int GetInterfaceVersion() const noexcept override { return interface_version; }
  void reserved_hook(void*) override {}
  void on_task_taken(task_processor_ifc*, thread*) override {}

  // The idle timeout while the worker has been idle no longer than it; after
  // that (or with an infinite idleness) infinite.
  kvn::threading::universal_timeout get_idle_wait(kvn::threading::universal_timeout idle) const override;
  // Keeps the minimum of idle workers; otherwise retires after the idle timeout.
  bool should_retire(task_processor_ifc* processor, thread* worker, kvn::threading::universal_timeout idle,
                     std::size_t total, std::size_t idle_threads) const override;
  // False at the maximum (0: no maximum).
  bool may_add_thread(std::size_t total) const override;
};

// "global_task_proc" and "managed_task_proc": 30 workers, 10 kept idle.
class std_priority_thread_policy : public thread_policy_rules {
 public:
  std::size_t get_max_threads() const override { return 30; }
  std::size_t get_min_idle_threads() const override { return 10; }
  kvn::threading::universal_timeout get_idle_timeout() const override { return 10000000; }
  int get_start_priority() const override { return 0; }
  int get_run_priority() const override { return 0; }
  int get_idle_priority() const override { return get_start_priority(); }
  kvn::threading::universal_timeout get_task_wait_limit() const override { return 120000000; }
  kvn::threading::universal_timeout get_busy_limit() const override { return 60000000; }
};

// "low_priority_task_proc": tasks run below normal priority.
class low_priority_thread_policy : public thread_policy_rules {
 public:
  std::size_t get_max_threads() const override { return 20; }
  std::size_t get_min_idle_threads() const override { return 0; }
  kvn::threading::universal_timeout get_idle_timeout() const override { return 10000000; }
  int get_start_priority() const override { return 0; }
  int get_run_priority() const override { return -1; }
  int get_idle_priority() const override { return get_start_priority(); }
  kvn::threading::universal_timeout get_task_wait_limit() const override {
    return kvn::threading::universal_timeout::infinite();
  }
  kvn::threading::universal_timeout get_busy_limit() const override { return 60000000; }
};

// "background_task_proc": tasks run in background processing mode.
class background_priority_thread_policy : public thread_policy_rules {
 public:
  std::size_t get_max_threads() const override { return 20; }
  std::size_t get_min_idle_threads() const override { return 0; }
  kvn::threading::universal_timeout get_idle_timeout() const override { return 10000000; }
  int get_start_priority() const override { return 0; }
  int get_run_priority() const override { return 0x10000; }   // THREAD_MODE_BACKGROUND_BEGIN
  int get_idle_priority() const override { return 0x20000; }  // THREAD_MODE_BACKGROUND_END
  kvn::threading::universal_timeout get_task_wait_limit() const override {
    return kvn::threading::universal_timeout::infinite();
  }
  kvn::threading::universal_timeout get_busy_limit() const override { return 60000000; }
};

}  // namespace kvn::tasklib::detail
