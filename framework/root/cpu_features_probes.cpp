// Known-answer probes of the instruction-set extensions, and the host processor that
// runs them. Every probe is compiled for its own extension only.
#include <cpuid.h>
#include <immintrin.h>
#include <x86intrin.h>

#include <array>
#include <cstring>

#include "framework/root/cpu_features.h"
#include "framework/root/detail/cpu_probes.h"
#include "platform/exceptions/guarded.h"

namespace kvn::root {
namespace detail {
namespace {

// Runs a short calculation for each instruction-set extension over two fixed operands and compares
// the 64-bit outcome with a stored constant. The host processor object wraps each such run in a
// guarded region, so an unsupported instruction is reported as raised and a wrong answer as
// failed. The operand formula, the way a probe packs its result and the constant in
// probe_expected() belong together, and changing one means recomputing the constant. The same
// object also supplies CPUID, XCR0, the random-number checks and the PadLock bits to detection.
constexpr std::array<std::uint8_t, 64> make_operand(unsigned mul, unsigned add) {
  std::array<std::uint8_t, 64> a{};
  for (unsigned i = 0; i < 64; ++i) a[i] = static_cast<std::uint8_t>(i * mul + add + (i >> 3) * (i & 7));
  return a;
}

// Byte 9, for example, is 9 * 37 + 11 + 1 * 1 = 345, stored as 89. The 64-byte alignment serves
// the aligned 512-bit loads, and narrower aligned loads may only use offsets that are multiples of
// their own width.
alignas(64) constexpr std::array<std::uint8_t, 64> kOperandA = make_operand(37, 11);
alignas(64) constexpr std::array<std::uint8_t, 64> kOperandB = make_operand(91, 200);

// Hides a value from the optimiser. The operands and the constants of a probe pass
// through it, so that the compiler can't work the answer out at build time: every
// probe must execute its instructions on this processor, or it proves nothing.
template <typename T>
[[gnu::always_inline]] inline T opaque(T value) {
  asm("" : "+r"(value));
  return value;
}

const void* op_a(int offset = 0) { return opaque(kOperandA.data()) + offset; }
const void* op_b(int offset = 0) { return opaque(kOperandB.data()) + offset; }

std::uint64_t load64(const void* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Multiplying the upper half before the XOR keeps equal halves from cancelling and makes swapped
// halves visible. The multiplier is odd, so any change in the upper half alone changes the result.
__attribute__((target("sse2"))) std::uint64_t fold128(__m128i v) {
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(v)) ^
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v))) * 0x9E3779B97F4A7C15ull;
}

[[gnu::noipa]] __attribute__((target("mmx,sse"))) std::uint64_t run_mmx() {
  std::uint32_t mask;
  std::uint64_t shifted;
  const std::uint64_t a = load64(op_a()), b = load64(op_b()), expected = (a ^ b) << 8;
  asm volatile(
      "movq %2, %%mm0\n\t"
      "movq %3, %%mm1\n\t"
      "pxor %%mm1, %%mm0\n\t"
      "psllq $8, %%mm0\n\t"
      "movq %%mm0, %1\n\t"
      "movq %4, %%mm1\n\t"
      "pcmpeqb %%mm1, %%mm0\n\t"
      "pmovmskb %%mm0, %0\n\t"
      "emms"
      : "=r"(mask), "=m"(shifted)
      : "m"(a), "m"(b), "m"(expected)
      : "mm0", "mm1", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)");
  // The stored constant ends in 0xC3FF: the shift leaves a zero low byte, which the full match
  // mask 0xFF fills, and the byte above it is 11 ^ 200 = 0xC3.
  return shifted ^ mask;
}

[[gnu::noipa]] __attribute__((target("sse2"))) std::uint64_t run_sse2() {
  const __m128i a = _mm_load_si128(static_cast<const __m128i*>(op_a()));
  const __m128i b = _mm_load_si128(static_cast<const __m128i*>(op_b()));
  const __m128i x = _mm_slli_si128(_mm_xor_si128(a, b), 3);
  // The low 16 bits hold the comparison mask, the rest the folded vector. The expected mask is 7,
  // because both sides had three zero bytes shifted in and differ elsewhere.
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_slli_si128(b, 3)))) |
         fold128(x) << 16;
}

[[gnu::noipa]] __attribute__((target("ssse3"))) std::uint64_t run_ssse3() {
  const __m128i a = _mm_load_si128(static_cast<const __m128i*>(op_a()));
  const __m128i b = _mm_load_si128(static_cast<const __m128i*>(op_b()));
  // The shift yields control bytes of both kinds: the first is 0x40 and selects byte 0, while the
  // third is 0xF1, whose top bit makes PSHUFB write zero.
  const __m128i control = _mm_slli_epi32(b, 3);
  return fold128(_mm_shuffle_epi8(_mm_alignr_epi8(b, a, 5), control));
}

[[gnu::noipa]] __attribute__((target("sse4.1"))) std::uint64_t run_sse41() {
  const __m128i a = _mm_load_si128(static_cast<const __m128i*>(op_a()));
  const __m128i b = _mm_load_si128(static_cast<const __m128i*>(op_b()));
  const __m128i p = _mm_mul_epi32(a, b);
  // Swapping the factors must give the same products, so this comparison is all ones and the mask
  // 0xFFFF. PTEST then reports carry 0, since the products themselves are not all ones.
  const __m128i e = _mm_cmpeq_epi64(p, _mm_mul_epi32(b, a));
  const auto carry = static_cast<std::uint64_t>(_mm_testc_si128(p, e));
  const auto mask = static_cast<std::uint64_t>(_mm_movemask_epi8(e));
  return static_cast<std::uint32_t>(_mm_extract_epi32(p, 2)) | mask << 32 | carry << 48;
}

[[gnu::noipa]] __attribute__((target("sse4.2"))) std::uint64_t run_sse42() {
  std::uint32_t word;
  std::memcpy(&word, op_a(8), 4);
  // The first CRC becomes the starting value of the second, so an error in either step shows in
  // the result.
  return _mm_crc32_u32(_mm_crc32_u32(opaque(0xFFFFFFFFu), opaque(0x2F6A3C1Du)), word);
}

[[gnu::noipa]] __attribute__((target("popcnt"))) std::uint64_t run_popcnt() {
  // The constant has 18 bits set, the 0x12 at the bottom of the expected 0x1F12. The 64-bit count
  // sits one byte higher, so both operand widths are checked separately.
  return static_cast<std::uint64_t>(_mm_popcnt_u32(opaque(0x9A3FF1C4u))) |
         static_cast<std::uint64_t>(_mm_popcnt_u64(load64(op_b(16)))) << 8;
}

[[gnu::noipa]] __attribute__((target("pclmul,sse4.1"))) std::uint64_t run_pclmul() {
  const __m128i a = _mm_load_si128(static_cast<const __m128i*>(op_a()));
  const __m128i b = _mm_load_si128(static_cast<const __m128i*>(op_b()));
  const __m128i direct = _mm_clmulepi64_si128(a, b, 0x00);
  // Shifting a by eight bytes moves its low half up, and selector 0x01 picks it from there. Both
  // multiplications thus see the same factors, and the mask must be 0xFFFF.
  const __m128i moved = _mm_clmulepi64_si128(_mm_slli_si128(a, 8), b, 0x01);
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi64(direct, moved))) | fold128(direct) << 16;
}

// ENCLAST/DECLAST and ENC/IMC/DEC undo each other, so both sides must be equal.
[[gnu::noipa]] __attribute__((target("aes,sse4.1"))) std::uint64_t run_aes() {
  const __m128i a = _mm_load_si128(static_cast<const __m128i*>(op_a()));
  const __m128i b = _mm_load_si128(static_cast<const __m128i*>(op_b()));
  const __m128i key = _mm_aeskeygenassist_si128(b, 0x1B);
  const __m128i zero = _mm_setzero_si128();
  const __m128i last = _mm_aesdeclast_si128(_mm_xor_si128(_mm_aesenclast_si128(a, key), key), zero);
  // AESDEC finishes with an inverse MixColumns step, so this gives the AESIMC of a and not a
  // itself, which explains the right-hand side of the comparison below.
  const __m128i round = _mm_aesdec_si128(_mm_aesimc_si128(_mm_aesenc_si128(a, zero)), zero);
  const int equal = _mm_movemask_epi8(_mm_cmpeq_epi8(last, a)) & _mm_movemask_epi8(_mm_cmpeq_epi8(round, _mm_aesimc_si128(a)));
  return static_cast<std::uint32_t>(equal) | fold128(key) << 16;
}

[[gnu::noipa]] __attribute__((target("avx"))) std::uint64_t run_avx() {
  const __m128i a = _mm_load_si128(static_cast<const __m128i*>(op_a()));
  const __m128i b = _mm_load_si128(static_cast<const __m128i*>(op_b()));
  // With the AVX target these 128-bit intrinsics get their VEX encodings, so the probe raises
  // where AVX is disabled although it touches only XMM registers.
  const __m128i x = _mm_alignr_epi8(_mm_add_epi32(a, b), _mm_xor_si128(a, b), 3);
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_xor_si128(a, b)))) | fold128(x) << 16;
}

[[gnu::noipa]] __attribute__((target("xop"))) std::uint64_t run_xop() {
  const __m128i a = _mm_load_si128(static_cast<const __m128i*>(op_a()));
  const __m128i b = _mm_load_si128(static_cast<const __m128i*>(op_b()));
  // Keeps selectors within 0 to 15. The upper three bits of a VPPERM selector choose an operation
  // on the byte, and clearing them leaves a plain copy.
  const __m128i selector = _mm_and_si128(b, _mm_set1_epi8(0x0F));
  const __m128i rb = _mm_roti_epi8(a, 3);
  const __m128i rd = _mm_roti_epi32(a, 7);
  const __m128i perm = _mm_perm_epi8(rb, rb, selector);
  // The compiler would turn the XOP comparison into the AVX one (VPCMPEQB), so it is
  // written out.
  __m128i equal;
  asm("vpcomeqb %2, %1, %0" : "=x"(equal) : "x"(perm), "x"(rd));
  return static_cast<std::uint32_t>(_mm_movemask_epi8(equal)) | fold128(perm) << 16;
}

[[gnu::noipa]] __attribute__((target("bmi"))) std::uint64_t run_bmi1() {
  const std::uint32_t x = static_cast<std::uint32_t>(load64(op_a(4)));
  // Traced with x = 0x0EE9C49F: ANDN gives ~x & 0xC3A5F00F = 0xC1043000 for the upper half, and
  // the 13 bits from bit 5 are 0xE24 for the lower.
  return std::uint64_t{_andn_u32(x, opaque(0xC3A5F00Fu))} << 32 | _bextr_u32(x, opaque(5u), opaque(13u));
}

[[gnu::noipa]] __attribute__((target("bmi2"))) std::uint64_t run_bmi2() {
  const std::uint64_t x = load64(op_a(24)), y = load64(op_b(40));
  std::uint64_t rot, sar;
  // RORX and SARX are spelled out so that these encodings are certain to run; a plain shift or
  // rotate in C++ could become an older instruction.
  asm("rorx $13, %1, %0" : "=r"(rot) : "r"(x));
  asm("sarx %2, %1, %0" : "=r"(sar) : "r"(y), "r"(opaque(std::uint64_t{9})));
  unsigned long long high;
  const unsigned long long low = _mulx_u64(x, y, &high);
  return rot ^ sar ^ low ^ high ^ _pext_u64(x, y);
}

[[gnu::noipa]] __attribute__((target("adx"))) std::uint64_t run_adx() {
  std::uint64_t a = load64(op_a(32)), b = load64(op_b(8)), c = load64(op_a(48)), d = load64(op_b(56));
  // STC starts the ADCX chain with a carry of 1, making its first sum a + c + 1. ADCX uses only
  // the carry flag and ADOX only the overflow flag, so the chains can interleave. A single asm
  // block keeps other code from changing the flags in between.
  asm("stc\n\t"
      "adcx %2, %0\n\t"
      "adox %3, %1\n\t"
      "adcx %3, %0\n\t"
      "adox %2, %1"
      : "+r"(a), "+r"(b)
      : "r"(c), "r"(d)
      : "cc");
  return a ^ (b << 1);
}

[[gnu::noipa]] __attribute__((target("avx2"))) std::uint64_t run_avx2() {
  const __m256i a = _mm256_load_si256(static_cast<const __m256i*>(op_a()));
  const __m256i b = _mm256_load_si256(static_cast<const __m256i*>(op_b(32)));
  // Selector 0x21 joins the upper half of a with the lower half of b, which exercises movement
  // across the 128-bit lanes; the shuffle and alignment that follow stay inside them.
  const __m256i swapped = _mm256_permute2x128_si256(a, b, 0x21);
  const __m256i shuffled = _mm256_shuffle_epi8(swapped, _mm256_and_si256(b, _mm256_set1_epi8(0x8F)));
  const __m256i x = _mm256_alignr_epi8(_mm256_xor_si256(shuffled, a), a, 7);
  // All 32 mask bits fill the lower half, so only the low 32 bits of the fold survive the shift
  // above them.
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, a))) |
         fold128(_mm_xor_si128(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1))) << 32;
}

[[gnu::noipa]] __attribute__((target("sha,sse4.1"))) std::uint64_t run_sha() {
  const __m128i a = _mm_load_si128(static_cast<const __m128i*>(op_a()));
  const __m128i b = _mm_load_si128(static_cast<const __m128i*>(op_b()));
  const __m128i c = _mm_load_si128(static_cast<const __m128i*>(op_a(16)));
  const __m128i d = _mm_load_si128(static_cast<const __m128i*>(op_b(16)));
  // The seven SHA instructions all run, and the SHA-1 result feeds the SHA-256 rounds below. The
  // inputs form no real message; only the repeatable outcome counts.
  __m128i x = _mm_sha1msg2_epu32(_mm_sha1msg1_epu32(a, b), c);
  x = _mm_sha1rnds4_epu32(x, _mm_sha1nexte_epu32(d, x), 2);
  __m128i y = _mm_sha256msg2_epu32(_mm_sha256msg1_epu32(b, c), d);
  y = _mm_sha256rnds2_epu32(y, x, a);
  return fold128(_mm_xor_si128(x, y));
}

[[gnu::noipa]] __attribute__((target("avx512f"))) std::uint64_t run_avx512f() {
  const __m512i a = _mm512_load_si512(op_a());
  const __m512i b = _mm512_load_si512(op_b());
  // 0xB7E1 >> 3 = 0x16FC. Lanes whose bit is clear keep a in the masked addition, so the sum
  // checks merging as well as adding.
  const __mmask16 m = _kshiftri_mask16(opaque(static_cast<__mmask16>(0xB7E1)), 3);
  const __m512i sum = _mm512_mask_add_epi32(a, m, a, b);
  // Ternary function 0x96 is a three-way XOR. The full masks leave no lane zeroed.
  const __m512i x = _mm512_ternarylogic_epi32(_mm512_maskz_rol_epi32(0xFFFF, _mm512_maskz_alignr_epi64(0xFF, sum, b, 3), 9), a, b, 0x96);
  return _mm512_cmpgt_epu32_mask(x, a);
}

[[gnu::noipa]] __attribute__((target("avx512bw"))) std::uint64_t run_avx512bw() {
  // All-ones masks keep the byte load and the word permutation in their masked
  // forms (VMOVDQU8, VPERMT2W), which the compiler may not swap for others.
  const __mmask64 all = opaque(~__mmask64{0});
  const __m512i a = _mm512_maskz_loadu_epi8(all, op_a());
  const __m512i b = _mm512_maskz_loadu_epi8(all, op_b());
  // The first argument becomes the upper half, giving the mask 0x5A5AC3C30FF01234. Its mixture of
  // set and clear bits tests byte-wise merging in the alignment below.
  const __mmask64 m = _mm512_kunpackd(opaque(static_cast<__mmask64>(0x5A5AC3C3u)), opaque(static_cast<__mmask64>(0x0FF01234u)));
  const __m512i aligned = _mm512_mask_alignr_epi8(a, m, b, a, 5);
  const __m512i shifted = _mm512_bslli_epi128(aligned, 2);
  const __m512i perm = _mm512_mask_permutex2var_epi16(shifted, static_cast<__mmask32>(all), b, a);
  const char a7 = static_cast<const char*>(op_a())[7];
  const __m512i x = _mm512_add_epi16(_mm512_add_epi8(perm, _mm512_set1_epi8(a7)), b);
  // Compares 64 unsigned bytes, so the returned mask uses the full 64 bits.
  return _mm512_cmpgt_epu8_mask(x, a);
}

[[gnu::noipa]] __attribute__((target("avx512dq"))) std::uint64_t run_avx512dq() {
  const __m512i a = _mm512_load_si512(op_a());
  const __m256i b = _mm256_load_si256(static_cast<const __m256i*>(op_b()));
  // After the insertion the lower four products are a * a and the upper four b * a, each cut to
  // its low 64 bits.
  const __m512i x = _mm512_mullo_epi64(_mm512_inserti32x8(a, b, 1), a);
  // XNOR of two zero masks is 0xFF, so the comparison below covers all eight lanes and the mask
  // still comes from an AVX512DQ instruction.
  const __mmask8 all = _kxnor_mask8(opaque(__mmask8{0}), opaque(__mmask8{0}));
  __mmask8 result = _mm512_mask_cmpgt_epu64_mask(all, x, a);
  std::uint8_t stored;
  _store_mask8(&stored, result);
  return stored;
}

[[gnu::noipa]] __attribute__((target("avx512vl,avx512f"))) std::uint64_t run_avx512vl() {
  const __m128i a = _mm_load_si128(static_cast<const __m128i*>(op_a()));
  const __m128i b = _mm_load_si128(static_cast<const __m128i*>(op_b()));
  // Mask 0x0B is binary 1011: lanes 0, 1 and 3 receive the sum, and lane 2 keeps a.
  const __m128i sum = _mm_mask_add_epi32(a, opaque(__mmask8{0x0B}), a, b);
  const __m128i x = _mm_ternarylogic_epi32(_mm_rol_epi32(_mm_alignr_epi32(sum, b, 1), 5), a, b, 0xE8);
  return _mm_cmpgt_epu32_mask(x, a);
}

[[gnu::noipa]] __attribute__((target("avx512cd"))) std::uint64_t run_avx512cd() {
  // Limits each lane to 0 to 15 so that VPCONFLICTD finds repeats. Lanes 0 and 3 both hold 11, as
  // bytes 0 and 12 of the operand are 0x0B and 0xCB.
  const __m512i a = _mm512_and_si512(_mm512_load_si512(op_a()), _mm512_set1_epi32(0x0F));
  const __m512i b = _mm512_load_si512(op_b());
  const __m512i x = _mm512_add_epi32(_mm512_conflict_epi32(a), _mm512_lzcnt_epi32(b));
  return _mm512_cmpgt_epu32_mask(x, _mm512_set1_epi32(8));
}

[[gnu::noipa]] __attribute__((target("avx512vbmi,avx512bw"))) std::uint64_t run_avx512vbmi() {
  const __m512i a = _mm512_loadu_epi8(op_a());
  const __m512i b = _mm512_loadu_epi8(op_b());
  // The all-ones mask keeps the two-table permutation in its index-overwriting form
  // (VPERMI2B).
  const __mmask64 all = opaque(~__mmask64{0});
  // The bytes of a act as indexes into b here, and only their low six bits count. In the two-table
  // step below the index is seven bits, the seventh choosing between a and b.
  const __m512i index = _mm512_maskz_permutexvar_epi8(all, a, b);
  const __m512i x = _mm512_mask2_permutex2var_epi8(a, index, all, b);
  return _mm512_cmpgt_epu8_mask(x, a);
}

}  // namespace

// Executes the instructions with no guard of its own, so call it inside a guarded region unless
// the extension is known to work.
std::uint64_t probe_outcome_value(cpu_probe probe) {
  switch (probe) {
    case cpu_probe::mmx: return run_mmx();
    case cpu_probe::sse2: return run_sse2();
    case cpu_probe::ssse3: return run_ssse3();
    case cpu_probe::sse41: return run_sse41();
    case cpu_probe::sse42: return run_sse42();
    case cpu_probe::popcnt: return run_popcnt();
    case cpu_probe::pclmulqdq: return run_pclmul();
    case cpu_probe::aesni: return run_aes();
    case cpu_probe::avx: return run_avx();
    case cpu_probe::xop: return run_xop();
    case cpu_probe::bmi1: return run_bmi1();
    case cpu_probe::bmi2: return run_bmi2();
    case cpu_probe::adx: return run_adx();
    case cpu_probe::avx2: return run_avx2();
    case cpu_probe::sha: return run_sha();
    case cpu_probe::avx512f: return run_avx512f();
    case cpu_probe::avx512bw: return run_avx512bw();
    case cpu_probe::avx512dq: return run_avx512dq();
    case cpu_probe::avx512vl: return run_avx512vl();
    case cpu_probe::avx512cd: return run_avx512cd();
    case cpu_probe::avx512vbmi: return run_avx512vbmi();
  }
  // A value outside the enumeration gives 0 here and all ones in probe_expected(), so it can never
  // pass.
  return 0;
}

std::uint64_t probe_expected(cpu_probe probe) {
  switch (probe) {
    case cpu_probe::mmx: return 0x34BABA32B13C3FFull;
    case cpu_probe::sse2: return 0x3962506D99270007ull;
    case cpu_probe::ssse3: return 0x5EF151057507D9D0ull;
    case cpu_probe::sse41: return 0xFFFF50EDF3E0ull;
    case cpu_probe::sse42: return 0x689BB957ull;
    case cpu_probe::popcnt: return 0x1F12ull;
    case cpu_probe::pclmulqdq: return 0x61719C7663F9FFFFull;
    case cpu_probe::aesni: return 0xF091F6130B8AFFFFull;
    case cpu_probe::avx: return 0xB64C8CB29FC60000ull;
    case cpu_probe::xop: return 0x5E9D250F8EA10000ull;
    case cpu_probe::bmi1: return 0xC104300000000E24ull;
    case cpu_probe::bmi2: return 0x35CEBBD18E351CABull;
    case cpu_probe::adx: return 0xB1E54CD77FF62C1ull;
    case cpu_probe::avx2: return 0xCF3974FC00000000ull;
    case cpu_probe::sha: return 0x7BC401CFEBEF6CCAull;
    case cpu_probe::avx512f: return 0xE73Full;
    case cpu_probe::avx512bw: return 0xCBA63418D24149CFull;
    case cpu_probe::avx512dq: return 0x93ull;
    case cpu_probe::avx512vl: return 0x7ull;
    case cpu_probe::avx512cd: return 0xFD90ull;
    case cpu_probe::avx512vbmi: return 0xC5021028F123C797ull;
  }
  return ~std::uint64_t{0};
}

// Has neither a fallback nor a guard. bit_count() calls it only after finding the popcnt bit in
// the installed word.
__attribute__((target("popcnt"))) std::uint32_t popcount64(std::uint64_t value) {
  return static_cast<std::uint32_t>(_mm_popcnt_u64(value));
}

}  // namespace detail

namespace {

// The processor this code runs on. Every instruction runs inside a guarded region, so
// an instruction the processor or the operating system does not allow (an illegal
// instruction fault) counts as an exception of that step.
class host_processor_access final : public processor_access {
 public:
  bool cpuid(std::uint32_t leaf, std::uint32_t subleaf, cpuid_regs& out) override {
    return platform::guarded([&] { __cpuid_count(leaf, subleaf, out.eax, out.ebx, out.ecx, out.edx); },
                             platform::execute_handler_filter);
  }
  bool read_xcr0(std::uint64_t& value) override {
    return platform::guarded([&] { value = xgetbv0(); }, platform::execute_handler_filter);
  }
  probe_outcome probe(cpu_probe which) override {
    std::uint64_t outcome = 0;
    // The guard reports whether the call ran to its end, so an exception is told apart from a
    // wrong answer before the outcome is looked at.
    if (!platform::guarded([&] { outcome = detail::probe_outcome_value(which); }, platform::execute_handler_filter))
      return probe_outcome::raised;
    return outcome == detail::probe_expected(which) ? probe_outcome::passed : probe_outcome::failed;
  }
  // Only an exception counts. RDRAND may run and still deliver no number, and the wrapper drops
  // that status, so a momentarily empty generator does not cost the feature bit.
  bool try_rdrand() override { return platform::guarded([] { rdrand_once(); }, platform::execute_handler_filter); }
  bool try_rdseed() override { return platform::guarded([] { rdseed_once(); }, platform::execute_handler_filter); }
  std::uint64_t padlock(std::uint32_t signature) override { return detect_padlock(signature); }

 private:
  // The intrinsic needs a function compiled for its extension. Small wrappers confine that target
  // to themselves, leaving the rest of the class at the baseline instruction set.
  __attribute__((target("xsave"))) static std::uint64_t xgetbv0() { return _xgetbv(0); }
  __attribute__((target("rdrnd"))) static void rdrand_once() {
    unsigned long long v;
    (void)_rdrand64_step(&v);
  }
  __attribute__((target("rdseed"))) static void rdseed_once() {
    unsigned long long v;
    (void)_rdseed64_step(&v);
  }
};

}  // namespace

// The object is created on the first call, so detection also works when another file's static
// initialiser triggers it.
processor_access& host_processor() {
  // Never destroyed: the library may start again (and detect again) at exit.
  static host_processor_access& host = *new host_processor_access;
  return host;
}

}  // namespace kvn::root
