/*
 * Checks how platform, version and build numbers become one generation number, how the running
 * machine's facts are gathered, and how registry keys and strings are read. The classification is
 * first tested as a plain function on a table. The machine test then feeds that function with
 * registry values and compares the result with what read_system_info stored. Both use the shared
 * object behind system_info(), so the test that overwrites a field puts it back.
 */
#include <gtest/gtest.h>

#include <string>

#include "framework/root/nt_table.h"
#include "framework/root/os_info.h"
#include "framework/root/root_registry.h"
#include "platform/registry/registry.h"

namespace kvn::root {
namespace {

TEST(OsGeneration, VersionsClassify) {
  struct Case {
    std::uint32_t platform, major, minor, build, generation;
  };
  // The build can decide where major and minor agree: 10.0.19041 gives 26 and 10.0.19045 gives 30.
  // On platform 1 the upper half of the build repeats the version, so 0x04000457 is version 4.0
  // with build 1111 and gives 2, while 950 gives 1.
  const Case cases[] = {
      {2, 10, 0, 22631, 35}, {2, 10, 0, 22621, 34}, {2, 10, 0, 22000, 33}, {2, 10, 0, 19045, 30},
      {2, 10, 0, 19041, 26}, {2, 10, 0, 10240, 17}, {2, 10, 0, 10586, 18}, {2, 6, 3, 9600, 16},
      {2, 6, 2, 9200, 15},   {2, 6, 1, 7601, 14},   {2, 6, 0, 6002, 13},   {2, 5, 1, 2600, 12},
      {2, 5, 0, 2195, 11},   {2, 4, 0, 1381, 10},   {2, 11, 0, 0, 35},     {1, 4, 0, 950, 1},
      {1, 4, 0, 0x04000457, 2}, {1, 4, 10, 2222, 4}, {1, 4, 90, 3000, 5},  {1, 3, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_os_generation(c.platform, c.major, c.minor, c.build), c.generation)
        << c.major << "." << c.minor << "." << c.build;
  }
}

TEST(OsGeneration, AtLeastNeedsAnNtTenBase) {
  auto saved = system_info().os_generation;
  // This classifies as 15, so a bare comparison with 15 would succeed. The expected false shows
  // that reaching the number is not enough here.
  system_info().os_generation = classify_os_generation(2, 6, 2, 9200);
  EXPECT_FALSE(os_at_least(15));
  system_info().os_generation = classify_os_generation(2, 10, 0, 10240);
  EXPECT_TRUE(os_at_least(15));
  EXPECT_FALSE(os_at_least(18));
  // The checks above are EXPECT, not ASSERT, so a failure still reaches this restoring line.
  system_info().os_generation = saved;
}

DWORD registry_dword(const wchar_t* name) {
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ, &key), 0);
  // The size goes in as the room available and comes back as the bytes stored, so it must be set
  // before the query.
  DWORD value = 0, size = sizeof value;
  RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return value;
}

TEST(SystemInformation, TheMachineReportsWhatItsRegistrySays) {
  read_system_info();
  HKEY key = nullptr;
  ASSERT_EQ(open_registry_key(L"HKEY_LOCAL_MACHINE", L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", KEY_READ, &key,
                              nullptr, nullptr),
            0u);
  std::wstring build;
  ASSERT_EQ(read_registry_string(key, L"CurrentBuildNumber", build), 0u);
  RegCloseKey(key);
  // The build is stored as text while major and minor are numbers, hence the conversion. stoul
  // throws if the text does not start with a number.
  EXPECT_EQ(system_info().os_generation,
            classify_os_generation(2, registry_dword(L"CurrentMajorVersionNumber"),
                                   registry_dword(L"CurrentMinorVersionNumber"), std::stoul(build)));
  // 17 is what build 10240 gives in the table above, so the machine must report at least that.
  EXPECT_GE(system_info().os_generation, 17u);
  EXPECT_EQ(system_info().allocation_granularity, 65536u);
  EXPECT_GT(system_info().page_size, 0u);

  // The table has to be started before the processors are counted. The zero expected from
  // count_processors is a status; the counts themselves land in system_info().
  ASSERT_EQ(nt_table_start(), 0u);
  EXPECT_EQ(count_processors(), 0u);
  EXPECT_GE(system_info().logical_processors, system_info().cores);
  EXPECT_GE(system_info().cores, 1u);
  EXPECT_GE(system_info().available_processors, 1u);
  EXPECT_NE(system_info().native_architecture, 0);
  EXPECT_EQ(nt_table_stop(), 0u);
  // One start is followed by two stops. The surplus stop still succeeds and the count stays at 0
  // instead of going negative.
  EXPECT_EQ(nt_table_stop(), 0u);
  EXPECT_EQ(nt_table_start_count(), 0);
}

TEST(RootRegistry, HiveNamesAndStrings) {
  HKEY key = nullptr;
  // 87 is the invalid parameter error. Hive names must be spelled in full and in capitals, and a
  // null key path is refused as well.
  EXPECT_EQ(open_registry_key(L"hkey_local_machine", L"SOFTWARE", KEY_READ, &key, nullptr, nullptr), 87u);
  EXPECT_EQ(open_registry_key(L"HKLM", L"SOFTWARE", KEY_READ, &key, nullptr, nullptr), 87u);
  EXPECT_EQ(open_registry_key(L"HKEY_LOCAL_MACHINE", nullptr, KEY_READ, &key, nullptr, nullptr), 87u);
  bool created = false;
  // The true expected next needs a key that does not exist beforehand, so a leftover from an
  // earlier run would fail the test.
  ASSERT_EQ(open_registry_key(L"HKEY_CURRENT_USER", L"Software\\RootTest", KEY_ALL_ACCESS, &key, nullptr, &created), 0u);
  EXPECT_TRUE(created);
  // Seven units are written: four letters, two explicit nulls and the literal's own terminator.
  // The reader must drop all three nulls.
  const wchar_t value[] = L"text\0\0";
  ASSERT_EQ(RegSetValueExW(key, L"Padded", 0, REG_SZ, reinterpret_cast<const BYTE*>(value), sizeof value), 0);
  std::wstring long_text(400, L'x');
  ASSERT_EQ(RegSetValueExW(key, L"Long", 0, REG_SZ, reinterpret_cast<const BYTE*>(long_text.c_str()),
                           static_cast<DWORD>((long_text.size() + 1) * sizeof(wchar_t))),
            0);
  RegCloseKey(key);
  // With no hive name the handle in the fifth argument is the starting point. The key exists by
  // now, so created must be set back to false.
  ASSERT_EQ(open_registry_key(nullptr, L"Software\\RootTest", KEY_READ, &key, HKEY_CURRENT_USER, &created), 0u);
  EXPECT_FALSE(created);
  std::wstring out;
  EXPECT_EQ(read_registry_string(key, L"Padded", out), 0u);
  EXPECT_EQ(out, L"text");
  EXPECT_EQ(read_registry_string(key, L"Long", out), 0u);
  EXPECT_EQ(out, long_text);
  EXPECT_EQ(read_registry_string(key, nullptr, out), 87u);
  EXPECT_EQ(read_registry_string(key, L"Absent", out), 2u);
  RegCloseKey(key);
}

}  // namespace
}  // namespace kvn::root
