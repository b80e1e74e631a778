// Dispatch cost of the task library's processor beside boost::asio's
// thread_pool doing the same work in the same run: the latency from submitting
// one empty task to the start of its run on an idle worker, and the throughput
// of empty tasks with 1 and 4 workers. The submitting thread waits for the
// tasks on an event (a futex), not by spinning beside the workers. After the
// runs it prints the ratio of each pair's median times (above 1: the task processor is
// slower).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "bench/median_reporter.h"
#include "bench/arguments.h"
#include "bench/own_machine.h"
#include "framework/tasklib/detail/thread_policies.h"
#include "framework/tasklib/task.h"
#include "framework/tasklib/task_processor.h"

namespace {

using steady = std::chrono::steady_clock;
constexpr int batch = 10000;

// Exactly `workers` workers that stay idle between tasks.
struct fixed_pool_policy : kvn::tasklib::detail::std_priority_thread_policy {
  explicit fixed_pool_policy(std::size_t workers) : workers(workers) {}
  std::size_t get_max_threads() const override { return workers; }
  std::size_t get_min_idle_threads() const override { return workers; }
  std::size_t workers;
};

std::shared_ptr<kvn::tasklib::task_processor_ifc> make_processor(std::size_t workers) {
  return kvn::tasklib::detail::make_task_processor(std::make_shared<fixed_pool_policy>(workers), "bench_proc");
}

// Counts the tasks that ran and wakes the submitting thread when the count it
// waits for is reached: the submitter sleeps on this event (a futex) instead of
// spinning beside the worker, for the task processor and asio alike.
class run_event {
 public:
  void reset() { count_.store(0, std::memory_order_relaxed); }
  int count() const { return count_.load(std::memory_order_acquire); }
  // Called by each task; wakes the waiter when the count reaches `wake_at`.
  void ran(int wake_at) {
    if (count_.fetch_add(1, std::memory_order_acq_rel) + 1 == wake_at) count_.notify_all();
  }
  void wait_until(int target) const {
    for (int seen = count(); seen < target; seen = count()) count_.wait(seen, std::memory_order_acquire);
  }

 private:
  std::atomic<int> count_{0};
};

// Submit-to-run latency on an idle worker (manual time: submit to body start).
void BM_Latency_TaskProcessor(benchmark::State& state) {
  auto processor = make_processor(1);
  run_event ran;
  steady::time_point started;
  for (auto _ : state) {
    const int target = ran.count() + 1;
    const auto submitted = steady::now();
    kvn::tasklib::create_task(processor, nullptr, "latency", [&, target] {
      started = steady::now();
      ran.ran(target);
    });
    ran.wait_until(target);
    state.SetIterationTime(std::chrono::duration<double>(started - submitted).count());
    // Let the worker go back to sleep, so that every submit wakes an idle worker.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  processor->shutdown_and_wait(kvn::threading::universal_timeout::infinite());
}

void BM_Latency_AsioThreadPool(benchmark::State& state) {
  boost::asio::thread_pool pool(1);
  run_event ran;
  steady::time_point started;
  for (auto _ : state) {
    const int target = ran.count() + 1;
    const auto submitted = steady::now();
    boost::asio::post(pool, [&, target] {
      started = steady::now();
      ran.ran(target);
    });
    ran.wait_until(target);
    state.SetIterationTime(std::chrono::duration<double>(started - submitted).count());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  pool.join();
}

// Throughput: a batch of empty tasks submitted from one thread, until all ran.
void BM_Throughput_TaskProcessor(benchmark::State& state) {
  auto processor = make_processor(static_cast<std::size_t>(state.range(0)));
  run_event ran;
  double submitting = 0;
  for (auto _ : state) {
    ran.reset();
    const auto start = steady::now();
    for (int i = 0; i < batch; ++i) kvn::tasklib::create_task(processor, nullptr, "empty", [&] { ran.ran(batch); });
    submitting += std::chrono::duration<double, std::micro>(steady::now() - start).count();
    ran.wait_until(batch);
  }
  state.SetItemsProcessed(state.iterations() * batch);
  // Time the submitting thread spends per task, beside the time per task overall.
  state.counters["submit_us"] = submitting / static_cast<double>(state.iterations() * batch);
  processor->shutdown_and_wait(kvn::threading::universal_timeout::infinite());
}

void BM_Throughput_AsioThreadPool(benchmark::State& state) {
  boost::asio::thread_pool pool(static_cast<std::size_t>(state.range(0)));
  run_event ran;
  double submitting = 0;
  for (auto _ : state) {
    ran.reset();
    const auto start = steady::now();
    for (int i = 0; i < batch; ++i) boost::asio::post(pool, [&] { ran.ran(batch); });
    submitting += std::chrono::duration<double, std::micro>(steady::now() - start).count();
    ran.wait_until(batch);
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["submit_us"] = submitting / static_cast<double>(state.iterations() * batch);
  pool.join();
}

BENCHMARK(BM_Latency_TaskProcessor)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_Latency_AsioThreadPool)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_Throughput_TaskProcessor)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Throughput_AsioThreadPool)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ratios of the median times (of the one run's times without repetitions).
void print_ratios(const kvn::bench::median_reporter& times) {
  std::printf("\nTask processor time / asio thread_pool time (below 1: the task processor is faster)\n");
  auto print = [&](const char* label, const std::string& ours, const std::string& theirs) {
    if (const auto ratio = times.ratio(ours, theirs)) std::printf("  %s: %.2f\n", label, *ratio);
  };
  print("submit-to-run latency", "BM_Latency_TaskProcessor/iterations:2000/manual_time",
        "BM_Latency_AsioThreadPool/iterations:2000/manual_time");
  print("throughput, 1 worker ", "BM_Throughput_TaskProcessor/1/real_time", "BM_Throughput_AsioThreadPool/1/real_time");
  print("throughput, 4 workers", "BM_Throughput_TaskProcessor/4/real_time", "BM_Throughput_AsioThreadPool/4/real_time");
}

}  // namespace

int main(int argc, char** argv) {
  kvn::bench::take_benchmark_arguments(&argc, argv,
                                        "Dispatch cost of the task library's processor beside boost::asio's\n"
                                        "thread_pool: latency and throughput of empty tasks.");
  static const kvn::bench::own_machine machine;
  kvn::bench::median_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
