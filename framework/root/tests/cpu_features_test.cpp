/*
 * Checks processor-feature detection, the installed feature word and the bit count that depends on
 * it. A fake_processor supplies CPUID leaves, XCR0 and probe outcomes to detect_cpu_features; its
 * tests start from modern_intel(), change what they study and compare the word, or selected bits
 * of it, with what is expected. The InstalledWord tests work on process-wide state, which the
 * fixture saves and puts back. The last test runs the real probes and compares them with what this
 * machine's CPUID reports.
 */
#include "framework/root/cpu_features.h"
#include "framework/root/os_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace kvn::root {
namespace {

using namespace cpu_bit;

// Takes bit numbers as CPUID tables list them: bits({0, 23}) is 0x00800001.
std::uint32_t bits(std::initializer_list<int> list) {
  std::uint32_t v = 0;
  for (int b : list) v |= 1u << b;
  return v;
}

// Leaf 0 spells the vendor in EBX, EDX, ECX, while the hypervisor leaf uses EBX, ECX, EDX. Twelve
// bytes are copied without looking for a terminator, so a shorter name must be padded. EAX is left
// alone, which keeps a highest-leaf value already set there.
void put_text(cpuid_regs& r, const char* twelve, bool ebx_edx_ecx) {
  std::uint32_t w[3];
  std::memcpy(w, twelve, 12);
  r.ebx = w[0];
  if (ebx_edx_ecx) {
    r.edx = w[1];
    r.ecx = w[2];
  } else {
    r.ecx = w[1];
    r.edx = w[2];
  }
}

// A processor of the test's making: its CPUID leaves, XCR0 and probe outcomes.
class fake_processor final : public processor_access {
 public:
  // Keyed by leaf and subleaf. A pair that was not entered reads as zero in all registers, so a
  // test fills in just what it needs.
  std::map<std::pair<std::uint32_t, std::uint32_t>, cpuid_regs> leaves;
  bool cpuid_raises = false;
  // 0xE7 sets bits 0, 1, 2, 5, 6 and 7: x87, SSE, AVX and the three AVX-512 states.
  std::optional<std::uint64_t> xcr0 = 0xE7;  // nullopt: XGETBV raises
  std::map<cpu_probe, probe_outcome> outcomes;
  // Records which probes were run, so a test can also show that an instruction was not tried.
  std::set<cpu_probe> probed;
  bool rdrand_ok = true, rdseed_ok = true;
  std::uint64_t padlock_bits = 0;

  bool cpuid(std::uint32_t leaf, std::uint32_t subleaf, cpuid_regs& out) override {
    if (cpuid_raises) return false;
    auto it = leaves.find({leaf, subleaf});
    out = it == leaves.end() ? cpuid_regs{} : it->second;
    return true;
  }
  bool read_xcr0(std::uint64_t& value) override {
    if (!xcr0) return false;
    value = *xcr0;
    return true;
  }
  probe_outcome probe(cpu_probe which) override {
    probed.insert(which);
    auto it = outcomes.find(which);
    // A probe without an entry passes, so tests list just the ones that go wrong.
    return it == outcomes.end() ? probe_outcome::passed : it->second;
  }
  bool try_rdrand() override { return rdrand_ok; }
  bool try_rdseed() override { return rdseed_ok; }
  std::uint64_t padlock(std::uint32_t) override { return padlock_bits; }

  // An Intel core (family 6, display model 0x55) with every extension but XOP.
  static fake_processor modern_intel() {
    fake_processor p;
    put_text(p.leaves[{0, 0}], "GenuineIntel", true);
    p.leaves[{0, 0}].eax = 0x16;
    // Family 6 is in bits 8 to 11. The extended model 5 (bits 16 to 19) placed before the model 5
    // (bits 4 to 7) gives 0x55.
    p.set_signature(0x00050654);
    p.leaves[{1, 0}].edx = bits({0, 23, 25, 26});
    // Bit 27 is OSXSAVE: without it XGETBV may not be executed, so the AVX state cannot be
    // confirmed. Bit 28 is AVX itself.
    p.leaves[{1, 0}].ecx = bits({0, 1, 9, 19, 20, 23, 25, 27, 28, 30});
    p.leaves[{7, 0}].ebx = bits({3, 5, 8, 9, 16, 17, 18, 19, 21, 28, 29, 30, 31});
    p.leaves[{7, 0}].ecx = bits({1, 6});
    // The highest extended leaf stops short of the brand leaves 0x80000002 to 0x80000004, which is
    // why the brand is expected to be empty.
    p.leaves[{0x80000000, 0}].eax = 0x80000001;
    return p;
  }
  void set_signature(std::uint32_t signature) { leaves[{1, 0}].eax = signature; }
};

// The word expected from modern_intel() when nothing fails. The intel and fast_ bits follow from
// vendor and signature and have no CPUID flag of their own, so a change to the signature above can
// change them.
constexpr std::uint64_t kModernIntel =
    fpu | mmx | sse | sse2 | sse3 | ssse3 | sse41 | sse42 | aesni | pclmulqdq | avx | avx2 | bmi1 | bmi2 | popcnt |
    adx | rdrand | sha | avx512f | avx512bw | avx512dq | avx512vl | avx512vbmi | avx512cd | avx512vbmi2 |
    avx512ifma | intel | rdseed | erms | fast_clmul | fast_sse42 | fast_ssse3;

// What must go when the system does not save the AVX registers. BMI and ADX work on general
// registers but are dropped along with AVX; sha is not in the group and has to survive.
constexpr std::uint64_t kAvxFamily = avx | avx2 | bmi1 | bmi2 | adx | xop | avx512_group;

TEST(CpuFeatures, ModernProcessorKeepsEveryProvedExtension) {
  auto p = fake_processor::modern_intel();
  const auto d = detect_cpu_features(p);
  // On a mismatch the exclusive or prints just the bits that differ.
  EXPECT_EQ(d.features, kModernIntel) << std::hex << (d.features ^ kModernIntel);
  EXPECT_STREQ(d.description.cpu_vendor, "GenuineIntel");
  EXPECT_EQ(d.description.cpu_signature, 0x00050654u);
  EXPECT_STREQ(d.description.cpu_brand, "");
  EXPECT_EQ(d.description.is_virtual_machine, 0);
  // The leaves do not report XOP, so its probe must not run at all.
  EXPECT_EQ(p.probed.count(cpu_probe::xop), 0u);
}

TEST(CpuFeatures, XcrWithoutAvxStateClearsTheAvxFamilyAndNothingElse) {
  // 0x3 covers x87 and SSE without AVX (bit 2); the empty optional is an XGETBV that raises. Both
  // have to lead to the same word.
  for (std::optional<std::uint64_t> xcr0 : {std::optional<std::uint64_t>(0x3), std::optional<std::uint64_t>()}) {
    auto p = fake_processor::modern_intel();
    p.xcr0 = xcr0;
    EXPECT_EQ(detect_cpu_features(p).features, kModernIntel & ~kAvxFamily) << (xcr0 ? "XCR0 0x3" : "XGETBV raises");
  }
  // Without OSXSAVE too.
  auto p = fake_processor::modern_intel();
  // XCR0 still holds 0xE7 here, so the cleared OSXSAVE bit alone must cause the loss.
  p.leaves[{1, 0}].ecx &= ~bits({27});
  EXPECT_EQ(detect_cpu_features(p).features, kModernIntel & ~kAvxFamily);
  // AVX state saved but not the AVX-512 state: only the AVX-512 group goes.
  p = fake_processor::modern_intel();
  // 0x7 adds bit 2 for AVX but lacks bits 5 to 7 for AVX-512.
  p.xcr0 = 0x7;
  EXPECT_EQ(detect_cpu_features(p).features, kModernIntel & ~avx512_group);
}

TEST(CpuFeatures, FailingProbesClearWhatTheirStepSays) {
  // The table holds three outcomes. An expected 0 means the whole word is given up; POPCNT,
  // PCLMULQDQ and AES lose their own bit, PCLMULQDQ along with fast_clmul, which rests on it; a
  // failure of one listed AVX-512 probe removes the entire group.
  struct {
    cpu_probe probe;
    probe_outcome outcome;
    std::uint64_t expected;
  } cases[] = {
      {cpu_probe::mmx, probe_outcome::raised, 0},
      {cpu_probe::sse2, probe_outcome::failed, 0},
      {cpu_probe::ssse3, probe_outcome::failed, 0},
      {cpu_probe::sse41, probe_outcome::raised, 0},
      {cpu_probe::sse42, probe_outcome::failed, 0},
      {cpu_probe::popcnt, probe_outcome::failed, kModernIntel & ~popcnt},
      {cpu_probe::pclmulqdq, probe_outcome::raised, kModernIntel & ~(pclmulqdq | fast_clmul)},
      {cpu_probe::aesni, probe_outcome::failed, kModernIntel & ~aesni},
      {cpu_probe::avx, probe_outcome::failed, 0},
      {cpu_probe::bmi1, probe_outcome::failed, 0},
      {cpu_probe::bmi2, probe_outcome::failed, 0},
      {cpu_probe::adx, probe_outcome::failed, 0},
      {cpu_probe::avx2, probe_outcome::failed, 0},
      {cpu_probe::sha, probe_outcome::raised, 0},
      {cpu_probe::avx512f, probe_outcome::failed, kModernIntel & ~avx512_group},
      {cpu_probe::avx512bw, probe_outcome::raised, kModernIntel & ~avx512_group},
      {cpu_probe::avx512dq, probe_outcome::failed, kModernIntel & ~avx512_group},
      {cpu_probe::avx512vl, probe_outcome::failed, kModernIntel & ~avx512_group},
      {cpu_probe::avx512cd, probe_outcome::failed, kModernIntel & ~avx512_group},
      {cpu_probe::avx512vbmi, probe_outcome::failed, kModernIntel & ~avx512_group},
  };
  for (const auto& c : cases) {
    // Built anew for each case, since an outcome left in the map would carry over to the next.
    auto p = fake_processor::modern_intel();
    p.outcomes[c.probe] = c.outcome;
    EXPECT_EQ(detect_cpu_features(p).features, c.expected) << "probe " << static_cast<int>(c.probe);
  }
}

TEST(CpuFeatures, RandomInstructionsAndMissingPrerequisites) {
  auto p = fake_processor::modern_intel();
  p.rdseed_ok = false;
  EXPECT_EQ(detect_cpu_features(p).features, kModernIntel & ~rdseed);
  p = fake_processor::modern_intel();
  p.rdrand_ok = false;
  // A failing RDRAND takes RDSEED with it although try_rdseed would still succeed; the case before
  // shows that the reverse does not hold.
  EXPECT_EQ(detect_cpu_features(p).features, kModernIntel & ~(rdrand | rdseed));

  // Without SSE4.1: SSE4.2 and everything built on it go, SSSE3 and POPCNT stay.
  p = fake_processor::modern_intel();
  p.leaves[{1, 0}].ecx &= ~bits({19});
  const std::uint64_t w = detect_cpu_features(p).features;
  // The word is compared under two masks, one for bits that must be gone and one for bits that
  // must remain. Bits in neither, such as fast_ssse3, are not judged.
  EXPECT_EQ(w & (sse41 | sse42 | fast_sse42 | pclmulqdq | fast_clmul | aesni | sha | kAvxFamily), 0u) << std::hex << w;
  EXPECT_EQ(w & (ssse3 | popcnt | rdrand | rdseed | sse3), ssse3 | popcnt | rdrand | rdseed | sse3);
}

TEST(CpuFeatures, CpuidThatRaisesGivesAnEmptyWord) {
  auto p = fake_processor::modern_intel();
  // cpuid() now returns false before it looks at the leaves, so the filled-in registers must have
  // no effect.
  p.cpuid_raises = true;
  EXPECT_EQ(detect_cpu_features(p).features, 0u);
}

TEST(CpuFeatures, VendorRules) {
  // Bits named in neither set nor cleared are left open. For family 15 the extended family is
  // added: 0x00800F12 has 0xF plus 8, which is 0x17. The model is joined from two digits:
  // 0x000306A9 gives 3 and 0xA, so 0x3A.
  struct {
    const char* vendor;
    std::uint32_t signature;
    std::uint64_t set;      // vendor bits expected
    std::uint64_t cleared;  // vendor bits expected absent
  } cases[] = {
      {"GenuineIntel", 0x000106C2, legacy | intel_low_power | intel | fast_sse42, fast_ssse3 | fast_clmul},  // model 0x1C
      {"GenuineIntel", 0x00030678, intel_low_power | intel | fast_sse42, legacy | fast_ssse3},             // model 0x37
      {"GenuineIntel", 0x000306A9, shrd_rotate | intel | fast_ssse3 | fast_sse42, fast_clmul},             // model 0x3A
      {"GenuineIntel", 0x000206A7, shrd_rotate | intel, fast_clmul},                                       // model 0x2A
      {"GenuineIntel", 0x00000F29, intel | fast_ssse3, legacy | shrd_rotate | fast_clmul},                // family 15
      {"GenuineIntel", 0x00000543, legacy | intel, 0},                                                     // family 5
      {"GenuineIntel", 0x00050654, intel | fast_clmul | fast_ssse3, legacy},                               // model 0x55
      {"AuthenticAMD", 0x00800F12, fast_clmul | fast_sse42, legacy | intel | fast_ssse3},                  // family 0x17
      {"AuthenticAMD", 0x00000543, legacy, fast_clmul},                                                     // family 5, model 4
      {"AuthenticAMD", 0x000005A0, legacy, 0},                                                             // family 5, model 0x0A
      {"AuthenticAMD", 0x00000580, 0, legacy},                                                             // family 5, model 8
      {"AuthenticAMD", 0x00000F50, 0, fast_clmul | legacy},                                                // family 15
      {"HygonGenuine", 0x00900F02, fast_clmul | fast_sse42, legacy | fast_ssse3},
      {"CentaurHauls", 0x000006A9, legacy | fast_ssse3 | fast_clmul, fast_sse42},                          // model 0x0A
      {"CentaurHauls", 0x000006F2, fast_ssse3 | fast_clmul, legacy},
      {"  Shanghai  ", 0x000006F2, fast_ssse3 | fast_clmul, legacy | intel},
      {"SomeOtherCPU", 0x00050654, 0, legacy | intel | fast_clmul | fast_ssse3 | fast_sse42},
  };
  for (const auto& c : cases) {
    auto p = fake_processor::modern_intel();
    // Just the vendor text is replaced. The feature leaves stay those of the Intel model, so
    // differences in the checked bits come from vendor and signature.
    put_text(p.leaves[{0, 0}], c.vendor, true);
    p.set_signature(c.signature);
    const std::uint64_t w = detect_cpu_features(p).features;
    EXPECT_EQ(w & c.set, c.set) << c.vendor << " " << std::hex << c.signature;
    EXPECT_EQ(w & c.cleared, 0u) << c.vendor << " " << std::hex << c.signature;
  }
}

TEST(CpuFeatures, XopOnlyOnAmdWithAvx) {
  auto p = fake_processor::modern_intel();
  put_text(p.leaves[{0, 0}], "AuthenticAMD", true);
  p.set_signature(0x00600F12);
  // Bit 11 of ECX in leaf 0x80000001 reports XOP.
  p.leaves[{0x80000001, 0}].ecx = bits({11});
  EXPECT_TRUE(detect_cpu_features(p).features & xop);
  EXPECT_EQ(p.probed.count(cpu_probe::xop), 1u);
  p.outcomes[cpu_probe::xop] = probe_outcome::failed;
  // Once XOP is reported on this vendor, a failing probe costs the whole word, not just the xop
  // bit.
  EXPECT_EQ(detect_cpu_features(p).features, 0u);

  // A new object also drops the failing outcome set above, so the missing bit is due to the Intel
  // vendor text.
  p = fake_processor::modern_intel();
  p.leaves[{0x80000001, 0}].ecx = bits({11});
  EXPECT_FALSE(detect_cpu_features(p).features & xop);
}

TEST(CpuFeatures, BrandAndHypervisor) {
  // The first two rows differ in the top leaf alone and sit on both sides of the limit: with this
  // vendor text 0x40000007 does not count as a virtual machine, 0x40000006 does.
  struct {
    const char* vendor;
    std::uint32_t top_leaf;
    bool virtual_machine;
  } cases[] = {
      {"Microsoft Hv", 0x40000007, false},
      {"Microsoft Hv", 0x40000006, true},
      {"KVMKVMKVM\0\0\0", 0x40000001, true},
  };
  for (const auto& c : cases) {
    auto p = fake_processor::modern_intel();
    // Bit 31 of ECX in leaf 1 is the hypervisor-present flag.
    p.leaves[{1, 0}].ecx |= bits({31});
    put_text(p.leaves[{0x40000000, 0}], c.vendor, false);
    p.leaves[{0x40000000, 0}].eax = c.top_leaf;
    // Raises the highest extended leaf so that the three brand leaves are within range.
    p.leaves[{0x80000000, 0}].eax = 0x80000004;
    // 48 characters plus a terminator. The unused tail is zero, so the leaves after the text hold
    // zeros.
    const char brand[49] = "Test Processor @ 1.00GHz";
    // The brand text runs through EAX, EBX, ECX and EDX, 16 bytes to a leaf. Copying into the
    // struct as a whole relies on cpuid_regs holding the registers in that order.
    for (std::uint32_t i = 0; i < 3; ++i) std::memcpy(&p.leaves[{0x80000002 + i, 0}], brand + 16 * i, 16);
    const auto d = detect_cpu_features(p);
    EXPECT_EQ(d.description.is_virtual_machine, c.virtual_machine ? 1 : 0) << c.vendor;
    // The string comparison stops at the first zero, so the padded KVM name is compared as nine
    // characters.
    EXPECT_STREQ(d.description.hypervisor_vendor, c.virtual_machine ? c.vendor : "") << c.vendor;
    EXPECT_STREQ(d.description.cpu_brand, brand);
  }
}

TEST(CpuFeatures, PadlockBitsOnlyWithSse) {
  auto p = fake_processor::modern_intel();
  // The fake returns these bits whatever argument padlock() gets. They are expected in the word
  // even though the vendor text is Intel's.
  p.padlock_bits = padlock_hash | padlock_rng;
  EXPECT_EQ(detect_cpu_features(p).features, kModernIntel | padlock_hash | padlock_rng);
  // Bit 25 of EDX is SSE. padlock_bits is still set, so the bits can be missing only because of
  // SSE.
  p.leaves[{1, 0}].edx &= ~bits({25});
  EXPECT_EQ(detect_cpu_features(p).features & padlock_all, 0u);
}

// Saves the process-wide feature word and restores it, so these tests do not affect later ones.
// TearDown stores directly because install_cpu_features ignores 0, and a saved 0 would otherwise
// not come back.
class InstalledWord : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = installed_cpu_features(); }
  void TearDown() override { cpu_features.store(saved_); }
  std::uint64_t saved_ = 0;
};

TEST_F(InstalledWord, ZeroNeverReplacesTheInstalledWord) {
  install_cpu_features(sse | sse2);
  install_cpu_features(0);
  EXPECT_EQ(installed_cpu_features(), sse | sse2);
}

TEST_F(InstalledWord, ReinitReadsTheSystemInformationAgain) {
  // A process that hashes before the library starts has no system information yet.
  const system_information saved = system_info();
  // Zeroes stand for information not yet gathered. A call with false must leave them as they are;
  // one with true must fill them in again and pass the page size on to hash_callbacks.
  system_info().os_generation = 0;
  system_info().page_size = 0;
  hash_reinit(false);
  EXPECT_EQ(system_info().os_generation, 0u);
  hash_reinit(true);
  EXPECT_GE(system_info().os_generation, 17u);
  EXPECT_GT(system_info().page_size, 0u);
  EXPECT_EQ(hash_callbacks.page_size, system_info().page_size);
  // The EXPECT checks above do not end the test when they fail, so this restore is still reached.
  system_info() = saved;
}

TEST_F(InstalledWord, BitCountOnBothPaths) {
  const std::uint64_t here = detect_cpu_features().features;
  // The word sse lacks popcnt and so forces the path without the instruction; here takes the other
  // one when this machine has POPCNT.
  for (std::uint64_t word : {sse, here}) {
    cpu_features.store(word);
    // No bits, all bits, the two end bits, and a value with each hex digit once, which has 32 bits
    // set.
    for (std::uint64_t v : {0ull, ~0ull, 0x8000000000000001ull, 0x0123456789ABCDEFull}) {
      EXPECT_EQ(bit_count(&v), static_cast<std::uint32_t>(__builtin_popcountll(v))) << std::hex << word << " " << v;
    }
  }
}

// This processor's CPUID and XCR0 with every probe taken as passed.
class host_with_passing_probes final : public processor_access {
 public:
  // CPUID and XCR0 are forwarded to the real machine while the probes are not run, so the
  // resulting word is what the processor claims about itself.
  bool cpuid(std::uint32_t leaf, std::uint32_t subleaf, cpuid_regs& out) override {
    return host_processor().cpuid(leaf, subleaf, out);
  }
  bool read_xcr0(std::uint64_t& value) override { return host_processor().read_xcr0(value); }
  probe_outcome probe(cpu_probe) override { return probe_outcome::passed; }
  bool try_rdrand() override { return true; }
  bool try_rdseed() override { return true; }
  std::uint64_t padlock(std::uint32_t) override { return 0; }
};

TEST(CpuFeatures, EveryProbeThisProcessorCanRunGivesItsExpectedAnswer) {
  // A probe whose stored answer were wrong would clear bits (or the word) here.
  host_with_passing_probes all_pass;
  const std::uint64_t reported = detect_cpu_features(all_pass).features;
  // The left side runs the real probes. A difference means that a probe rejected something CPUID
  // reports, and the printed word shows what was claimed.
  EXPECT_EQ(detect_cpu_features().features, reported) << std::hex << reported;
}

}  // namespace
}  // namespace kvn::root
