#include "framework/crashguard/dump_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "framework/core/fatal.h"
#include "framework/instkit/product_identity.h"
#include "framework/instkit/product_paths.h"
#include "framework/system/files.h"
#include "framework/system/registry.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"

namespace kvn::crashguard {
namespace {

constexpr const wchar_t* crash_control = L"System\\CurrentControlSet\\Control\\CrashControl";

// Listings go by file name, so one byte of content will do. Callers pass folders they haven't
// made, such as C:\own\sub, and rely on set_file_content for them.
void write_file(const std::wstring& path) { kvn::files::set_file_content(path, "d", 1); }

void set_write_time(const std::wstring& path, std::uint64_t filetime) {
  // OPEN_EXISTING means the file must have been written first. A failed ASSERT here leaves only
  // this helper, not the calling test.
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // FILETIME holds the 64-bit count as two halves, the low 32 bits first.
  FILETIME time{static_cast<DWORD>(filetime), static_cast<DWORD>(filetime >> 32)};
  EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &time));
  CloseHandle(file);
}

void set_crash_control(const std::wstring& name, const std::wstring& value) {
  // The size is in bytes and includes the terminating null: the 21 characters of
  // C:\Windows\MEMORY.DMP are stored as 22 wchar_t.
  kvn::registry::set_value(kvn::registry::key_vessel(HKEY_LOCAL_MACHINE, crash_control, KEY_ALL_ACCESS), name,
                           value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)), REG_EXPAND_SZ);
}

std::vector<std::wstring> paths_of(const std::vector<DumpStoreEntry>& entries) {
  std::vector<std::wstring> paths;
  for (const auto& entry : entries) paths.push_back(entry.path);
  return paths;
}

// Turns the outcome into a number to compare, with 0 for no exception. Other exception types pass
// through and fail the test.
template <typename Call>
std::int32_t crash_guard_code(Call&& call) {
  try {
    call();
  } catch (const CrashGuardException& e) {
    return e.code();
  }
  return 0;
}

TEST(DumpStore, GivenDirectoryIsCheckedAndKeptAsGiven) {
  ASSERT_TRUE(kvn::files::create_directories(L"C:\\dumps"));
  EXPECT_EQ(GetDumpDirectory({L"C:\\dumps\\", L"kvn"}).directory, L"C:\\dumps\\");
  EXPECT_EQ(GetDumpDirectory({L"C:\\dumps", L"kvn"}).prefix, L"kvn");
  EXPECT_EQ(crash_guard_code([] { GetDumpDirectory({L"C:\\missing", L"kvn"}); }), dump_directory_missing);
}

TEST(DumpStore, DefaultDirectoryIsTheProductLogFolder) {
  const auto identity = kvn::product_info::detail::build_identity(L"ostrel-antivirus", L"");
  kvn::product_info::detail::set_identity_override(&identity);
  const std::wstring expected = kvn::product_info::get_current_product_data_dir() + L"\\log";
  // Has to run before the folder is made: the default path is checked for existence just like a
  // given one.
  EXPECT_EQ(crash_guard_code([] { GetDumpDirectory({}); }), dump_directory_missing);
  ASSERT_TRUE(kvn::files::create_directories(expected));
  EXPECT_EQ(GetDumpDirectory({}).directory, expected);
  // The override is process-wide, so it is reset to keep this identity out of later tests.
  kvn::product_info::detail::set_identity_override(nullptr);
}

TEST(DumpStore, UnknownProductTypeIsFatal) {
  auto identity = kvn::product_info::detail::build_identity(L"ostrel-antivirus", L"");
  // The rest of the identity stays valid, so the product type alone causes the exception.
  identity.product_type = kvn::product_info::product_unknown;
  kvn::product_info::detail::set_identity_override(&identity);
  try {
    GetDumpDirectory({});
    ADD_FAILURE() << "no exception";
  } catch (const kvn::exceptions::fatal& e) {
    EXPECT_EQ(e.code(), 192);
  }
  kvn::product_info::detail::set_identity_override(nullptr);
}

TEST(DumpStore, OwnDumpsFollowTheMaskPiecesInOrder) {
  for (const auto* name : {L"unp123i-unhandled.mdmp", L"crash.dmp", L"unp123.tmp", L"a1.dmp", L"ab.dmp", L"b1.dmp"})
    write_file(std::wstring(L"C:\\own\\") + name);
  write_file(L"C:\\own\\sub\\deep.dmp");

  // An empty mask selects the defaults: both .dmp and .mdmp files are listed, while unp123.tmp and
  // the file in the subfolder are left out.
  auto defaults = paths_of(EnumerateCrashGuardDumps(L"C:\\own", L"", false));
  std::sort(defaults.begin(), defaults.end());
  EXPECT_EQ(defaults, (std::vector<std::wstring>{L"C:\\own\\a1.dmp", L"C:\\own\\ab.dmp", L"C:\\own\\b1.dmp",
                                                 L"C:\\own\\crash.dmp", L"C:\\own\\unp123i-unhandled.mdmp"}));

  // The first piece's files come first; a file matching both pieces is listed twice.
  const auto two = paths_of(EnumerateCrashGuardDumps(L"C:\\own", L"a*.dmp;*b*.dmp", false));
  // a*.dmp gives a1 and ab, *b*.dmp gives ab and b1: 2 + 2 = 4 entries.
  ASSERT_EQ(two.size(), 4u);
  // Only the order between the pieces is checked; within one piece the files may come in either
  // order.
  EXPECT_TRUE(std::all_of(two.begin(), two.begin() + 2, [](const auto& p) { return p.find(L"\\a") != p.npos; }));
  EXPECT_EQ(std::count(two.begin(), two.end(), L"C:\\own\\ab.dmp"), 2);

  const auto recursive = EnumerateCrashGuardDumps(L"C:\\own", L"deep.dmp", true);
  ASSERT_EQ(recursive.size(), 1u);
  EXPECT_EQ(recursive[0].kind, CrashGuardDump);
  EXPECT_TRUE(EnumerateCrashGuardDumps(L"C:\\own", L"deep.dmp", false).empty());
}

TEST(DumpStore, EntryTimesAreWholeSeconds) {
  write_file(L"C:\\own\\t.dmp");
  // 2023-11-14 22:13:20.7 UTC as FILETIME.
  const std::uint64_t seconds = 1700000000;
  // FILETIME counts 100 ns units from 1601; the last number moves the Unix epoch there, and
  // 7000000 units are the 0.7 s.
  set_write_time(L"C:\\own\\t.dmp", (seconds * 10000000 + 7000000) + 116444736000000000ull);
  const auto entry = MakeDumpEntry(L"C:\\own\\t.dmp", KernelMinidump);
  // The entry counts 100 ns units from 1970 with the fraction cut off: 17000000007000000 becomes
  // 17000000000000000.
  EXPECT_EQ(entry.time, static_cast<std::int64_t>(seconds) * 10000000);
  EXPECT_EQ(entry.kind, KernelMinidump);
  EXPECT_THROW(MakeDumpEntry(L"C:\\own\\none.dmp", CrashGuardDump), kvn::exceptions::error);
}

TEST(DumpStore, WerDumpsMatchExecutableNamesWithCase) {
  write_file(L"C:\\Users\\ann\\AppData\\Local\\CrashDumps\\Kestrox.exe.4711.dmp");
  // Differs from the wanted name only in the case of its first letter, so it must not be listed.
  write_file(L"C:\\Users\\ann\\AppData\\Local\\CrashDumps\\kestrox.exe.4712.dmp");
  write_file(L"C:\\Users\\bob\\AppData\\Local\\CrashDumps\\Other.exe.1.dmp");
  write_file(L"C:\\Users\\bob\\AppData\\Local\\CrashDumps\\Other.exe.1.txt");
  // A profile without a CrashDumps folder, and below it a plain file directly in C:\Users: neither
  // may end the search or add an entry.
  ASSERT_TRUE(kvn::files::create_directories(L"C:\\Users\\empty"));
  write_file(L"C:\\Users\\file.dmp");

  auto found = EnumerateWerDumps({L"Kestrox.exe", L"Other.exe"});
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].path, L"C:\\Users\\ann\\AppData\\Local\\CrashDumps\\Kestrox.exe.4711.dmp");
  EXPECT_EQ(found[1].path, L"C:\\Users\\bob\\AppData\\Local\\CrashDumps\\Other.exe.1.dmp");
  EXPECT_EQ(found[0].kind, WerDump);
}

TEST(DumpStore, KernelDumpsFromTheRegistry) {
  write_file(L"C:\\Windows\\MEMORY.DMP");
  write_file(L"C:\\Windows\\Minidump\\111.dmp");
  write_file(L"C:\\Windows\\Minidump\\222.dmp");
  set_crash_control(L"DumpFile", L"C:\\Windows\\MEMORY.DMP");
  set_crash_control(L"MinidumpDir", L"C:\\Windows\\Minidump");

  // The full dump is listed once per matching mask piece, then the minidumps.
  const auto entries = EnumerateKernelDumps(L"*.dmp;MEM*");
  // MEMORY.DMP matches *.dmp despite its case, and MEM* too, which gives two entries; 111.dmp and
  // 222.dmp match only *.dmp and give the other two.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].kind, KernelFullDump);
  EXPECT_EQ(entries[1].kind, KernelFullDump);
  EXPECT_EQ(entries[0].path, L"C:\\Windows\\MEMORY.DMP");
  EXPECT_EQ(entries[2].kind, KernelMinidump);
  EXPECT_EQ(entries[3].kind, KernelMinidump);

  // A configured dump file that does not exist gives no kind-5 entry.
  set_crash_control(L"DumpFile", L"C:\\Windows\\NONE.DMP");
  EXPECT_EQ(EnumerateKernelDumps(L"").size(), 2u);
}

TEST(DumpStore, KernelDumpSettingErrors) {
  // A new machine has the key with Windows' defaults; without it both sources
  // end, neither throws.
  kvn::registry::delete_key(kvn::registry::key_vessel(HKEY_LOCAL_MACHINE, crash_control, KEY_ALL_ACCESS), false);
  EXPECT_TRUE(EnumerateKernelDumps(L"").empty());
  try {
    GetDumpRegistrySetting(L"DumpFile");
    ADD_FAILURE() << "no exception";
  } catch (const kvn::exceptions::error& e) {
    // 2 is ERROR_FILE_NOT_FOUND, passed on from the registry query.
    EXPECT_EQ(e.code(), 2);
    EXPECT_NE(std::string(e.what()).find("QueryValue failed in GetDumpRegistrySetting"), std::string::npos);
  }
  // 3 + 257 = 260 characters. MAX_PATH is 260 including the terminating null, so this is the
  // shortest path that is too long.
  set_crash_control(L"MinidumpDir", L"C:\\" + std::wstring(257, L'x'));
  try {
    GetDumpRegistrySetting(L"MinidumpDir");
    ADD_FAILURE() << "no exception";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_EQ(e.code(), 111);
    EXPECT_STREQ(e.what(), "Path exceeds MAX_PATH");
  }
}

TEST(DumpStore, DeleteRemovesTheDumpAndItsStatus) {
  write_file(L"C:\\own\\a.dmp");
  write_file(L"C:\\own\\a.dmp.status");
  write_file(L"C:\\own\\b.dmp");
  EXPECT_TRUE(DeleteDump({L"C:\\own\\a.dmp", CrashGuardDump, 0}));
  EXPECT_EQ(GetFileAttributesW(L"C:\\own\\a.dmp"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesW(L"C:\\own\\a.dmp.status"), INVALID_FILE_ATTRIBUTES);
  // A dump without a status file still counts as deleted; the result depends on the dump itself,
  // as the missing gone.dmp shows.
  EXPECT_TRUE(DeleteDump({L"C:\\own\\b.dmp", CrashGuardDump, 0}));
  EXPECT_FALSE(DeleteDump({L"C:\\own\\gone.dmp", CrashGuardDump, 0}));
}

}  // namespace
}  // namespace kvn::crashguard
