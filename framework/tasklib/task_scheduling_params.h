// Scheduling parameters: when a scheduled task is due. The system's one kind,
// `basic_single_run_sch_params`, runs once at a time point of a clock in 100 ns
// ticks (INT64_MAX: never).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>

#include "framework/core/module_exportable.h"
#include "framework/tasklib/unbiased_clock.h"

namespace kvn::tasklib {

class task_scheduling_params_base_ifc : public kvn::InterfaceBase {
 public:
  static constexpr int interface_version = 1;

  // Whether the scheduler must look at the entry at least every recheck interval.
  virtual bool needs_recheck() = 0;
  // Microseconds until due: 0 or less when due, INT64_MAX never.
  virtual std::int64_t due_in() = 0;
  // Called when due (`ran`: whether the entry runs now); true when a further
  // run follows.
  virtual bool advance(bool ran) = 0;
  virtual bool wake_scheduler_after_run() = 0;
};

// `Clock` gives the current time in 100 ns ticks through `ticks()`.
template <typename Clock>
class basic_single_run_sch_params final : public task_scheduling_params_base_ifc {
 public:
  explicit basic_single_run_sch_params(std::int64_t time_point) noexcept : time_point_(time_point) {}

  int GetInterfaceVersion() const noexcept override { return interface_version; }
  bool needs_recheck() override { return false; }
  std::int64_t due_in() override {
    constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();
    if (time_point_ == never) return never;
    return (time_point_ - Clock::ticks()) / 10;
  }
  bool advance(bool) override { return false; }
  bool wake_scheduler_after_run() override { return false; }

 private:
  std::int64_t time_point_;
};

// Parameters of one run at `time_point` (unbiased ticks; INT64_MAX: never).
std::shared_ptr<task_scheduling_params_base_ifc> make_single_run_sch_params(std::int64_t time_point);

}  // namespace kvn::tasklib
