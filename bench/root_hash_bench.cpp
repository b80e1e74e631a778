// MD5, SHA-1, SHA-256 and CRC-32 of the root library beside OpenSSL's EVP digests and
// zlib's crc32, at 64 B, 4 KiB and 1 MiB. After the runs a summary prints the
// throughput of each pair and the ratio (root library / reference), from the medians
// when repetitions are asked for.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/median_reporter.h"
#include "bench/arguments.h"
#include "bench/own_machine.h"
#include "framework/root/cpu_features.h"
#include "framework/root/crc32.h"
#include "framework/root/hash_core.h"
#include "framework/root/md5.h"
#include "framework/root/sha1.h"
#include "framework/root/sha256_block.h"

namespace {

using namespace kvn::root;

// Built on the first call and then shared, so both sides of a pair hash the same bytes. The
// largest size read is 1 MiB, which the extra 64 bytes leave inside the buffer.
const std::vector<unsigned char>& input() {
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> d((1 << 20) + 64);
    std::uint32_t x = 1;
    // A fixed seed gives the same bytes on every run. The 32-bit product wraps, and bits 16 to 23
    // become the byte: the first x is 1103527590, shifted right 16 is 16838, whose low byte is
    // 198.
    for (auto& b : d) b = static_cast<unsigned char>((x = x * 1103515245 + 12345) >> 16);
    return d;
  }();
  return data;
}

// Call it after the timed loop, when the iteration count is final. The byte rate it yields is the
// figure the summary compares.
void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Each iteration covers init, update and final, as in openssl_digest, so small inputs carry the
// fixed costs. At 64 B the padding needs a second block, so two blocks are processed for 64 bytes
// counted.
void kvn_md5(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  unsigned char out[16];
  for (auto _ : state) {
    md5_context c;
    md5_init(&c);
    md5_update(&c, input().data(), n);
    md5_final(out, &c);
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state);
}

void kvn_sha1(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  unsigned char out[20];
  for (auto _ : state) {
    sha1_context c;
    sha1_init(&c);
    sha1_update(&c, input().data(), n);
    sha1_final(out, &c);
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state);
}

void kvn_sha256(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  unsigned char out[32];
  for (auto _ : state) {
    sha256_context c;
    sha256_init(&c);
    sha256_update(&c, input().data(), n);
    sha256_finish(&c, out, 0);
    benchmark::DoNotOptimize(out);
  }
  set_bytes(state);
}

// Starts from 0, as zlib_crc32 does, so both sides do the same job. The result goes to
// DoNotOptimize so that the call can't be dropped.
void kvn_crc32(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(crc32_update(0, input().data(), n));
  set_bytes(state);
}

void openssl_digest(benchmark::State& state, const char* name) {
  const auto n = static_cast<std::size_t>(state.range(0));
  // The algorithm lookup and the context allocation stay outside the timed loop. EVP_DigestInit_ex
  // readies the one context again for each message.
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, input().data(), n);
    EVP_DigestFinal_ex(ctx, out, &size);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  set_bytes(state);
}

void zlib_crc32(benchmark::State& state) {
  const auto n = static_cast<uInt>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0, input().data(), n));
  set_bytes(state);
}

// Each SHA-256 transform this processor runs, on 1 MiB of whole blocks.
void sha256_transform(benchmark::State& state, sha256_block_function block) {
  // Starts from zeros and carries over from one iteration to the next, so h is never a real
  // digest: only the block function's speed is measured, without setup or padding.
  std::uint32_t h[8] = {};
  for (auto _ : state) {
    // The third argument counts 64-byte blocks, not bytes: 1048576 / 64 = 16384.
    block(h, input().data(), (1 << 20) / 64);
    benchmark::DoNotOptimize(h);
  }
  // The shift multiplies by 1 MiB, the bytes hashed per iteration: 3 iterations give 3145728.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) << 20);
}

void register_all() {
  const std::int64_t sizes[] = {64, 4096, 1 << 20};
  // Arg appends the size to the name, giving "md5/kvn/64" and "md5/reference/64". print_summary
  // looks the figures up by these exact names, so change both together.
  auto pair = [&](const char* algo, auto ours, auto reference) {
    for (std::int64_t size : sizes) {
      benchmark::RegisterBenchmark((std::string(algo) + "/kvn").c_str(), ours)->Arg(size);
      benchmark::RegisterBenchmark((std::string(algo) + "/reference").c_str(), reference)->Arg(size);
    }
  };
  pair("md5", kvn_md5, [](benchmark::State& s) { openssl_digest(s, "MD5"); });
  pair("sha1", kvn_sha1, [](benchmark::State& s) { openssl_digest(s, "SHA1"); });
  pair("sha256", kvn_sha256, [](benchmark::State& s) { openssl_digest(s, "SHA256"); });
  pair("crc32", kvn_crc32, zlib_crc32);

  const std::uint64_t here = detect_cpu_features().features;
  // The needs mask holds the feature bits a transform requires; 0 lets the generic one pass on any
  // processor.
  struct {
    const char* name;
    sha256_block_function block;
    std::uint64_t needs;
  } transforms[] = {
      {"generic", sha256_block_generic, 0},
      {"ssse3", sha256_block_ssse3, cpu_bit::ssse3},
      {"avx", sha256_block_avx, cpu_bit::ssse3 | cpu_bit::avx},
      {"avx2", sha256_block_avx2, cpu_bit::avx2 | cpu_bit::bmi1 | cpu_bit::bmi2},
      {"shani", sha256_block_shani, cpu_bit::sha | cpu_bit::sse41 | cpu_bit::ssse3},
  };
  // Every needed bit must be present, not just one, since running an instruction the processor
  // lacks would kill the program.
  for (const auto& t : transforms)
    if ((here & t.needs) == t.needs)
      benchmark::RegisterBenchmark((std::string("sha256_transform/") + t.name).c_str(),
                                   [block = t.block](benchmark::State& s) { sha256_transform(s, block); });
}

// The sizes here are the text form of those in register_all; a size added there shows up only if
// added here too. A ratio above 1 means the root library is faster.
void print_summary(const kvn::bench::median_reporter& throughput) {
  std::printf("\nSummary (GB/s; ratio = kvn / reference, reference = OpenSSL EVP or zlib crc32):\n");
  for (const char* algo : {"md5", "sha1", "sha256", "crc32"}) {
    for (const char* size : {"64", "4096", "1048576"}) {
      const std::string ours = std::string(algo) + "/kvn/" + size;
      const std::string reference = std::string(algo) + "/reference/" + size;
      const auto ratio = throughput.ratio(ours, reference);
      // A pair without a ratio, for example one filtered out of the run, is skipped before its
      // figures are dereferenced below.
      if (!ratio) continue;
      std::printf("  %-7s %8s B  kvn %7.3f  reference %7.3f  ratio %5.2f\n", algo, size,
                  *throughput.figure(ours) / 1e9, *throughput.figure(reference) / 1e9, *ratio);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  kvn::bench::take_benchmark_arguments(&argc, argv,
                                        "MD5, SHA-1, SHA-256 and CRC-32 of the root library beside OpenSSL's and\n"
                                        "zlib's, at 64 B, 4 KiB and 1 MiB.");
  static const kvn::bench::own_machine machine;
  hash_reinit(true);
  // Must come before RunSpecifiedBenchmarks, which runs only what is registered by then.
  register_all();
  // Collects the rate that set_bytes produces, so higher is better; print_summary can read it only
  // after the run.
  kvn::bench::median_reporter reporter("bytes_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter);
  benchmark::Shutdown();
  return 0;
}
