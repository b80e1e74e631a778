// `kvn::perfstats::log_performance_wrapper`: the measurement scope around one run
// of a task or thread. It takes its start values unless exit processing has
// begun or no performance logger is installed in the process (then it is created
// stopped), and when it stops it hands wall-clock and processor seconds to the
// performance logger its provider returns; with no logger nothing is reported.
// The start takes a reference on the thread's record in `ThreadStats`; when that
// record carries counters, the stop releases it and reports the counters' deltas.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/tasklib/performance_logger_ifc.h"
#include "framework/tasklib/thread_stats.h"

namespace kvn::perfstats {

// The performance counter and the current thread's cycle count.
struct thread_time_sample {
  std::uint64_t counter = 0;
  std::uint64_t cycles = 0;
};
thread_time_sample get_thread_time_sample() noexcept;
// Counts per second of the performance counter; NaN when it reads 0.
double get_qpc_frequency();
// The processor's nominal clock in Hz from the "~MHz" registry value; NaN when
// it can't be read.
double get_cpu_frequency();

class log_performance_wrapper {
 public:
  using logger_provider = std::function<std::shared_ptr<kvn::tasklib::performance_logger_ifc>()>;

  log_performance_wrapper(logger_provider provider, std::int32_t kind, std::string name);
  // Stops; a failure is logged (level 7) and does not leave.
  ~log_performance_wrapper();
  log_performance_wrapper(const log_performance_wrapper&) = delete;
  log_performance_wrapper& operator=(const log_performance_wrapper&) = delete;

  // Reports the run once; later calls do nothing.
  void stop();

 private:
  logger_provider logger_provider_;
  std::int32_t kind_;
  std::string name_;
  bool stopped_ = false;
  std::uint64_t start_filetime_ = 0;
  std::uint64_t start_counter_ = 0;
  std::uint64_t start_cycles_ = 0;
  thread_times_record start_record_;
  std::uint64_t end_counter_ = 0;
  std::uint64_t end_cycles_ = 0;
  std::array<std::int64_t, 4> counter_deltas_{};
  bool has_counter_deltas_ = false;
  double counter_frequency_ = 0;
  double cpu_frequency_ = 0;
};

}  // namespace kvn::perfstats
