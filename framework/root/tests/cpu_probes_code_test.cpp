// Reads the object code of the processor probes, as the test build and the release
// build compile them: each probe must execute every instruction it stands for, not an
// answer the compiler worked out in advance.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
// g++ 12 (optimising) warns of a moved std::function read before it is set within
// the regex compiler's own code, a false alarm that its inlining makes this file's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <vector>

namespace {

// Disassembly of one object file: function name (without its namespaces) -> lines.
std::map<std::string, std::vector<std::string>> disassemble(const std::string& object) {
  std::map<std::string, std::vector<std::string>> functions;
  const std::string command = "objdump -d -C --no-show-raw-insn '" + object + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return functions;
  static const std::regex header(R"(^[0-9a-f]+ <(?:.*::)?([A-Za-z0-9_]+)\(\)>:$)");
  std::vector<std::string>* current = nullptr;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::smatch m;
    if (std::regex_match(text, m, header)) {
      current = &functions[m[1].str()];
    } else if (text.empty()) {
      current = nullptr;
    } else if (current != nullptr) {
      current->push_back(text);
    }
  }
  pclose(pipe);
  return functions;
}

struct probe_code {
  const char* function;
  // Patterns, each of which some instruction of the function must match.
  std::vector<const char*> instructions;
};

const probe_code kProbes[] = {
    {"run_mmx", {"\tpxor +%mm", "\tpsllq +\\$0x8,%mm", "\tpcmpeqb +%mm", "\tpmovmskb +%mm", "\temms"}},
    {"run_sse2", {"\tpxor ", "\tpslldq ", "\tpcmpeqb ", "\tpmovmskb "}},
    {"run_ssse3", {"\tpalignr ", "\tpslld ", "\tpshufb "}},
    {"run_sse41", {"\tpmuldq ", "\tpcmpeqq ", "\tptest ", "\tpextrd "}},
    {"run_sse42", {"\tcrc32l? .*\n.*\tcrc32l? "}},
    {"run_popcnt", {"\tpopcnt +[^,]*,%e", "\tpopcnt +[^,]*,%r"}},
    {"run_pclmul", {"\tpslldq ", "\tpclmul[a-z]*dq ", "\tpcmpeqq "}},
    {"run_aes",
     {"\taesimc ", "\taeskeygenassist ", "\taesenc ", "\taesdec ", "\taesenclast ", "\taesdeclast "}},
    {"run_avx", {"\tvpxor .*%xmm", "\tvpaddd .*%xmm", "\tvpalignr .*%xmm"}},
    {"run_xop", {"\tvprotb ", "\tvprotd ", "\tvpperm ", "\tvpcomeqb "}},
    {"run_bmi1", {"\tandn ", "\tbextr "}},
    {"run_bmi2", {"\trorx ", "\tsarx ", "\tmulx ", "\tpext "}},
    {"run_adx", {"\tadox ", "\tadcx "}},
    {"run_avx2", {"\tvperm2i128 ", "\tvpshufb .*%ymm", "\tvpxor .*%ymm", "\tvpalignr .*%ymm", "\tvpcmpeqb .*%ymm"}},
    {"run_sha",
     {"\tsha1msg1 ", "\tsha1msg2 ", "\tsha1nexte ", "\tsha1rnds4 ", "\tsha256rnds2 ", "\tsha256msg1 ",
      "\tsha256msg2 "}},
    {"run_avx512f", {"\tvpaddd .*%zmm.*\\{%k", "\tkshiftrw ", "\tvalignq .*%zmm", "\tvprold .*%zmm",
                     "\tvpternlogd .*%zmm"}},
    {"run_avx512bw", {"\tvmovdqu8 ", "\tkunpckdq ", "\tvpalignr .*%zmm.*\\{%k", "\tvpslldq .*%zmm",
                      "\tvpermt2w ", "\tvpbroadcastb ", "\tvpaddb .*%zmm", "\tvpaddw .*%zmm"}},
    {"run_avx512dq", {"\tvinserti32x8 ", "\tvpmullq ", "\tkxnorb ", "\tkmovb "}},
    {"run_avx512vl", {"\tvpaddd .*%xmm.*\\{%k", "\tvalignd .*%xmm", "\tvprold .*%xmm", "\tvpternlogd .*%xmm"}},
    {"run_avx512cd", {"\tvpconflictd ", "\tvplzcntd ", "\tvpaddd "}},
    {"run_avx512vbmi", {"\tvpermb ", "\tvpermi2b "}},
};

void expect_every_instruction(const std::string& object) {
  const auto functions = disassemble(object);
  ASSERT_FALSE(functions.empty()) << "no disassembly of " << object;
  for (const auto& probe : kProbes) {
    SCOPED_TRACE(probe.function);
    const auto found = functions.find(probe.function);
    if (found == functions.end()) {
      ADD_FAILURE() << "no function of its own in " << object;
      continue;
    }
    std::string code;
    for (const auto& line : found->second) code += line + "\n";
    for (const char* pattern : probe.instructions) {
      EXPECT_TRUE(std::regex_search(code, std::regex(pattern))) << "missing " << pattern << " in\n" << code;
    }
  }
}

TEST(CpuProbeCode, TestBuildExecutesEveryInstructionOfEachProbe) { expect_every_instruction(KVN_PROBES_OBJECT_TEST); }

TEST(CpuProbeCode, ReleaseBuildExecutesEveryInstructionOfEachProbe) {
  expect_every_instruction(KVN_PROBES_OBJECT_RELEASE);
}

}  // namespace
