// Event throughput of the event router beside boost::signals2 in the same run:
// events per second with 1, 10 and 100 handlers registered on one path. The
// router starts each handler as a task on the global task processor; the
// signals2 side calls the same handlers from one task per event on that same
// processor. A batch of events is sent from one thread and counted when every
// handler call of every event in it has run. After the runs it prints each
// pair's ratio of median rates (router rate / signals2 rate; the goal is at least 0.5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/signals2/signal.hpp>

#include "bench/median_reporter.h"
#include "bench/arguments.h"
#include "bench/own_machine.h"
#include "framework/event_routing/event_router.h"
#include "framework/tasklib/task.h"
#include "framework/tasklib/task_processor_ifc.h"
#include "framework/tasklib/tasks_module_access.h"

namespace {

namespace er = kvn::event_routing;
using steady = std::chrono::steady_clock;

const std::string event_path = "bench.event";
// About this many handler calls per batch, and at least this many events.
constexpr std::int64_t calls_per_batch = 20000;
constexpr std::int64_t min_events_per_batch = 200;
// A batch that has not finished by then ends the program: its tasks still
// refer to the benchmark's handlers, so the run cannot go on safely.
constexpr auto batch_limit = std::chrono::seconds(60);

std::int64_t events_per_batch(std::int64_t handlers) {
  return std::max(min_events_per_batch, calls_per_batch / handlers);
}

// One counter per handler on its own cache line, so that handlers running on
// different workers do not contend on one counter.
struct alignas(64) padded_counter {
  std::atomic<std::int64_t> value{0};
};

// The handlers both sides call: each counts its calls.
class handler_set {
 public:
  explicit handler_set(std::size_t count) : counters_(count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto* counter = &counters_[i].value;
      handlers_.push_back([counter](const std::string&, const er::DataHolderPtr&, const er::RoutingParameters&) {
        counter->fetch_add(1, std::memory_order_release);
      });
    }
  }
  const std::vector<er::EventHandlerFunction>& handlers() const { return handlers_; }
  std::int64_t total() const {
    std::int64_t sum = 0;
    for (const auto& counter : counters_) sum += counter.value.load(std::memory_order_acquire);
    return sum;
  }
  // Waits until `calls` handler calls have run; ends the program after `batch_limit`.
  void wait_for(std::int64_t calls) const {
    const auto deadline = steady::now() + batch_limit;
    while (total() < calls) {
      if (steady::now() > deadline) {
        std::fprintf(stderr, "handler calls did not finish within %lld s\n",
                     static_cast<long long>(batch_limit.count()));
        std::_Exit(1);
      }
      std::this_thread::yield();
    }
  }

 private:
  std::vector<padded_counter> counters_;
  std::vector<er::EventHandlerFunction> handlers_;
};

void BM_EventRouter(benchmark::State& state) {
  const auto handler_count = state.range(0);
  const std::int64_t events = events_per_batch(handler_count);
  handler_set set(static_cast<std::size_t>(handler_count));
  auto router = er::impl::EventRoutingImpl::Create();
  std::vector<std::shared_ptr<kvn::tasklib::keep_registered>> cookies;
  for (std::size_t i = 0; i < set.handlers().size(); ++i)
    cookies.push_back(router->RegisterHandler(nullptr, event_path, nullptr, set.handlers()[i],
                                              "bench handler " + std::to_string(i)));
  const er::RoutingParameters params;
  std::int64_t expected = 0;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < events; ++i) router->BroadcastEvent(event_path, nullptr, params, nullptr);
    expected += events * handler_count;
    set.wait_for(expected);
  }
  state.SetItemsProcessed(state.iterations() * events);
  cookies.clear();
  router->StopBackgroundTask();
}

void BM_Signals2(benchmark::State& state) {
  const auto handler_count = state.range(0);
  const std::int64_t events = events_per_batch(handler_count);
  handler_set set(static_cast<std::size_t>(handler_count));
  boost::signals2::signal<void(const std::string&, const er::DataHolderPtr&, const er::RoutingParameters&)> signal;
  for (const auto& handler : set.handlers()) signal.connect(handler);
  const auto processor = kvn::tasklib::get_task_processor();
  const er::RoutingParameters params;
  const er::DataHolderPtr data;
  std::int64_t expected = 0;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < events; ++i)
      kvn::tasklib::create_task(processor, nullptr, "signal event", [&] { signal(event_path, data, params); });
    expected += events * handler_count;
    set.wait_for(expected);
  }
  state.SetItemsProcessed(state.iterations() * events);
}

BENCHMARK(BM_EventRouter)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Signals2)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ratios of the median rates (of the one run's rates without repetitions).
void print_ratios(const kvn::bench::median_reporter& rates) {
  std::printf("\nEvent router rate / signals2 rate (goal: at least 0.50)\n");
  for (const char* handlers : {"1", "10", "100"}) {
    const auto ratio = rates.ratio(std::string("BM_EventRouter/") + handlers + "/real_time",
                                   std::string("BM_Signals2/") + handlers + "/real_time");
    if (ratio) std::printf("  %3s handler(s): %.2f (%s)\n", handlers, *ratio, *ratio >= 0.5 ? "goal met" : "goal missed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  kvn::bench::take_benchmark_arguments(&argc, argv,
                                        "Events per second through the event router, beside boost::signals2, with 1,\n"
                                        "10 and 100 handlers.");
  static const kvn::bench::own_machine machine;
  kvn::bench::median_reporter reporter("items_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
