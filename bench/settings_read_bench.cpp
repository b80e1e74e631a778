// Typed reads of one INI-backed property through the settings module, beside
// the INI accessor's own Read of the same file in the same run: reads per second
// with the property cache (integration mode 13, after one warm-up read), without
// it (mode 9: local stores, no cache, so every read runs the source cascade),
// and the accessor alone. After the runs it prints the cached rate over the
// accessor's rate, of their medians (the goal is at least 10).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/median_reporter.h"
#include "bench/arguments.h"
#include "bench/own_machine.h"
#include "framework/settings/src/property/settings_module.h"
#include "framework/settings_accessor/ini_accessor.h"
#include "framework/settings_accessor/settings_config.h"
#include "platform/files/files.h"

namespace {

namespace ks = kvn::settings;

constexpr const wchar_t* kRoot = L"C:\\kvn_settings_bench\\";
constexpr const wchar_t* kProperty = L"diziv://settings/Common/BenchValue";
constexpr std::int32_t kStored = 12345;

void PublishFolders(const std::wstring& ini, const std::wstring& def) {
  kvn::settings::SettingsConfig config;
  config.StorePathIni = ini;
  config.StorePathDef = def;
  config.PublishStorePaths();
}

// The folders, published once, and the property written once.
void PrepareStore() {
  static const bool prepared = [] {
    CreateDirectoryW(kRoot, nullptr);
    CreateDirectoryW((std::wstring(kRoot) + L"ini").c_str(), nullptr);
    CreateDirectoryW((std::wstring(kRoot) + L"def").c_str(), nullptr);
    PublishFolders(std::wstring(kRoot) + L"ini", std::wstring(kRoot) + L"def");
    auto module = std::make_shared<ks::SettingsModule>();
    if (module->WriteProperty(kProperty, kStored) != 0) {
      std::fprintf(stderr, "could not write the benchmark's property\n");
      std::exit(1);
    }
    return true;
  }();
  (void)prepared;
}

void ReadThroughModule(benchmark::State& state, ks::Mode mode) {
  PrepareStore();
  auto module = std::make_shared<ks::SettingsModule>();
  module->SetIntegrationMode(mode);
  const ks::PropertyPath path(kProperty);
  std::int32_t value = 0;
  if (module->GetPropertyOrDefault(path, value) != 0 || value != kStored) {
    state.SkipWithError("the property does not read back");
    return;
  }
  for (auto _ : state) {
    value = 0;
    benchmark::DoNotOptimize(module->GetPropertyOrDefault(path, value));
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CachedRead(benchmark::State& state) {
  ReadThroughModule(state, ks::Mode::LocalStores | ks::Mode::Server | ks::Mode::ProductIntegration);
}

void BM_UncachedRead(benchmark::State& state) {
  ReadThroughModule(state, ks::Mode::LocalStores | ks::Mode::ProductIntegration);
}

void BM_IniAccessorRead(benchmark::State& state) {
  PrepareStore();
  std::wstring file;
  {
    auto module = std::make_shared<ks::SettingsModule>();
    file = module->GetStorePaths().GetStoreFilePath(ks::PropertyPath(kProperty));
  }
  kvn::settings_accessor::IniAccessor accessor(file, 1);
  for (auto _ : state) {
    auto stored = accessor.Read(L"Common", L"BenchValue");
    benchmark::DoNotOptimize(stored);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CachedRead)->UseRealTime();
BENCHMARK(BM_UncachedRead)->UseRealTime();
BENCHMARK(BM_IniAccessorRead)->UseRealTime();

// The ratios of the median read rates (of the one run's rates without repetitions).
void print_ratios(const kvn::bench::median_reporter& rates) {
  const auto cached = rates.ratio("BM_CachedRead/real_time", "BM_IniAccessorRead/real_time");
  const auto uncached = rates.ratio("BM_UncachedRead/real_time", "BM_IniAccessorRead/real_time");
  if (!cached && !uncached) return;
  std::printf("\nModule read rate / INI accessor Read rate\n");
  if (cached)
    std::printf("  cached (mode 13):   %.1f (goal: at least 10, %s)\n", *cached,
                *cached >= 10.0 ? "goal met" : "goal missed");
  if (uncached) std::printf("  uncached (mode 9):  %.2f\n", *uncached);
}

}  // namespace

int main(int argc, char** argv) {
  kvn::bench::take_benchmark_arguments(&argc, argv,
                                        "Typed reads of an INI-backed property through the settings module, with\n"
                                        "and without its cache, beside the INI accessor's own reads.");
  static const kvn::bench::own_machine machine;
  kvn::bench::median_reporter reporter("items_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
