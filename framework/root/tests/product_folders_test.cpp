/*
 * Checks how product folders are found, created and kept: path editing, brand detection, lookup in
 * the registry with a fallback, and the counted library start that fills product_folders().
 * Windows paths are mapped to host paths, so some tests look at the result with lstat. Registry
 * values and folders written by one test remain for the next, and the library count is shared, so
 * the tests that acquire the library also release it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "framework/root/brand.h"
#include "framework/root/library_start.h"
#include "framework/root/path_buffer.h"
#include "framework/root/product_folders.h"
#include "platform/system/environment.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/base/path_mapper.h"
#include "platform/registry/registry.h"

namespace kvn::root {
namespace {

// KVN_MACHINE must be set before the run, because a std::string cannot be built from the null that
// getenv returns otherwise.
std::string machine() { return std::getenv("KVN_MACHINE"); }

void set_string(const wchar_t* key_path, const wchar_t* name, const std::wstring& value) {
  HKEY key = nullptr;
  // Creating also opens an existing key, so callers need not prepare it. A failed ASSERT leaves
  // only this helper, and the calling test goes on.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            0);
  RegCloseKey(key);
}

void set_dword(const wchar_t* key_path, const wchar_t* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value), 0);
  RegCloseKey(key);
}

TEST(PathBuffer, Operations) {
  struct Case {
    const wchar_t* path;
    const wchar_t* trimmed;
  };
  // A bare drive gains a backslash because C: alone means the current directory of that drive. A
  // volume name gains one too. Elsewhere the closing separators go, but a path made only of
  // separators keeps one.
  const Case trims[] = {{L"D:\\logs\\", L"D:\\logs"}, {L"C:", L"C:\\"},        {L"C:\\", L"C:\\"},
                        {L"\\\\", L"\\"},             {L"a/b//", L"a/b"},      {L"\\\\?\\Volume{x}", L"\\\\?\\Volume{x}\\"},
                        {L"x:y", L"x:y"}};
  for (const auto& c : trims) {
    PathBuffer p(c.path);
    EXPECT_EQ(p.trim().str(), c.trimmed) << testing::PrintToString(std::wstring(c.path));
  }
  PathBuffer p(L"C:\\data");
  EXPECT_EQ(p.append_component(L"log").str(), L"C:\\data\\log");
  EXPECT_EQ(p.append_component(L"\\x").str(), L"C:\\data\\log\\x");
  // A null component only closes the path with a separator, and doing it twice does not double it.
  EXPECT_EQ(p.append_component(nullptr).str(), L"C:\\data\\log\\x\\");
  EXPECT_EQ(p.append_component(nullptr).str(), L"C:\\data\\log\\x\\");
  // The closing separator does not count as a level of its own: x goes together with it.
  EXPECT_EQ(p.parent(), 0u);
  EXPECT_EQ(p.str(), L"C:\\data\\log");
  PathBuffer bare(L"name");
  // 259 is the code for no more items: a name without a separator has no parent.
  EXPECT_EQ(bare.parent(), 259u);
}

TEST(Brand, DetectedByProgramFolderOrByName) {
  EXPECT_EQ(detail::classify_brand(L"C:\\tools\\pelscan.exe", L""), 2);
  EXPECT_EQ(std::wstring(brand(2).prefix), L"pel");
  EXPECT_EQ(detail::classify_brand(L"C:\\tools\\OstrelAgent.exe", L""), 1);
  EXPECT_EQ(detail::classify_brand(L"C:\\tools\\gbkscan.exe", L""), 3);
  // The program's name matches no brand, so the name in the second path decides. With that empty
  // as well, the answer is -1.
  EXPECT_EQ(detail::classify_brand(L"C:\\tools\\scanner.exe", L"C:\\x\\krvcore.dll"), 0);
  EXPECT_EQ(detail::classify_brand(L"C:\\tools\\scanner.exe", L""), -1);

  set_string(L"Software\\Graybeck\\Antivirus", L"ProgramFolder", L"C:\\Program Files\\Graybeck");
  // By its name this program would be brand 2. The registered program folder takes precedence and
  // is compared without regard to case.
  EXPECT_EQ(detail::classify_brand(L"C:\\PROGRAM FILES\\graybeck\\pelscan.exe", L""), 3);
  // A folder that only shares the beginning of a name does not count.
  EXPECT_EQ(detail::classify_brand(L"C:\\Program Files\\GraybeckOld\\scan.exe", L""), -1);
}

TEST(ResolveFolder, RegistryValuesAreTrimmedAndChecked) {
  // The host directory for drive D: has to exist before a folder can be created on it. mkdir fails
  // if it is already there, so the test expects a fresh machine directory.
  ASSERT_EQ(::mkdir((machine() + "/drive_d").c_str(), 0755), 0);
  ASSERT_TRUE(CreateDirectoryW(L"D:\\logs", nullptr));
  const wchar_t* key = L"Software\\KORVANE Software\\Korvane";
  // The closing backslash and space are deliberate; both must be gone from the result.
  set_string(key, L"LogFolder", L"D:\\logs\\ ");
  set_string(key, L"RootFolder", L"C:");
  set_string(key, L"MissingFolder", L"D:\\nowhere");

  PathBuffer result;
  // C:\base does not exist yet, so success can only come from the registry value.
  EXPECT_EQ(resolve_folder(result, L"LogFolder", key, L"C:\\base", L"log", nullptr, 0, nullptr), 0u);
  EXPECT_EQ(result.str(), L"D:\\logs");
  EXPECT_EQ(resolve_folder(result, L"RootFolder", key, L"", L"sub", nullptr, 0, nullptr), 0u);
  EXPECT_EQ(result.str(), L"C:\\");
  // A value naming a missing folder falls back to the base with its subfolder.
  ASSERT_TRUE(CreateDirectoryW(L"C:\\base", nullptr));
  ASSERT_TRUE(CreateDirectoryW(L"C:\\base\\log", nullptr));
  EXPECT_EQ(resolve_folder(result, L"MissingFolder", key, L"C:\\base", L"log", nullptr, 0, nullptr), 0u);
  EXPECT_EQ(result.str(), L"C:\\base\\log");
  // 3 is the path not found error. The result still held C:\base\log from the call before and must
  // be emptied on failure.
  EXPECT_EQ(resolve_folder(result, L"Absent", key, L"", L"log", nullptr, 0, nullptr), 3u);
  EXPECT_TRUE(result.empty());
  // Required files must be there as regular files.
  const wchar_t* files[] = {L"kvnCmnOS.dll"};
  // The folder exists but is empty, so only the missing file can cause the failure.
  EXPECT_EQ(resolve_folder(result, L"Absent", key, L"C:\\base\\log", nullptr, files, 1, nullptr), 3u);
  // Count -1 creates the folder: the subfolder when its parent exists, else the base.
  EXPECT_EQ(resolve_folder(result, L"Absent", key, L"C:\\made", L"data", nullptr, -1, nullptr), 0u);
  // One call creates one level. C:\made was missing, so it was created itself; the same call again
  // finds it and adds data.
  EXPECT_EQ(result.str(), L"C:\\made");
  EXPECT_EQ(resolve_folder(result, L"Absent", key, L"C:\\made", L"data", nullptr, -1, nullptr), 0u);
  EXPECT_EQ(result.str(), L"C:\\made\\data");
}

TEST(LibraryStart, AcquisitionsAreCounted) {
  // Releasing without an acquisition succeeds and leaves the count at 0.
  EXPECT_EQ(cmnos_release(), 0u);
  EXPECT_EQ(cmnos_acquire_count(), 0);
  // Attaches explicitly, which the cmnos_init(0) further down undoes.
  ASSERT_EQ(cmnos_init(1), 0u);
  ASSERT_EQ(cmnos_acquire(), 0u);
  ASSERT_NE(product_folders(), nullptr);
  const std::wstring data = product_folders()->data_folder.str();
  EXPECT_FALSE(data.empty());
  EXPECT_EQ(product_folders()->product_key.str(), L"Software\\KORVANE Software\\Korvane");
  EXPECT_EQ(product_folders()->windows_directory.str(), L"C:\\Windows\\");
  // The second acquisition only counts: folders are not resolved again.
  product_folders()->data_folder.assign(L"C:\\changed");
  ASSERT_EQ(cmnos_acquire(), 0u);
  EXPECT_EQ(cmnos_acquire_count(), 2);
  EXPECT_EQ(product_folders()->data_folder.str(), L"C:\\changed");
  // Three releases follow two acquisitions. The last finds nothing to release, succeeds and leaves
  // the count at 0.
  EXPECT_EQ(cmnos_release(), 0u);
  EXPECT_EQ(cmnos_release(), 0u);
  EXPECT_EQ(cmnos_release(), 0u);
  EXPECT_EQ(cmnos_acquire_count(), 0);
  EXPECT_EQ(cmnos_init(0), 0u);
  EXPECT_EQ(cmnos_attach_count(), 0);
  EXPECT_EQ(product_folders(), nullptr);
  // A second detach is harmless too and does not push the count below 0.
  EXPECT_EQ(cmnos_init(0), 0u);
  EXPECT_EQ(cmnos_attach_count(), 0);
}

TEST(LibraryStart, AcquireWithoutAttachAttachesAndDetaches) {
  ASSERT_EQ(cmnos_acquire(), 0u);
  // No cmnos_init(1) came before, so this 1 is the attachment made by the acquisition. The last
  // release takes it back.
  EXPECT_EQ(cmnos_attach_count(), 1);
  EXPECT_EQ(cmnos_release(), 0u);
  EXPECT_EQ(cmnos_attach_count(), 0);
}

// The log folder, when the product creates it, lets every account add files while only
// a file's owner may rename or delete it (on the host: mode 01777). Other folders
// are created plainly; a folder that exists is left as it is.
TEST(CreateFolder, TheLogFolderTakesItsRuleOthersDoNot) {
  // Rows are taken by position: 1 is the log folder and 0 serves below as an ordinary one. The
  // check on the next line catches a changed order.
  const wchar_t* log_descriptor = named_folder_rows()[1].security_descriptor;
  ASSERT_STREQ(named_folder_rows()[1].value, L"LogFolder");
  auto host_mode = [](const wchar_t* folder) {
    kvn::platform::mapped_path mapped;
    // EXPECT is used throughout because ASSERT cannot leave a function that returns a value. lstat
    // does not follow a link, so a link in place of the folder would fail the directory check.
    EXPECT_EQ(kvn::platform::path_mapper::current().map(folder, mapped), 0u);
    struct stat st {};
    EXPECT_EQ(::lstat(mapped.host.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    return st.st_mode & 07777;
  };
  // With this mask a plain mkdir asking for 01777 would end up as 0755 plus the sticky bit.
  // Finding the full 01777 shows that the mask did not cut the log folder's mode.
  const mode_t saved_umask = ::umask(022);
  EXPECT_EQ(create_folder(L"C:\\ProgramData\\log", log_descriptor), 1);
  EXPECT_EQ(host_mode(L"C:\\ProgramData\\log"), 01777u);
  // 1 means created and -1 means it was already there.
  EXPECT_EQ(create_folder(L"C:\\ProgramData\\log", log_descriptor), -1);
  EXPECT_EQ(create_folder(L"C:\\ProgramData\\journal", named_folder_rows()[0].security_descriptor), 1);
  EXPECT_EQ(host_mode(L"C:\\ProgramData\\journal") & 01000, 0u);
  // Through the folder check that creates what is missing.
  EXPECT_TRUE(check_folder(L"C:\\ProgramData\\log2", nullptr, -1, log_descriptor));
  EXPECT_EQ(host_mode(L"C:\\ProgramData\\log2"), 01777u);
  ::umask(saved_umask);
}

TEST(TempFolder, PrivateToTheAccountAndNeverALink) {
  std::wstring temp;
  ASSERT_EQ(cmnos_acquire(), 0u);
  // Copied before the release, since the folders need not outlive the last one.
  temp = product_folders()->temp_folder.str();
  cmnos_release();
  ASSERT_FALSE(temp.empty());
  // Ten characters: the separator and the nine of the folder name.
  EXPECT_EQ(temp.substr(temp.size() - 10), L"\\_korvane_");
  wchar_t value[512];
  DWORD n = GetEnvironmentVariableW(L"TEMP", value, 512);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(temp, std::wstring(value) + L"\\_korvane_");
  kvn::platform::mapped_path mapped;
  ASSERT_EQ(kvn::platform::path_mapper::current().map(temp, mapped), 0u);
  struct stat st {};
  ASSERT_EQ(::lstat(mapped.host.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Group and others must have no rights at all.
  EXPECT_EQ(st.st_mode & 077, 0u);

  // Another account's link in its place is refused: no temporary folder.
  ASSERT_EQ(::rmdir(mapped.host.c_str()), 0);
  // The target is a real directory, so a check that followed links would accept it.
  ASSERT_EQ(::symlink("/tmp", mapped.host.c_str()), 0);
  // The count had dropped to 0, so this acquisition resolves the folders again and meets the link.
  // It still succeeds; only the temporary folder stays empty.
  ASSERT_EQ(cmnos_acquire(), 0u);
  EXPECT_TRUE(product_folders()->temp_folder.empty());
  cmnos_release();
  ::unlink(mapped.host.c_str());
}

TEST(SettingsSource, RegistryWhenUseRegistryIsSet) {
  set_dword(L"Software\\KORVANE Software\\Korvane\\properties", L"UseRegistry", 1);
  // Drops decisions already made, so that the value just written is taken into account. The same
  // call at the end keeps this test's choice from reaching later ones.
  detail::reset_folder_decisions();
  ASSERT_EQ(cmnos_acquire(), 0u);
  // Set by hand, so the outcome does not depend on what the acquisition resolved.
  product_folders()->data_folder.assign(L"C:\\ProgramData\\Korvane\\data");
  product_folders()->settings_ini.assign(L"C:\\ProgramData\\Korvane\\data\\korvane5.ini");
  std::wstring path;
  EXPECT_TRUE(choose_settings_source(path));
  EXPECT_EQ(path, L"Software\\KORVANE Software\\Korvane\\properties\\settings");
  // Folder and file name must both fit. Here the name is right in another folder; the next case
  // has the right folder with another name.
  product_folders()->settings_ini.assign(L"C:\\elsewhere\\korvane5.ini");
  EXPECT_FALSE(choose_settings_source(path));
  product_folders()->settings_ini.assign(L"C:\\ProgramData\\Korvane\\data\\uefiscan.ini");
  EXPECT_FALSE(choose_settings_source(path));
  cmnos_release();
  detail::reset_folder_decisions();
}

}  // namespace
}  // namespace kvn::root
