// The gzip writer (gzip stream over a 64 KiB memory file, drained after every piece
// the way the packer does) against a plain zlib deflate loop at the same settings over
// the same data, for 64 MiB of log-like text and of dump-like binary data.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/arguments.h"
#include "bench/own_machine.h"
#include "framework/root/cpu_features.h"
#include "framework/root/gzip_stream.h"

namespace {

using bytes = std::vector<std::uint8_t>;
constexpr std::size_t kInputSize = 64u << 20;
// At this piece size the 64 MiB input goes through each compressor in exactly 4096 calls. Both
// loops use the same size, so neither gains from larger writes.
constexpr std::size_t kPiece = 16384;

// The fixed seed gives every run of one build the same text. Five random() calls are arguments of
// the one snprintf, whose order of evaluation C++ leaves open, so another compiler may produce
// other text; compare compressed sizes within one build.
bytes make_log_text() {
  std::mt19937_64 random(1);
  static const char* levels[] = {"debug", "info", "warning", "error"};
  static const char* modules[] = {"tasks", "tasklib", "settings", "http", "crashguard", "event_routing"};
  static const char* texts[] = {"Processing package type (1)",
                                "Regular log send interval not reached yet, skipping...",
                                "Uploading payload body",
                                "Task finished with result 0",
                                "Settings changed: rador://config/Common/DumpReporting",
                                "Request to /V1/MD answered 200"};
  bytes out;
  out.reserve(kInputSize);
  char line[256];
  std::uint64_t ms = 0;
  while (out.size() < kInputSize) {
    ms += random() % 50;
    using ull = unsigned long long;
    // The clock is cut out of one millisecond count: 3723004 prints as 01:02:03.004. The hour
    // wraps at 24 while the date stays fixed.
    int n = std::snprintf(line, sizeof line, "2026-12-12 %02llu:%02llu:%02llu.%03llu [%5llu] %-7s %-13s %s (0x%08llX)\n",
                          ull{(ms / 3600000) % 24}, ull{(ms / 60000) % 60}, ull{(ms / 1000) % 60}, ull{ms % 1000},
                          ull{1000 + random() % 64}, levels[random() % 4], modules[random() % 6], texts[random() % 6],
                          ull{random() & 0xFFFFF});
    // snprintf returns the length it wanted, not the length it stored, so line + n is valid only
    // while a line fits the buffer. The longest text gives about 120 characters of the 256; keep
    // that margin when adding texts.
    out.insert(out.end(), line, line + n);
  }
  // The last line usually overshoots and is cut in the middle, so the input has exactly the size
  // the final report divides by.
  out.resize(kInputSize);
  return out;
}

// Memory-dump-like data: stacks of pointers, zeroed pages, small integers, code-like
// random bytes and UTF-16 strings.
bytes make_dump_data() {
  std::mt19937_64 random(2);
  bytes out(kInputSize);
  std::size_t at = 0;
  while (at < kInputSize) {
    std::size_t n = std::min<std::size_t>(4096, kInputSize - at);
    std::uint8_t* page = out.data() + at;
    switch (random() % 5) {
      case 0:
        std::memset(page, 0, n);
        break;
      case 1:
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
          // The mask keeps values 8-byte aligned and within 16 MiB of one base, so only the three
          // low bytes differ between neighbours, as with pointers into one module.
          std::uint64_t v = 0x00007FF600000000ull + (random() & 0xFFFFF8);
          std::memcpy(page + i, &v, 8);
        }
        break;
      case 2:
        for (std::size_t i = 0; i + 4 <= n; i += 4) {
          std::uint32_t v = static_cast<std::uint32_t>(random() % 300);
          std::memcpy(page + i, &v, 4);
        }
        break;
      case 3:
        for (std::size_t i = 0; i < n; ++i) page[i] = static_cast<std::uint8_t>(random());
        break;
      default:
        for (std::size_t i = 0; i + 2 <= n; i += 2) {
          // The path has 29 characters, so the index modulo 30 also takes in the literal's
          // terminating zero: each repeat is a terminated string of 60 bytes in UTF-16.
          page[i] = static_cast<std::uint8_t>("C:\\Windows\\System32\\ntdll.dll"[(i / 2) % 30]);
          page[i + 1] = 0;
        }
    }
    at += n;
  }
  return out;
}

// The first call builds both inputs, whichever kind is asked for. The benchmarks call this before
// their loops, so generating the data never counts as compression time.
const bytes& input(int kind) {
  static const bytes text = make_log_text();
  static const bytes dump = make_dump_data();
  return kind == 0 ? text : dump;
}

struct measured {
  double best_seconds = 1e30;
  std::size_t compressed = 0;
};
std::map<std::string, measured> results;

// Keeps the fastest of all iterations and repetitions, since interference only adds time; the 1e30
// start lets the first measurement win. The map has no lock, which suits benchmarks registered
// without Threads.
void record(const std::string& name, double seconds, std::size_t compressed) {
  auto& m = results[name];
  m.best_seconds = std::min(m.best_seconds, seconds);
  m.compressed = compressed;
}

// The calling thread's CPU time: on a shared, loaded machine it measures the work
// itself, where the wall clock also counts the time other processes had the processor.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  // Only differences between two calls on the same thread mean anything, and work handed to
  // another thread would not be counted.
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

const char* kind_name(int kind) { return kind == 0 ? "log_text" : "dump_data"; }

void BM_GzipWriter(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const bytes& data = input(kind);
  // Twice the 64 KiB of the memory file, so one read can take everything a drain finds.
  bytes sink(kPiece * 8);
  std::size_t total = 0;
  for (auto _ : state) {
    const double start = thread_seconds();
    kvn::root::CGenericFile file;
    if (file.Init() != 0) state.SkipWithError("no memory file");
    total = 0;
    // The position after writing is the number of bytes waiting. The second seek makes the next
    // write start at the beginning again; without it the next drain would count the same bytes
    // twice.
    auto drain = [&] {
      std::uint64_t n = file.position;
      file.Seek(0);
      file.Read(sink.data(), &n);
      total += n;
      file.Seek(0);
    };
    kvn::root::gz_state* s = kvn::root::gz_open(&file, "");
    drain();
    for (std::size_t at = 0; at < data.size(); at += kPiece) {
      kvn::root::gz_write(s, data.data() + at, static_cast<std::int64_t>(std::min(kPiece, data.size() - at)));
      drain();
    }
    if (kvn::root::gz_finish_close(s) != 0) state.SkipWithError("gzip stream failed");
    // Closing writes out what the compressor still held, so this last drain must follow it and
    // precede record, or the total would be short.
    drain();
    record(std::string("writer/") + kind_name(kind),
           thread_seconds() - start, total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["compression_ratio"] = static_cast<double>(data.size()) / static_cast<double>(total);
}

void BM_RawDeflate(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const bytes& data = input(kind);
  bytes out(kPiece);
  bytes sink(kPiece);
  std::size_t total = 0;
  for (auto _ : state) {
    const double start = thread_seconds();
    z_stream zs{};
    // A negative window size means a bare deflate stream with no header or checksum. The writer's
    // extra time in the comparison therefore includes its gzip framing and CRC-32.
    deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    total = 0;
    zs.next_out = out.data();
    zs.avail_out = kPiece;
    // The copy into sink stands for the writer's drain, so both sides pay for moving their output
    // out.
    auto flush_out = [&] {
      std::size_t n = kPiece - zs.avail_out;
      std::memcpy(sink.data(), out.data(), n);
      total += n;
      zs.next_out = out.data();
      zs.avail_out = kPiece;
    };
    for (std::size_t at = 0; at < data.size(); at += kPiece) {
      zs.next_in = const_cast<Bytef*>(data.data() + at);
      zs.avail_in = static_cast<uInt>(std::min(kPiece, data.size() - at));
      while (zs.avail_in > 0) {
        // Room must be made before the call: with a full output buffer deflate makes no progress,
        // avail_in stays above zero and the loop would not end.
        if (zs.avail_out == 0) flush_out();
        deflate(&zs, Z_NO_FLUSH);
      }
    }
    int r;
    do {
      if (zs.avail_out == 0) flush_out();
      // Z_OK means that output is still pending, so the loop empties the buffer and calls again
      // until Z_STREAM_END. The flush after the loop collects the last, partly filled buffer.
      r = deflate(&zs, Z_FINISH);
    } while (r == Z_OK);
    flush_out();
    deflateEnd(&zs);
    record(std::string("raw/") + kind_name(kind),
           thread_seconds() - start, total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["compression_ratio"] = static_cast<double>(data.size()) / static_cast<double>(total);
}

// Each pair runs back to back so that both see the same machine load.
BENCHMARK(BM_RawDeflate)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(4)->Repetitions(2);
BENCHMARK(BM_GzipWriter)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(4)->Repetitions(2);
// Three iterations in two repetitions give six timings to take the best from; the log text gets
// eight.
BENCHMARK(BM_RawDeflate)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(2);
BENCHMARK(BM_GzipWriter)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(2);

}  // namespace

int main(int argc, char** argv) {
  // Comes first because it may end the program, for --help or a wrong word, before a machine
  // folder is made.
  kvn::bench::take_benchmark_arguments(&argc, argv,
                                        "The gzip writer against a plain zlib deflate loop over 64 MiB of log-like\n"
                                        "text and of dump-like data.");
  static const kvn::bench::own_machine machine;
  // As in the packer, the root library is attached: the processor-specific CRC-32 is selected.
  kvn::root::base_init(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nbest thread CPU time per 64 MiB (writer vs. raw zlib deflate, level 6, window -15, memory level 8):\n");
  for (int kind = 0; kind < 2; ++kind) {
    auto raw = results.find(std::string("raw/") + kind_name(kind));
    auto writer = results.find(std::string("writer/") + kind_name(kind));
    // A benchmark filter can leave out one side of a pair, and then there is no ratio to print.
    if (raw == results.end() || writer == results.end()) continue;
    // Above 1 the writer is slower: 1030 ms against 1000 ms prints 1.0300 (+3.00 %). The
    // compression ratio beside it is the writer's alone.
    double ratio = writer->second.best_seconds / raw->second.best_seconds;
    std::printf("%-10s raw %8.1f ms  writer %8.1f ms  time ratio %.4f (%+.2f %%)  compression ratio %.3f\n",
                kind_name(kind), raw->second.best_seconds * 1e3, writer->second.best_seconds * 1e3, ratio,
                (ratio - 1) * 100, static_cast<double>(kInputSize) / static_cast<double>(writer->second.compressed));
  }
  return 0;
}
