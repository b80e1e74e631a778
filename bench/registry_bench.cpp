// The machine's registry at three sizes: creating a key, setting a value,
// reading a value of an open key, and opening a key to enumerate its 100
// sub-keys, in stores of 100, 10,000 and 100,000 keys (each with one value). The
// store grows from one size to the next in one machine folder of its own (a
// fresh temporary one, removed at the end), filled with one batch of changes.
// Every size's figures are taken before the store grows to the next, all in one
// run, so --benchmark_out keeps every size. After the runs it prints each
// change's median cost at 100,000 keys over its median cost at 100 keys (the goal
// is at most 2).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/median_reporter.h"
#include "bench/arguments.h"
#include "bench/own_machine.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_bytes.h"

namespace {

namespace kp = kvn::platform;

constexpr int kSizes[] = {100, 10000, 100000};
constexpr int kPerGroup = 100;  // keys per group key: "SOFTWARE\Bench\g<n>\k<m>"
int stored_keys = 0;            // bench keys in the store now
bool fill_failed = false;

std::wstring group_path(int group) { return L"SOFTWARE\\Bench\\g" + std::to_wstring(group); }

std::string dword_bytes(DWORD value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); }

// Adds keys (each with one value) until the store holds `size` of them.
bool grow_to(int size) {
  std::vector<kp::registry_change> changes;
  for (int i = stored_keys; i < size; ++i) {
    std::wstring path = group_path(i / kPerGroup) + L"\\k" + std::to_wstring(i % kPerGroup);
    changes.push_back({kp::registry_change::action::create_key, HKEY_LOCAL_MACHINE, path, {}, 0, {}});
    changes.push_back({kp::registry_change::action::set_value, HKEY_LOCAL_MACHINE, path, L"Value", REG_DWORD,
                       dword_bytes(static_cast<DWORD>(i))});
  }
  std::size_t failed = 0;
  if (kp::registry_apply_changes(changes, failed) != 0) return false;
  stored_keys = size;
  return true;
}

// Brings the store to the case's size before its timed loop. The cases run in the order
// they were registered, each size's after the smaller one's, so the first case of a size
// grows the store; one that finds it larger already (the runs were reordered) can't give
// its figure.
bool at_size(benchmark::State& state, int keys) {
  if (stored_keys > keys) {
    state.SkipWithError("the store already holds more keys: run the sizes in order");
    return false;
  }
  if (stored_keys < keys && !grow_to(keys)) {
    state.SkipWithError("could not fill the store");
    fill_failed = true;
    return false;
  }
  return true;
}

struct open_key {
  HKEY key = nullptr;
  explicit open_key(const std::wstring& path) {
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  }
  ~open_key() {
    if (key) RegCloseKey(key);
  }
};

void BM_CreateKey(benchmark::State& state, int keys) {
  if (!at_size(state, keys)) return;
  open_key parent(group_path(0));
  int n = 0;
  for (auto _ : state) {
    std::wstring name = L"new" + std::to_wstring(n++);
    HKEY key = nullptr;
    if (RegCreateKeyExW(parent.key, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0) {
      state.SkipWithError("create failed");
      break;
    }
    state.PauseTiming();  // the store keeps its size
    RegCloseKey(key);
    RegDeleteKeyW(parent.key, name.c_str());
    state.ResumeTiming();
  }
}

void BM_SetValue(benchmark::State& state, int keys) {
  if (!at_size(state, keys)) return;
  open_key key(group_path(0) + L"\\k1");
  DWORD value = 0;
  for (auto _ : state) {
    ++value;
    if (RegSetValueExW(key.key, L"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) != 0) {
      state.SkipWithError("set failed");
      break;
    }
  }
}

void BM_ReadValue(benchmark::State& state, int keys) {
  if (!at_size(state, keys)) return;
  open_key key(group_path(0) + L"\\k2");
  for (auto _ : state) {
    DWORD value = 0, size = sizeof value, type = 0;
    if (RegQueryValueExW(key.key, L"Value", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != 0) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
}

void BM_OpenAndEnumerate(benchmark::State& state, int keys) {
  if (!at_size(state, keys)) return;
  const std::wstring path = group_path(0);
  for (auto _ : state) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != 0) {
      state.SkipWithError("open failed");
      break;
    }
    wchar_t name[64];
    DWORD index = 0;
    for (;; ++index) {
      DWORD length = 64;
      if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != 0) break;
    }
    RegCloseKey(key);
    if (index != kPerGroup) {
      state.SkipWithError("wrong number of sub-keys");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kPerGroup);
}

// The ratios of the median times per call (of the one run's times without repetitions).
void print_ratios(const kvn::bench::median_reporter& times) {
  std::printf("\nCost at 100,000 keys / cost at 100 keys (goal: at most 2 for changes)\n");
  for (const char* name : {"BM_CreateKey", "BM_SetValue", "BM_ReadValue", "BM_OpenAndEnumerate"}) {
    if (const auto ratio = times.ratio(std::string(name) + "/keys:100000", std::string(name) + "/keys:100"))
      std::printf("  %-20s %.2f\n", name, *ratio);
  }
}

}  // namespace

int main(int argc, char** argv) {
  kvn::bench::take_benchmark_arguments(&argc, argv,
                                        "The machine's registry at 100, 10,000 and 100,000 keys: creating, setting,\n"
                                        "reading and enumerating.");
  static const kvn::bench::own_machine machine;
  for (int size : kSizes) {
    const std::string suffix = "/keys:" + std::to_string(size);
    benchmark::RegisterBenchmark(("BM_CreateKey" + suffix).c_str(), BM_CreateKey, size)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_SetValue" + suffix).c_str(), BM_SetValue, size)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_ReadValue" + suffix).c_str(), BM_ReadValue, size)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_OpenAndEnumerate" + suffix).c_str(), BM_OpenAndEnumerate, size)
        ->Unit(benchmark::kMicrosecond);
  }
  kvn::bench::median_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
  if (fill_failed) std::fprintf(stderr, "could not fill the store to every size\n");
  return fill_failed ? 1 : 0;
}
