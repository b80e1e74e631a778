// The console reporter of the benches that print ratios after their runs: it keeps one
// figure per case, the median of the case's repetitions when they are aggregated
// (--benchmark_repetitions), else the case's one run, so that a ratio line compares the
// same statistic the table shows and never a single repetition.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kvn::bench {

class median_reporter : public benchmark::ConsoleReporter {
 public:
  // The figure kept: a counter of the runs ("items_per_second"), or with no name the real
  // time per iteration in the case's unit.
  explicit median_reporter(std::string counter = {}) : counter_(std::move(counter)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "median") continue;
      double value = 0;
      if (counter_.empty()) {
        value = run.GetAdjustedRealTime();
      } else {
        const auto found = run.counters.find(counter_);
        if (found == run.counters.end()) continue;
        value = found->second.value;
      }
      // The case's name without the aggregate's suffix.
      const std::string name = run.run_name.str();
      if (aggregate) {
        figures_[name] = value;
        medians_.insert(name);
      } else if (medians_.count(name) == 0) {
        figures_[name] = value;
      }
    }
  }

  // The kept figure of a case ("BM_Signals2/10/real_time"), if it ran without error.
  std::optional<double> figure(const std::string& name) const {
    const auto found = figures_.find(name);
    if (found == figures_.end()) return std::nullopt;
    return found->second;
  }

  // The figure of one case over that of another; none when either is missing or the
  // divisor is 0.
  std::optional<double> ratio(const std::string& numerator, const std::string& denominator) const {
    const auto top = figure(numerator);
    const auto bottom = figure(denominator);
    if (!top || !bottom || *bottom == 0) return std::nullopt;
    return *top / *bottom;
  }

 private:
  std::string counter_;
  std::map<std::string, double> figures_;
  std::set<std::string> medians_;
};

}  // namespace kvn::bench
