// Log lines per second into the log file through the logger, against a reference
// logger's basic file sink writing the same messages in the same run, with one and
// with four logging threads. The logger writes every line to the file with one
// write, so a line is in the file when the call returns; the reference is measured
// both with its default user-space buffer and flushed after every line (the same
// guarantee). The logger's file is not rotated here (a maximum size of 1 TiB), except
// in the run that shows the cost of rotating at the reporter's 4000000 bytes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/median_reporter.h"
#include "bench/arguments.h"
#include "bench/own_machine.h"
#include "framework/log/log_levels.h"
#include "framework/log/log_location.h"
#include "framework/log/logger.h"
#include "platform/base/machine.h"

namespace {

namespace fs = std::filesystem;

constexpr auto kWhere = kvn::log::make_location("kestrox", "85DA1B17", 42);
constexpr std::int64_t kNoRotation = std::int64_t{1} << 40;

// Messages of the lengths the reporter writes, cycled through by every thread.
const std::array<std::string, 64>& messages() {
  static const auto made = [] {
    static const char* texts[] = {"Processing package type ({})",
                                  "Regular log send interval not reached yet, skipping... ({})",
                                  "Uploading payload body of {} bytes",
                                  "Task finished with result 0 after {} ms",
                                  "Settings changed: rador://config/Common/DumpReporting = {}",
                                  "Request to /V1/MD answered 200 with payload id {}"};
    std::array<std::string, 64> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = fmt::format(fmt::runtime(texts[i % 6]), i * 7919);
    return out;
  }();
  return made;
}

std::string bench_folder() { return kvn::platform::machine::current().drive_folder('C') + "/ProgramData/LogBench"; }

struct subjects {
  std::shared_ptr<kvn::log::Logger> logger;
  std::shared_ptr<kvn::log::Logger> rotating_logger;
  std::shared_ptr<spdlog::logger> reference_buffered;
  std::shared_ptr<spdlog::logger> reference_flushed;
};

subjects& the_subjects() {
  static subjects s;
  return s;
}

std::shared_ptr<spdlog::logger> make_reference(const std::string& name, bool flush_every_line) {
  auto logger = spdlog::basic_logger_mt(name, bench_folder() + "/" + name + ".log", true);
  // The same line layout as the logger's: time, level, tag, ids, source id and line.
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "[%Y-%m-%d %H:%M:%S.%e] [%-7l] [%-11n] [%5P:%5t] [85DA1B:  42] %v", spdlog::pattern_time_type::utc, "\r\n"));
  logger->set_level(spdlog::level::info);
  logger->flush_on(flush_every_line ? spdlog::level::trace : spdlog::level::off);
  return logger;
}

void setup() {
  fs::create_directories(bench_folder());
  subjects& s = the_subjects();
  s.logger = kvn::log::Logger::Create();
  s.logger->AddLogFile(L"C:\\ProgramData\\LogBench\\Kestrox.log", kNoRotation, kvn::log::level::info);
  s.rotating_logger = kvn::log::Logger::Create();
  s.rotating_logger->AddLogFile(L"C:\\ProgramData\\LogBench\\Rotating.log", 4000000, kvn::log::level::info);
  s.reference_buffered = make_reference("buffered", false);
  s.reference_flushed = make_reference("flushed", true);
}

void teardown() {
  subjects& s = the_subjects();
  s.reference_buffered->flush();
  s = subjects{};
  spdlog::drop_all();
  std::error_code ec;
  fs::remove_all(bench_folder(), ec);
}

void BM_LoggerFile(benchmark::State& state) {
  kvn::log::Logger& logger = *the_subjects().logger;
  const auto& texts = messages();
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) logger.Log(kvn::log::level::info, kWhere, texts[i++ % texts.size()]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerFile)->Threads(1)->Threads(4)->UseRealTime();

void BM_LoggerFileRotating(benchmark::State& state) {
  kvn::log::Logger& logger = *the_subjects().rotating_logger;
  const auto& texts = messages();
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) logger.Log(kvn::log::level::info, kWhere, texts[i++ % texts.size()]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerFileRotating)->Threads(1)->Threads(4)->UseRealTime();

void reference_run(benchmark::State& state, spdlog::logger& logger) {
  const auto& texts = messages();
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) logger.info(texts[i++ % texts.size()]);
  state.SetItemsProcessed(state.iterations());
}

void BM_ReferenceFileBuffered(benchmark::State& state) { reference_run(state, *the_subjects().reference_buffered); }
BENCHMARK(BM_ReferenceFileBuffered)->Threads(1)->Threads(4)->UseRealTime();

void BM_ReferenceFileFlushed(benchmark::State& state) { reference_run(state, *the_subjects().reference_flushed); }
BENCHMARK(BM_ReferenceFileFlushed)->Threads(1)->Threads(4)->UseRealTime();

// The ratios of the median rates (of the one run's rates without repetitions).
void print_ratios(const kvn::bench::median_reporter& rates) {
  std::printf("\nlines per second, logger / reference (higher is better for the logger):\n");
  for (const char* threads : {"threads:1", "threads:4"}) {
    auto name = [&](const char* bench) { return std::string(bench) + "/real_time/" + threads; };
    const auto ours = rates.figure(name("BM_LoggerFile"));
    for (const char* reference : {"BM_ReferenceFileBuffered", "BM_ReferenceFileFlushed"}) {
      const auto theirs = rates.figure(name(reference));
      const auto ratio = rates.ratio(name("BM_LoggerFile"), name(reference));
      if (ratio)
        std::printf("  %-9s  logger %10.0f  %-25s %10.0f  ratio %.2f\n", threads, *ours, reference + 3, *theirs,
                    *ratio);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  kvn::bench::take_benchmark_arguments(&argc, argv,
                                        "Log lines per second into the log file through the logger, beside a\n"
                                        "reference logger's file sink, with one and four threads.");
  static const kvn::bench::own_machine machine;
  setup();
  kvn::bench::median_reporter reporter("items_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  teardown();
  benchmark::Shutdown();
  return 0;
}
