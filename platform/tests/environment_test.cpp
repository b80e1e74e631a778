/*
 * Checks the environment variables and standard folders that a program sees, through an
 * environment table built by hand and through the Win32 calls. The machine's own values must win
 * over the host's, in this process and in a child started from it. Tests that set variables change
 * the process's shared table, so they use names of their own and unset what must be absent. The
 * folder tests compare lookups by GUID and by CSIDL with the same expected paths, then check that
 * the folders exist on the machine's drive.
 */
#include "platform/system/environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/system/known_folders.h"
#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "testing/child_process.h"

namespace kvn::platform {
namespace {

// An unset variable and an empty one both have length 0, so both come back as an empty string.
std::wstring get(const wchar_t* name) {
  wchar_t buffer[1024];
  DWORD length = GetEnvironmentVariableW(name, buffer, 1024);
  return length ? std::wstring(buffer, length) : std::wstring();
}

TEST(Environment, MachineValuesOverlayTheHost) {
  // Built from a given list, so the result doesn't depend on the real environment. PATH passes
  // through, SystemRoot and TEMP are replaced, windir is added though the host has none, and
  // "broken" is dropped because it has no equals sign.
  environment table({"PATH=/usr/bin", "SystemRoot=/nonsense", "TEMP=/tmp", "HOME=/root", "broken", "=x"});
  EXPECT_EQ(table.get(L"path"), L"/usr/bin");
  EXPECT_EQ(table.get(L"SYSTEMROOT"), L"C:\\Windows");
  EXPECT_EQ(table.get(L"windir"), L"C:\\Windows");
  EXPECT_EQ(table.get(L"ProgramData"), L"C:\\ProgramData");
  std::wstring profile = L"C:\\Users\\" + machine_user_name();
  EXPECT_EQ(table.get(L"USERPROFILE"), profile);
  EXPECT_EQ(table.get(L"TEMP"), profile + L"\\AppData\\Local\\Temp");
  EXPECT_EQ(table.get(L"TMP"), profile + L"\\AppData\\Local\\Temp");
  EXPECT_EQ(table.get(L"APPDATA"), profile + L"\\AppData\\Roaming");
  EXPECT_EQ(table.get(L"LOCALAPPDATA"), profile + L"\\AppData\\Local");
  EXPECT_EQ(table.get(L"KVN_MACHINE"), from_utf8(machine::current().root()));
  EXPECT_FALSE(table.get(L"broken").has_value());

  auto envp = table.host_envp();
  EXPECT_NE(std::find(envp.begin(), envp.end(), "SystemRoot=C:\\Windows"), envp.end());
  // Counts both spellings, because the host's SystemRoot entry must be replaced and not joined by
  // a second one that a child might read instead.
  EXPECT_EQ(std::count_if(envp.begin(), envp.end(),
                          [](const std::string& e) { return e.rfind("SystemRoot=", 0) == 0 || e.rfind("SYSTEMROOT=", 0) == 0; }),
            1);
}

TEST(Environment, NamesAreCaseInsensitiveAndCasePreserving) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"Kvn_Test_Var", L"one"));
  EXPECT_EQ(get(L"KVN_TEST_VAR"), L"one");
  ASSERT_TRUE(SetEnvironmentVariableW(L"KVN_TEST_VAR", L"two"));
  EXPECT_EQ(get(L"kvn_test_var"), L"two");
  auto envp = environment::current().host_envp();
  // The second set used capitals but only changed the value; the name keeps the spelling it was
  // first given.
  EXPECT_NE(std::find(envp.begin(), envp.end(), "Kvn_Test_Var=two"), envp.end());

  wchar_t small[2];
  // "two" needs 3 characters and a NUL, so a buffer of 2 gets the required size, 4. A successful
  // read would return 3, without the NUL.
  EXPECT_EQ(GetEnvironmentVariableW(L"KVN_TEST_VAR", small, 2), 4u);
  ASSERT_TRUE(SetEnvironmentVariableW(L"KVN_TEST_VAR", nullptr));
  // A return of 0 can also mean an empty value. Only the last error tells an unset variable apart,
  // so it is cleared first.
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableW(L"KVN_TEST_VAR", small, 2), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
  // The equals sign separates name from value in an entry, so a name can't contain one.
  EXPECT_FALSE(SetEnvironmentVariableW(L"A=B", L"x"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SetEnvironmentVariableW(L"", L"x"));
}

TEST(Environment, Expansion) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"KVN_A", L"alpha"));
  SetEnvironmentVariableW(L"KVN_UNSET", nullptr);
  struct Case {
    const wchar_t* input;
    const wchar_t* expected;
  };
  // Names match in any case. An unknown name keeps its text and both percent signs, and the scan
  // goes on after its closing sign, so "%KVN_UNSET%%KVN_A%" becomes "%KVN_UNSET%alpha". A percent
  // sign that encloses no name stays as it is.
  const Case cases[] = {
      {L"%SystemRoot%\\System32", L"C:\\Windows\\System32"},
      {L"%kvn_a%-%KVN_A%", L"alpha-alpha"},
      {L"%KVN_UNSET%\\x", L"%KVN_UNSET%\\x"},
      {L"%KVN_UNSET%%KVN_A%", L"%KVN_UNSET%alpha"},
      {L"100%", L"100%"},
      {L"%%", L"%%"},
      {L"no variables", L"no variables"},
  };
  for (const auto& c : cases) {
    wchar_t buffer[256];
    DWORD needed = ExpandEnvironmentStringsW(c.input, buffer, 256);
    EXPECT_EQ(std::wstring(buffer), c.expected) << to_utf8(c.input);
    // The count includes the NUL: "100%" gives 5.
    EXPECT_EQ(needed, std::wcslen(c.expected) + 1) << to_utf8(c.input);
  }
  wchar_t tiny[3] = {L'k', L'k', 0};
  // "alpha" and its NUL need 6 characters, and that size is returned although the buffer holds
  // only 3.
  EXPECT_EQ(ExpandEnvironmentStringsW(L"%KVN_A%", tiny, 3), 6u);
}

TEST(Environment, WindowsAndSystemFolders) {
  wchar_t buffer[MAX_PATH];
  EXPECT_EQ(GetWindowsDirectoryW(buffer, MAX_PATH), 10u);
  EXPECT_STREQ(buffer, L"C:\\Windows");
  // On success the length leaves out the NUL: 10 for C:\Windows, 1 for the backslash and 8 for
  // System32 make 19. With room for only 4, the next call returns 20, the size including the NUL.
  EXPECT_EQ(GetSystemDirectoryW(buffer, MAX_PATH), 19u);
  EXPECT_STREQ(buffer, L"C:\\Windows\\System32");
  EXPECT_EQ(GetSystemDirectoryW(buffer, 4), 20u);
  EXPECT_EQ(GetSystemWindowsDirectoryW(buffer, MAX_PATH), 10u);
  EXPECT_STREQ(buffer, L"C:\\Windows");
  EXPECT_EQ(GetFileAttributesW(L"C:\\Windows\\System32"), FILE_ATTRIBUTE_DIRECTORY);
}

// Runs in a separate process that the test below starts by this name. The two lines must be
// printed in the order the parent reads them.
KVN_TEST_CHILD(print_environment) {
  testing::child_say(to_utf8(get(L"SystemRoot")));
  testing::child_say(to_utf8(get(L"KVN_MACHINE")));
  return 0;
}

TEST(Environment, ChildProcessSeesTheMachine) {
  auto child = testing::child_process::start("print_environment");
  EXPECT_EQ(child.read_line(), "C:\\Windows");
  EXPECT_EQ(child.read_line(), to_utf8(get(L"KVN_MACHINE")));
  // Ties the value to the real machine root; without this, an empty value in both processes would
  // also pass the comparison above.
  EXPECT_EQ(get(L"KVN_MACHINE"), from_utf8(machine::current().root()));
  EXPECT_EQ(child.wait(), 0);
}

TEST(KnownFolders, PathsByIdAndCsidl) {
  const std::wstring profile = L"C:\\Users\\" + machine_user_name();
  struct Case {
    const GUID* id;
    int csidl;
    std::wstring expected;
  };
  const Case cases[] = {
      {&FOLDERID_Windows, CSIDL_WINDOWS, L"C:\\Windows"},
      {&FOLDERID_System, CSIDL_SYSTEM, L"C:\\Windows\\System32"},
      {&FOLDERID_ProgramData, CSIDL_COMMON_APPDATA, L"C:\\ProgramData"},
      {&FOLDERID_ProgramFiles, CSIDL_PROGRAM_FILES, L"C:\\Program Files"},
      {&FOLDERID_ProgramFilesX86, CSIDL_PROGRAM_FILESX86, L"C:\\Program Files (x86)"},
      {&FOLDERID_ProgramFilesCommon, CSIDL_PROGRAM_FILES_COMMON, L"C:\\Program Files\\Common Files"},
      {&FOLDERID_Profile, CSIDL_PROFILE, profile},
      {&FOLDERID_RoamingAppData, CSIDL_APPDATA, profile + L"\\AppData\\Roaming"},
      {&FOLDERID_LocalAppData, CSIDL_LOCAL_APPDATA, profile + L"\\AppData\\Local"},
  };
  for (const auto& c : cases) {
    PWSTR path = nullptr;
    ASSERT_EQ(SHGetKnownFolderPath(*c.id, 0, nullptr, &path), S_OK) << to_utf8(c.expected);
    EXPECT_EQ(std::wstring(path), c.expected);
    // The call allocates the path and the caller must free it with CoTaskMemFree, unlike
    // SHGetFolderPathW, which fills the caller's buffer.
    CoTaskMemFree(path);
    wchar_t buffer[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, c.csidl, nullptr, SHGFP_TYPE_CURRENT, buffer), S_OK) << to_utf8(c.expected);
    EXPECT_EQ(std::wstring(buffer), c.expected);
    EXPECT_EQ(GetFileAttributesW(buffer), FILE_ATTRIBUTE_DIRECTORY) << to_utf8(c.expected);
  }
  // Starts as a non-null value, so the null expected after the failure proves that the call
  // cleared it. A caller may then free the pointer without checking the result.
  PWSTR path = reinterpret_cast<PWSTR>(1);
  GUID unknown{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(SHGetKnownFolderPath(unknown, 0, nullptr, &path), E_INVALIDARG);
  EXPECT_EQ(path, nullptr);
  wchar_t buffer[MAX_PATH];
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x7F, nullptr, 0, buffer), E_INVALIDARG);
}

TEST(KnownFolders, MissingFolderIsCreatedOnlyOnRequest) {
  std::error_code ec;
  // Removed through its host path so that the lookup starts from a missing folder. The error_code
  // form doesn't throw if the removal fails.
  std::filesystem::remove_all(machine::current().drive_folder('C') + "/Users/" + to_utf8(machine_user_name()) +
                                  "/Documents",
                              ec);
  PWSTR path = nullptr;
  // Without the create flag a missing folder is an error, even though its path is known. The same
  // lookup with KF_FLAG_CREATE makes the folder and returns the path.
  EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &path), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  CoTaskMemFree(path);
  ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_Documents, KF_FLAG_CREATE, nullptr, &path), S_OK);
  EXPECT_EQ(GetFileAttributesW(path), FILE_ATTRIBUTE_DIRECTORY);
  CoTaskMemFree(path);
}

}  // namespace
}  // namespace kvn::platform
