// The processor-feature word: the instruction-set extensions and PadLock engines that
// the processor offers, the operating system enables and a known-answer probe proved.
// Zero means nothing is known and selects every generic path.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kvn::root {

namespace cpu_bit {
inline constexpr std::uint64_t fpu = 1ull << 0;
inline constexpr std::uint64_t mmx = 1ull << 1;
inline constexpr std::uint64_t sse = 1ull << 2;
inline constexpr std::uint64_t sse2 = 1ull << 3;
inline constexpr std::uint64_t sse3 = 1ull << 4;
inline constexpr std::uint64_t ssse3 = 1ull << 5;
inline constexpr std::uint64_t sse41 = 1ull << 6;
inline constexpr std::uint64_t sse42 = 1ull << 7;
inline constexpr std::uint64_t aesni = 1ull << 8;
inline constexpr std::uint64_t pclmulqdq = 1ull << 9;
inline constexpr std::uint64_t avx = 1ull << 10;
inline constexpr std::uint64_t xop = 1ull << 11;
inline constexpr std::uint64_t avx2 = 1ull << 12;
inline constexpr std::uint64_t bmi1 = 1ull << 13;
inline constexpr std::uint64_t bmi2 = 1ull << 14;
inline constexpr std::uint64_t popcnt = 1ull << 15;
inline constexpr std::uint64_t adx = 1ull << 16;
inline constexpr std::uint64_t rdrand = 1ull << 17;
inline constexpr std::uint64_t sha = 1ull << 18;
inline constexpr std::uint64_t sha512 = 1ull << 19;
inline constexpr std::uint64_t avx512f = 1ull << 20;
inline constexpr std::uint64_t avx512bw = 1ull << 21;
inline constexpr std::uint64_t avx512dq = 1ull << 22;
inline constexpr std::uint64_t avx512vl = 1ull << 23;
inline constexpr std::uint64_t avx512vbmi = 1ull << 24;
inline constexpr std::uint64_t avx512cd = 1ull << 25;
inline constexpr std::uint64_t avx512vbmi2 = 1ull << 26;
inline constexpr std::uint64_t avx512ifma = 1ull << 27;
inline constexpr std::uint64_t padlock_hash = 1ull << 28;
inline constexpr std::uint64_t padlock_rng = 1ull << 29;
inline constexpr std::uint64_t padlock_aes = 1ull << 31;
inline constexpr std::uint64_t legacy = 1ull << 32;
inline constexpr std::uint64_t intel_low_power = 1ull << 33;
inline constexpr std::uint64_t intel = 1ull << 34;
inline constexpr std::uint64_t rdseed = 1ull << 35;
inline constexpr std::uint64_t erms = 1ull << 40;
inline constexpr std::uint64_t shrd_rotate = 1ull << 41;
inline constexpr std::uint64_t fast_clmul = 1ull << 42;
inline constexpr std::uint64_t fast_sse42 = 1ull << 43;
inline constexpr std::uint64_t fast_ssse3 = 1ull << 44;
inline constexpr std::uint64_t padlock_hash_blocks = 1ull << 60;
inline constexpr std::uint64_t padlock_aes2 = 1ull << 61;
inline constexpr std::uint64_t padlock_aes_6f2 = 1ull << 62;
inline constexpr std::uint64_t padlock_sha512 = 1ull << 63;

inline constexpr std::uint64_t avx512_group = 0xFFull << 20;
inline constexpr std::uint64_t padlock_all =
    padlock_hash | padlock_rng | padlock_aes | padlock_hash_blocks | padlock_aes2 | padlock_aes_6f2 |
    padlock_sha512;
}  // namespace cpu_bit

// The installed word; read without a lock (relaxed: any value ever installed selects
// working code).
extern std::atomic<std::uint64_t> cpu_features;

inline std::uint64_t installed_cpu_features() { return cpu_features.load(std::memory_order_relaxed); }

// The description written by every detection run.
struct cpu_description {
  char cpu_vendor[13] = {};
  std::uint32_t cpu_signature = 0;
  char cpu_brand[49] = {};
  std::uint8_t is_virtual_machine = 0;
  char hypervisor_vendor[13] = {};
};

struct cpuid_regs {
  std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// The known-answer probes, one per verified extension.
enum class cpu_probe {
  mmx, sse2, ssse3, sse41, sse42, popcnt, pclmulqdq, aesni, avx, xop, bmi1, bmi2, adx,
  avx2, sha, avx512f, avx512bw, avx512dq, avx512vl, avx512cd, avx512vbmi,
};

enum class probe_outcome { passed, failed, raised };

// What detection reads from the processor. The host implementation executes the
// instructions; tests put a processor of their own behind it.
class processor_access {
 public:
  virtual ~processor_access() = default;
  // Returns false when CPUID raised an exception.
  virtual bool cpuid(std::uint32_t leaf, std::uint32_t subleaf, cpuid_regs& out) = 0;
  // Returns false when XGETBV raised an exception.
  virtual bool read_xcr0(std::uint64_t& value) = 0;
  virtual probe_outcome probe(cpu_probe which) = 0;
  // Executes RDRAND (or RDSEED) once; returns false when it raised an exception.
  virtual bool try_rdrand() = 0;
  virtual bool try_rdseed() = 0;
  // The PadLock bits for this leaf-1 signature after their self-tests.
  virtual std::uint64_t padlock(std::uint32_t signature) = 0;
};

processor_access& host_processor();

struct cpu_detection {
  std::uint64_t features = 0;
  cpu_description description;
};

// Runs the detection; the word is delivered, not installed.
cpu_detection detect_cpu_features(processor_access& processor = host_processor());

// The PadLock bits (28, 29, 31, 60 to 63) of this processor for a leaf-1 signature,
// after their self-tests; 0 without Centaur leaves.
std::uint64_t detect_padlock(std::uint32_t signature);

// The description of the last installing detection.
const cpu_description& installed_cpu_description();

// Mode 1 attaches (the first attach reads the system information, detects and
// installs), mode 0 detaches.
// Returns 8 when the layer's lock cannot be allocated, else 0.
std::uint32_t base_init(std::uint32_t mode);

// With enable: reads the system information again, detects again and installs the
// word (when non-zero), the page size (when non-zero) and the hash-core callbacks.
// Without: nothing.
void hash_reinit(bool enable);

// Installs a word as detection would (a zero word leaves the installed one in place).
void install_cpu_features(std::uint64_t features);

std::uint32_t bit_count(const std::uint64_t* value);

// The hash core's callbacks, installed with the feature word. A null entry makes its
// users take their paths without it.
struct hash_callback_table {
  void* (*allocate)(std::size_t size) = nullptr;
  void (*release)(void* memory) = nullptr;
  // Reserves size bytes (read-write) and returns the base, or null.
  void* (*reserve_pages)(std::size_t size) = nullptr;
  // Commits size bytes at base; returns false on failure.
  bool (*commit_pages)(void* base, std::size_t size) = nullptr;
  // Releases a whole reservation.
  void (*release_pages)(void* base, std::size_t size) = nullptr;
  // Runs function(argument) inside an exception guard: 0 on return, 42003 when it raised
  // an exception, 160 for a missing function.
  std::uint32_t (*call_slot)(void (*function)(void*), void* argument) = nullptr;
  std::size_t page_size = 4096;
};

extern hash_callback_table hash_callbacks;

}  // namespace kvn::root
