// The cost of the machine folder's shared files when no other process contends: a
// named event's SetEvent/ResetEvent pair (an atomic operation each, and no wake-up system
// call without a sleeper) and a WaitForSingleObject on a signalled named
// (manual-reset) event (an atomic read of the record's word, no system call), neither
// taking any lock; the same pair after a process that slept on the event was killed
// asleep (the first wake finds its thread gone and takes its mark back: no system
// call per pair after it); and a registry write (RegSetValueExW of a DWORD), one turn of the
// writers' lock of store.sync beside its transaction. Runs in a fresh temporary
// machine folder of its own, removed at the end. To compare two builds, run their
// programs alternately (--benchmark_repetitions gives the spread of each run).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "bench/arguments.h"
#include "bench/own_machine.h"
#include "platform/registry/registry.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"

namespace {

struct named_event {
  HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, L"Global\\NamedLockBench");
  ~named_event() {
    if (handle) CloseHandle(handle);
  }
};

void BM_NamedSetResetPair(benchmark::State& state) {
  named_event event;
  if (!event.handle) return state.SkipWithError("CreateEventW failed");
  for (auto _ : state) {
    if (!SetEvent(event.handle) || !ResetEvent(event.handle)) {
      state.SkipWithError("SetEvent or ResetEvent failed");
      break;
    }
  }
}

// Whether process `pid`'s (one) thread is in a futex call.
bool in_futex_call(pid_t pid) {
  std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return (call >> number) && (number == SYS_futex || number == SYS_futex_waitv);
}

// Forks a child that waits on the event with no time-out, and kills and reaps it once
// it is asleep (within 10 s); false when it can't be.
bool kill_a_sleeper_of(HANDLE event) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    WaitForSingleObject(event, INFINITE);
    ::_exit(0);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool asleep = false;
  while (!(asleep = in_futex_call(child)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return asleep;
}

void BM_NamedSetResetPairAfterKilledSleeper(benchmark::State& state) {
  named_event event;
  if (!event.handle) return state.SkipWithError("CreateEventW failed");
  if (!kill_a_sleeper_of(event.handle)) return state.SkipWithError("no child slept on the event");
  for (auto _ : state) {
    if (!SetEvent(event.handle) || !ResetEvent(event.handle)) {
      state.SkipWithError("SetEvent or ResetEvent failed");
      break;
    }
  }
}

void BM_NamedWaitSignalled(benchmark::State& state) {
  named_event event;
  if (!event.handle || !SetEvent(event.handle)) return state.SkipWithError("CreateEventW or SetEvent failed");
  for (auto _ : state) {
    if (WaitForSingleObject(event.handle, 0) != WAIT_OBJECT_0) {
      state.SkipWithError("the wait did not find the event set");
      break;
    }
  }
}

void BM_RegistryWrite(benchmark::State& state) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\NamedLockBench", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != 0)
    return state.SkipWithError("RegCreateKeyExW failed");
  DWORD value = 0;
  for (auto _ : state) {
    ++value;
    if (RegSetValueExW(key, L"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) != 0) {
      state.SkipWithError("RegSetValueExW failed");
      break;
    }
  }
  RegCloseKey(key);
}

BENCHMARK(BM_NamedSetResetPair)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_NamedSetResetPairAfterKilledSleeper)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_NamedWaitSignalled)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_RegistryWrite)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  kvn::bench::take_benchmark_arguments(&argc, argv,
                                        "The cost of the machine folder's shared files (named events, locks) when no\n"
                                        "other process contends.");
  static const kvn::bench::own_machine machine;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
