// Detection of the processor-feature word: CPUID bits, vendor rules, and the
// verification of every extension by its known-answer probe.
#include "framework/root/cpu_features.h"
#include "framework/root/detail/cpu_probes.h"
#include "framework/root/os_info.h"
#include "platform/exceptions/guarded.h"
#include "platform/system/memory.h"
#include "platform/system/system_info.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kvn::root {

// Collects CPUID bits into one 64-bit word, adds vendor-dependent tuning bits, then lets verify()
// take away what the operating system does not enable or a probe does not confirm. PadLock bits
// join last, and only while the SSE bit survives. detect_cpu_features() just returns its findings;
// detect_and_install() publishes the word, the description and the hash callbacks as process-wide
// state. base_init() runs that on the first attach under a lock, and hash_reinit() repeats it on
// demand. Readers such as bit_count() then choose their path from the installed word.
std::atomic<std::uint64_t> cpu_features{0};
hash_callback_table hash_callbacks;

namespace {

cpu_description g_description;

bool has(std::uint32_t reg, int bit) { return (reg >> bit) & 1; }

// Writes four bytes per register and no terminator. The text buffers are zero-filled and one byte
// longer than their text (12 of 13, 48 of 49), which is what ends the strings.
void copy_regs(char* out, std::initializer_list<std::uint32_t> regs) {
  for (std::uint32_t r : regs) {
    std::memcpy(out, &r, 4);
    out += 4;
  }
}

// Family as one number: the extended family above the base family.
std::uint32_t family_of(std::uint32_t signature) { return ((signature >> 20) & 0xFF) << 4 | ((signature >> 8) & 0xF); }
std::uint32_t base_family_of(std::uint32_t signature) { return (signature >> 8) & 0xF; }
std::uint32_t ext_family_of(std::uint32_t signature) { return (signature >> 20) & 0xFF; }
std::uint32_t model_of(std::uint32_t signature) { return ((signature >> 16) & 0xF) << 4 | ((signature >> 4) & 0xF); }

void apply_vendor_rules(const char* vendor, std::uint32_t signature, std::uint32_t ext1_ecx, std::uint64_t& w) {
  using namespace cpu_bit;
  // An extended family lifts the number far above the small limits below: signature 0x800F11 has
  // extended family 8 and base family 0xF, giving 0x8F, so "family < 6" matches only when the
  // extended family is 0.
  const std::uint32_t family = family_of(signature);
  const std::uint32_t model = model_of(signature);
  if (std::strcmp(vendor, "GenuineIntel") == 0) {
    w |= intel;
    if (family < 6) {
      w |= legacy;
    } else if (family == 6) {
      switch (model) {
        case 0x1C: case 0x26: case 0x27: case 0x35: case 0x36: w |= legacy | intel_low_power; break;
        case 0x37: case 0x4A: case 0x4C: case 0x4D: w |= intel_low_power; break;
        case 0x5C: case 0x5F: case 0x7A: break;
        case 0x2A: case 0x2D: case 0x3A: case 0x3E: case 0x4F: w |= shrd_rotate; break;
        default:
          // Only models without a case of their own get here. Model 0x3C with PCLMULQDQ gains
          // fast_clmul, while 0x4F, though above 0x3B, has already left through the shrd_rotate
          // case.
          if (model > 0x3B && (w & pclmulqdq)) w |= fast_clmul;
          break;
      }
    }
    // Must follow the switch, because it reads the intel_low_power bit set there.
    if ((w & ssse3) && model != 0x0F && model != 0x16 && !(w & intel_low_power)) w |= fast_ssse3;
    if (w & sse42) w |= fast_sse42;
  } else if (std::strcmp(vendor, "AuthenticAMD") == 0) {
    if (family < 5 || (family == 5 && (model < 6 || model == 0x0A))) w |= legacy;
    // Provisional: the AVX bit is still only what CPUID reports. If verify() later drops AVX, its
    // prerequisite check drops XOP as well.
    if ((w & avx) && has(ext1_ecx, 11)) w |= xop;
    if (ext_family_of(signature) >= 7 && base_family_of(signature) == 0x0F) {
      if (w & pclmulqdq) w |= fast_clmul;
      if (w & sse42) w |= fast_sse42;
    }
  } else if (std::strcmp(vendor, "HygonGenuine") == 0) {
    if (w & pclmulqdq) w |= fast_clmul;
    if (w & sse42) w |= fast_sse42;
  } else if (std::strcmp(vendor, "CentaurHauls") == 0) {
    if (family < 6 || (family == 6 && model < 0x0F)) w |= legacy;
    if (w & ssse3) w |= fast_ssse3;
    if (w & pclmulqdq) w |= fast_clmul;
  } else if (std::strcmp(vendor, "  Shanghai  ") == 0) {
    if (w & ssse3) w |= fast_ssse3;
    if (w & pclmulqdq) w |= fast_clmul;
  }
}

// Thrown inside verification where the processor's probe raised an exception that
// zeroes the whole word.
struct zero_word {};

// Only ever clears bits in w, going from older extensions to newer ones. The order matters, since
// each prerequisite check relies on the verdicts reached above it; moving a step up would test it
// against bits not yet proved.
void verify(processor_access& cpu, std::uint32_t leaf1_ecx, std::uint64_t& w) {
  using namespace cpu_bit;
  // The result is true only if the bit was reported and its prerequisites still stand, so a probe
  // behind it never runs for an extension that is already ruled out.
  auto require = [&w](std::uint64_t bit, std::uint64_t prerequisites) {
    if ((w & prerequisites) != prerequisites) w &= ~bit;
    return (w & bit) != 0;
  };
  // A probe whose failure (or exception) zeroes the word.
  auto strict = [&cpu](cpu_probe probe) {
    if (cpu.probe(probe) != probe_outcome::passed) throw zero_word{};
  };
  // A probe whose failure (or exception) clears the given bits.
  auto lenient = [&cpu, &w](cpu_probe probe, std::uint64_t clear) {
    if (cpu.probe(probe) != probe_outcome::passed) {
      w &= ~clear;
      return false;
    }
    return true;
  };

  // 1: MMX, in its own guard; the probe's own EMMS leaves the x87 state usable.
  if (w & mmx) {
    if (cpu.probe(cpu_probe::mmx) != probe_outcome::passed) {
      w = 0;
      return;
    }
  }
  if (require(sse2, sse)) strict(cpu_probe::sse2);
  require(sse3, sse2);
  if (require(ssse3, sse3)) strict(cpu_probe::ssse3);
  if (require(sse41, ssse3)) strict(cpu_probe::sse41);
  if (!(w & sse41)) w &= ~(sse42 | fast_sse42);
  if (w & sse42) strict(cpu_probe::sse42);
  if (require(popcnt, sse3)) lenient(cpu_probe::popcnt, popcnt);
  if (!(w & sse42)) w &= ~(pclmulqdq | fast_clmul);
  if (w & pclmulqdq) lenient(cpu_probe::pclmulqdq, pclmulqdq | fast_clmul);
  if (require(aesni, sse42)) lenient(cpu_probe::aesni, aesni);

  if (require(avx, sse42)) {
    if (!has(leaf1_ecx, 27)) {
      w &= ~(avx | avx2 | avx512f);
    } else {
      std::uint64_t xcr0 = 0;
      // Bits 1 and 2 say that the system saves XMM and YMM registers, and both are needed: XCR0 =
      // 3 gives 3 & 6 = 2, so AVX goes. The AVX-512 bit may stay for now, as it falls at its own
      // AVX2 prerequisite below.
      if (!cpu.read_xcr0(xcr0) || (xcr0 & 6) != 6) w &= ~(avx | avx2);
    }
    if (w & avx) strict(cpu_probe::avx);
  }
  if (require(xop, avx)) strict(cpu_probe::xop);
  if (require(bmi1, avx)) strict(cpu_probe::bmi1);
  if (require(bmi2, avx | bmi1)) strict(cpu_probe::bmi2);
  if (require(adx, bmi2)) strict(cpu_probe::adx);
  // Here an exception costs just this one bit. RDSEED then fails its prerequisite on the next line
  // without being executed.
  if ((w & rdrand) && !cpu.try_rdrand()) w &= ~rdrand;
  if (require(rdseed, rdrand) && !cpu.try_rdseed()) w &= ~rdseed;
  // Relies on the BMI verdicts above: a processor that reports AVX2 but lacks BMI2 loses AVX2
  // unprobed, and AVX-512 with it.
  if (require(avx2, avx | bmi1 | bmi2)) strict(cpu_probe::avx2);
  if (require(sha, sse41)) strict(cpu_probe::sha);

  if (require(avx512f, avx2)) {
    std::uint64_t xcr0 = 0;
    // Adds bits 5 to 7, the mask and ZMM state. XCR0 = 7 yields 7 & 0xE6 = 6, which is enough for
    // AVX but clears avx512f and sends control to the else branch below.
    if (!cpu.read_xcr0(xcr0) || (xcr0 & 0xE6) != 0xE6) w &= ~avx512f;
  }
  if (w & avx512f) {
    if (!lenient(cpu_probe::avx512f, avx512_group)) return;
    const std::pair<std::uint64_t, cpu_probe> members[] = {
        {avx512bw, cpu_probe::avx512bw}, {avx512dq, cpu_probe::avx512dq}, {avx512vl, cpu_probe::avx512vl},
        {avx512cd, cpu_probe::avx512cd}, {avx512vbmi, cpu_probe::avx512vbmi}};
    // One failing member clears bits 20 to 27 together, including members that had already passed
    // and those without a probe of their own (avx512vbmi2, avx512ifma).
    for (const auto& [bit, probe] : members)
      if ((w & bit) && !lenient(probe, avx512_group)) return;
  } else {
    w &= ~avx512_group;
  }
}

}  // namespace

cpu_detection detect_cpu_features(processor_access& cpu) {
  using namespace cpu_bit;
  cpu_detection result;
  cpuid_regs l0, l1, e0, e1, l7, l71;
  bool ok = cpu.cpuid(0, 0, l0) && cpu.cpuid(1, 0, l1) && cpu.cpuid(0x80000000, 0, e0);
  // When the processor has no such leaf, ok stays true and e1 stays zero, so the AMD rule for XOP
  // simply finds its bit clear.
  if (ok && e0.eax >= 0x80000001) ok = cpu.cpuid(0x80000001, 0, e1);
  ok = ok && cpu.cpuid(7, 0, l7) && cpu.cpuid(7, 1, l71);
  // One failed read discards the others too. With all registers zero, no feature bit is set, the
  // vendor is empty and the hypervisor test below is skipped.
  if (!ok) l0 = l1 = e0 = e1 = l7 = l71 = cpuid_regs{};

  std::uint64_t w = 0;
  struct source {
    const std::uint32_t* reg;
    int bit;
    std::uint64_t mask;
  };
  // Each row links a CPUID register bit to its place in the word, and the two positions differ:
  // AVX2 is bit 5 of leaf 7 EBX but bit 12 of the word. The pointers refer to the local registers,
  // read after these have been filled or wiped.
  const source sources[] = {
      {&l1.edx, 0, fpu},        {&l1.edx, 23, mmx},       {&l1.edx, 25, sse},       {&l1.edx, 26, sse2},
      {&l1.ecx, 0, sse3},       {&l1.ecx, 9, ssse3},      {&l1.ecx, 19, sse41},     {&l1.ecx, 20, sse42},
      {&l1.ecx, 25, aesni},     {&l1.ecx, 1, pclmulqdq},  {&l1.ecx, 28, avx},       {&l7.ebx, 5, avx2},
      {&l7.ebx, 3, bmi1},       {&l7.ebx, 8, bmi2},       {&l1.ecx, 23, popcnt},    {&l7.ebx, 19, adx},
      {&l1.ecx, 30, rdrand},    {&l7.ebx, 29, sha},       {&l71.eax, 0, sha512},    {&l7.ebx, 16, avx512f},
      {&l7.ebx, 30, avx512bw},  {&l7.ebx, 17, avx512dq},  {&l7.ebx, 31, avx512vl},  {&l7.ecx, 1, avx512vbmi},
      {&l7.ebx, 28, avx512cd},  {&l7.ecx, 6, avx512vbmi2}, {&l7.ebx, 21, avx512ifma}, {&l7.ebx, 18, rdseed},
      {&l7.ebx, 9, erms},
  };
  for (const source& s : sources)
    if (has(*s.reg, s.bit)) w |= s.mask;

  cpu_description& d = result.description;
  // The vendor text runs EBX, EDX, ECX here, whereas the hypervisor leaf below uses EBX, ECX, EDX.
  copy_regs(d.cpu_vendor, {l0.ebx, l0.edx, l0.ecx});
  d.cpu_signature = l1.eax;
  apply_vendor_rules(d.cpu_vendor, d.cpu_signature, e1.ecx, w);

  if (ok && e0.eax >= 0x80000004) {
    cpuid_regs b[3];
    // All three leaves are read before anything is copied, so an exception leaves the brand empty,
    // not half filled.
    if (cpu.cpuid(0x80000002, 0, b[0]) && cpu.cpuid(0x80000003, 0, b[1]) && cpu.cpuid(0x80000004, 0, b[2]))
      for (int i = 0; i < 3; ++i) copy_regs(d.cpu_brand + 16 * i, {b[i].eax, b[i].ebx, b[i].ecx, b[i].edx});
  }
  if (has(l1.ecx, 31)) {
    cpuid_regs hv;
    if (cpu.cpuid(0x40000000, 0, hv)) {
      char vendor[13] = {};
      copy_regs(vendor, {hv.ebx, hv.ecx, hv.edx});
      // Windows with Hyper-V enabled reports this vendor even outside a guest, so that name with a
      // high enough top leaf sets neither the flag nor the hypervisor text.
      if (!(hv.eax >= 0x40000007 && std::strcmp(vendor, "Microsoft Hv") == 0)) {
        d.is_virtual_machine = 1;
        std::memcpy(d.hypervisor_vendor, vendor, sizeof vendor);
      }
    }
  }

  try {
    verify(cpu, l1.ecx, w);
  } catch (const zero_word&) {
    w = 0;
  }
  // After a zeroed word the SSE bit is gone too, so the PadLock engines are not even asked.
  if (w & sse) w |= cpu.padlock(d.cpu_signature);
  result.features = w;
  return result;
}

void install_cpu_features(std::uint64_t features) {
  // A zero result keeps the word from an earlier run, and on the first run leaves the initial 0.
  if (features != 0) cpu_features.store(features, std::memory_order_relaxed);
}

const cpu_description& installed_cpu_description() { return g_description; }

namespace {

// Page memory and the guarded call over the platform layer's memory and guarded regions.
void* reserve_pages(std::size_t size) { return VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_READWRITE); }

bool commit_pages(void* base, std::size_t size) {
  return VirtualAlloc(base, size, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

// VirtualFree with MEM_RELEASE demands size 0 and the base of the reservation, hence the ignored
// size parameter.
void release_pages(void* base, std::size_t) { VirtualFree(base, 0, MEM_RELEASE); }

std::uint32_t call_slot(void (*function)(void*), void* argument) {
  if (function == nullptr) return 160;
  return platform::guarded([&] { function(argument); }, platform::execute_handler_filter) ? 0 : 42003;
}

void install_callbacks() {
  if (system_info().page_size != 0) hash_callbacks.page_size = system_info().page_size;
  hash_callbacks.allocate = std::malloc;
  hash_callbacks.release = std::free;
  hash_callbacks.reserve_pages = reserve_pages;
  hash_callbacks.commit_pages = commit_pages;
  hash_callbacks.release_pages = release_pages;
  hash_callbacks.call_slot = call_slot;
}

// Reads the system information again (page size, OS generation, ...) before the
// detection, so that a process that hashes before the library starts sees it too.
void detect_and_install() {
  // Has to come first: install_callbacks() takes the page size from what this call reads.
  read_system_info();
  cpu_detection detected = detect_cpu_features();
  // Replaced on every run, even when a zero word leaves the installed features as they were.
  g_description = detected.description;
  install_cpu_features(detected.features);
  install_callbacks();
}

std::mutex g_base_lock;
int g_attach_count = 0;

}  // namespace

std::uint32_t base_init(std::uint32_t mode) {
  std::lock_guard<std::mutex> lock(g_base_lock);
  if (mode == 1) {
    // Detection runs only on the step from 0 to 1. A second attach merely counts, and a detach
    // undoes nothing, but once the count is back at 0 the next attach detects again.
    if (g_attach_count++ == 0) detect_and_install();
  } else if (mode == 0 && g_attach_count > 0) {
    --g_attach_count;
  }
  return 0;
}

void hash_reinit(bool enable) {
  if (enable) detect_and_install();
}

std::uint32_t bit_count(const std::uint64_t* value) {
  if (installed_cpu_features() & cpu_bit::popcnt) return detail::popcount64(*value);
  static constexpr auto table = [] {
    std::array<std::uint8_t, 256> t{};
    // Each entry builds on a smaller one already filled in: t[5] = 1 + t[2] = 1 + 1 = 2.
    for (int i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>((i & 1) + t[i / 2]);
    return t;
  }();
  std::uint32_t n = 0;
  for (int i = 0; i < 8; ++i) n += table[(*value >> (8 * i)) & 0xFF];
  return n;
}

}  // namespace kvn::root
