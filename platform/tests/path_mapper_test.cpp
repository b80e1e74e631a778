/*
 * Turns Windows paths into host paths and back, using real folders on drive C of the current test
 * machine. The fixture creates a small tree there and gives its own path_mapper a current
 * directory, from which the tables' relative inputs resolve. Expected results of full_path() don't
 * depend on the named files being there, while map() looks at the host's folders to find spelling,
 * existence and whether the target is read-only. The tests after the fixture's cover the Win32
 * path functions, case folding and device prefixes.
 */
#include "platform/base/path_mapper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/base/case_fold.h"
#include "platform/files/device_namespace.h"
#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/files/paths.h"
#include "platform/base/utf16.h"

namespace kvn::platform {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for every test, so each starts with a new mapper, and SetUp()
// sets its current directory again whatever the test before did.
class PathMapper : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_c_ = machine::current().drive_folder('C');
    fs::create_directories(drive_c_ + "/work/dir");
    fs::create_directories(drive_c_ + "/ProgramData/X");
    std::ofstream(drive_c_ + "/ProgramData/X/a.txt") << "data";
    // The folder has to be created first: a missing one is refused with ERROR_FILE_NOT_FOUND, as
    // the CurrentDirectory test shows.
    ASSERT_EQ(mapper_.set_current_directory(L"C:\\work\\dir"), ERROR_SUCCESS);
  }

  std::string drive_c_;
  path_mapper mapper_{machine::current().root()};
};

TEST_F(PathMapper, FullPathNormalisesAsWin32) {
  struct Case {
    const wchar_t* input;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {L"C:\\a\\b", L"C:\\a\\b"},
      {L"C:/a/b/", L"C:\\a\\b\\"},
      {L"C:\\..\\x", L"C:\\x"},
      {L"C:\\a\\..\\..\\..\\x", L"C:\\x"},
      {L"C:\\a\\.\\b\\..", L"C:\\a"},
      {L"C:\\a\\\\\\b", L"C:\\a\\b"},
      {L"c:\\a\\b.  ", L"c:\\a\\b"},
      {L"C:\\a.\\b", L"C:\\a\\b"},
      {L"C:\\a...\\b", L"C:\\a...\\b"},
      {L"x.txt", L"C:\\work\\dir\\x.txt"},
      {L"..\\y", L"C:\\work\\y"},
      {L"..\\..\\..\\..\\y", L"C:\\y"},
      {L"\\z", L"C:\\z"},
      {L"/z/q", L"C:\\z\\q"},
      {L"C:rel", L"C:\\work\\dir\\rel"},
      {L"D:rel", L"D:\\rel"},
      {L"\\\\?\\C:\\a\\..\\b", L"\\\\?\\C:\\a\\..\\b"},
      {L"\\\\server\\share\\..\\x", L"\\\\server\\share\\x"},
      {L"//server/share/a", L"\\\\server\\share\\a"},
      {L"\\\\.\\pipe\\foo", L"\\\\.\\pipe\\foo"},
      {L"\\\\.\\C:\\a\\..\\..\\b", L"\\\\.\\C:\\b"},
  };
  for (const auto& c : cases) {
    std::wstring out;
    ASSERT_EQ(mapper_.full_path(c.input, out), ERROR_SUCCESS) << to_utf8(c.input);
    EXPECT_EQ(out, c.expected) << to_utf8(c.input);
  }
  std::wstring out;
  // An empty path is ERROR_INVALID_NAME here, but ERROR_PATH_NOT_FOUND when it is given to map().
  EXPECT_EQ(mapper_.full_path(L"", out), ERROR_INVALID_NAME);
}

TEST_F(PathMapper, ResolvesEveryComponentCaseInsensitively) {
  mapped_path mapped;
  ASSERT_EQ(mapper_.map(L"c:\\programdata\\x\\A.TXT", mapped), ERROR_SUCCESS);
  EXPECT_TRUE(mapped.exists);
  EXPECT_FALSE(mapped.is_directory);
  EXPECT_FALSE(mapped.read_only);
  // The host path takes its spelling from the disk, not from the caller: programdata\x\A.TXT gives
  // ProgramData/X/a.txt.
  EXPECT_EQ(mapped.host, drive_c_ + "/ProgramData/X/a.txt");

  // An absent last component keeps the caller's spelling under the existing folders' spelling.
  ASSERT_EQ(mapper_.map(L"C:\\PROGRAMDATA\\x\\New.Txt", mapped), ERROR_SUCCESS);
  // A missing last component is a success with exists false; only a missing folder before it makes
  // map() fail, as NoSuchFolder\file does in the error table.
  EXPECT_FALSE(mapped.exists);
  EXPECT_EQ(mapped.host, drive_c_ + "/ProgramData/X/New.Txt");

  // "..", drive-relative forms and the literal and device prefixes reach the same file.
  for (const wchar_t* spelling : {L"C:\\..\\ProgramData\\x\\a.txt", L"\\\\?\\C:\\ProgramData\\X\\a.txt",
                                  L"\\\\.\\C:\\ProgramData\\X\\a.txt", L"..\\..\\programdata\\x\\a.TXT",
                                  L"C:/ProgramData/X/a.txt."}) {
    ASSERT_EQ(mapper_.map(spelling, mapped), ERROR_SUCCESS) << to_utf8(spelling);
    EXPECT_TRUE(mapped.exists) << to_utf8(spelling);
    EXPECT_EQ(mapped.host, drive_c_ + "/ProgramData/X/a.txt") << to_utf8(spelling);
  }

  ASSERT_EQ(mapper_.map(L"C:\\..\\..", mapped), ERROR_SUCCESS);
  // The drive's root maps to the drive folder without a trailing slash.
  EXPECT_EQ(mapped.host, drive_c_);
  EXPECT_TRUE(mapped.is_directory);
}

TEST_F(PathMapper, ErrorsAsWindowsGivesThem) {
  struct Case {
    const wchar_t* input;
    DWORD expected;
  };
  // A file used as a folder fails like a missing folder, and so does a drive letter that has no
  // folder. Wildcards are invalid names here, because map() takes one path and not a search
  // pattern. Both spellings of a network share give the same error.
  const Case cases[] = {
      {L"C:\\NoSuchFolder\\file", ERROR_PATH_NOT_FOUND},
      {L"C:\\ProgramData\\X\\a.txt\\below", ERROR_PATH_NOT_FOUND},
      {L"Q:\\x", ERROR_PATH_NOT_FOUND},
      {L"", ERROR_PATH_NOT_FOUND},
      {L"C:\\a<b", ERROR_INVALID_NAME},
      {L"C:\\a|b\\c", ERROR_INVALID_NAME},
      {L"C:\\a*", ERROR_INVALID_NAME},
      {L"\\\\server\\share\\x", ERROR_BAD_NETPATH},
      {L"\\\\?\\UNC\\server\\share\\x", ERROR_BAD_NETPATH},
      {L"\\\\.\\NoSuchDevice", ERROR_FILE_NOT_FOUND},
      {L"\\\\.\\pipe\\x", ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    mapped_path mapped;
    EXPECT_EQ(mapper_.map(c.input, mapped), c.expected) << to_utf8(c.input);
  }
}

TEST_F(PathMapper, DriveZIsTheHostRootAndReadOnly) {
  mapped_path mapped;
  ASSERT_EQ(mapper_.map(L"z:\\", mapped), ERROR_SUCCESS);
  EXPECT_EQ(mapped.host, "/");
  EXPECT_TRUE(mapped.read_only);
  ASSERT_EQ(mapper_.map(L"Z:\\PROC\\self", mapped), ERROR_SUCCESS);
  // On Linux /proc/self is itself a link; the host path keeps the link's own name instead of the
  // folder it leads to.
  EXPECT_EQ(mapped.host, "/proc/self");
  EXPECT_TRUE(mapped.read_only);
}

TEST_F(PathMapper, LinksOutOfTheMachineAreReadOnly) {
  // symlink() fails when the name is already taken, so this test needs a drive folder with no
  // `out` in it.
  ASSERT_EQ(symlink("/tmp", (drive_c_ + "/out").c_str()), 0);
  mapped_path mapped;
  ASSERT_EQ(mapper_.map(L"C:\\out\\something", mapped), ERROR_SUCCESS);
  EXPECT_TRUE(mapped.read_only);
}

TEST_F(PathMapper, HostPathsMapBack) {
  struct Case {
    std::string host;
    const wchar_t* expected;
  };
  // The drive C folder also lies below the host root, so it could be spelled under Z: as well; the
  // drive it belongs to wins. Only a drive's root ends in a backslash.
  const Case cases[] = {
      {drive_c_ + "/ProgramData/X", L"C:\\ProgramData\\X"},
      {drive_c_, L"C:\\"},
      {"/usr/bin", L"Z:\\usr\\bin"},
      {"/", L"Z:\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(mapper_.to_windows(c.host), c.expected) << c.host;
}

TEST_F(PathMapper, CurrentDirectory) {
  EXPECT_EQ(mapper_.current_directory(), L"C:\\work\\dir");
  EXPECT_EQ(mapper_.set_current_directory(L"C:\\nope"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(mapper_.set_current_directory(L"C:\\ProgramData\\X\\a.txt"), ERROR_DIRECTORY);
  EXPECT_EQ(mapper_.set_current_directory(L"c:\\programdata\\"), ERROR_SUCCESS);
  // The caller's spelling is kept and the trailing backslash dropped, except for a drive's root,
  // where C: alone would mean something else.
  EXPECT_EQ(mapper_.current_directory(), L"c:\\programdata");
  ASSERT_EQ(mapper_.set_current_directory(L"C:\\"), ERROR_SUCCESS);
  EXPECT_EQ(mapper_.current_directory(), L"C:\\");
}

TEST(Paths, Win32Functions) {
  fs::create_directories(machine::current().drive_folder('C') + "/Temp");
  ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\Temp"));
  wchar_t buffer[MAX_PATH];
  // On success the count leaves out the terminator, 7 for C:\Temp; when the buffer is too small it
  // is the size needed with the terminator, 8.
  EXPECT_EQ(GetCurrentDirectoryW(MAX_PATH, buffer), 7u);
  EXPECT_STREQ(buffer, L"C:\\Temp");
  EXPECT_EQ(GetCurrentDirectoryW(3, buffer), 8u);

  wchar_t* file_part = nullptr;
  // C:\Temp is 7 characters, \sub 4 and \f.txt 6, together 17. file_part points into buffer, so it
  // has to be checked before the buffer is written again.
  EXPECT_EQ(GetFullPathNameW(L"sub\\f.txt", MAX_PATH, buffer, &file_part), 17u);
  EXPECT_STREQ(buffer, L"C:\\Temp\\sub\\f.txt");
  EXPECT_STREQ(file_part, L"f.txt");
  EXPECT_EQ(GetFullPathNameW(L"sub\\f.txt", 5, buffer, nullptr), 18u);

  EXPECT_FALSE(SetCurrentDirectoryW(L"C:\\Temp\\none"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // The executable as Windows sees it: its host path under Z:.
  char host[4096];
  // readlink() writes no terminator, so one byte is held back for the zero stored at host[n].
  ssize_t n = readlink("/proc/self/exe", host, sizeof host - 1);
  ASSERT_GT(n, 0);
  host[n] = 0;
  std::wstring expected = L"Z:" + from_utf8(host);
  for (auto& c : expected)
    if (c == L'/') c = L'\\';
  DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  EXPECT_EQ(std::wstring(buffer, length), expected);
  // Unlike the two functions above, this one fills a short buffer with what fits, here three
  // characters and the terminator, and returns the buffer's size.
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, 4), 4u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(buffer, L"Z:\\");
}

TEST(CaseFold, OneTableForEveryScript) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    bool equal;
  };
  // Folding maps one character to one character, so ß never becomes SS and straße (6) can't equal
  // STRASSE (7). ÿ and Ÿ lie in different Unicode blocks and still match.
  const Case cases[] = {
      {L"ProgramData", L"PROGRAMDATA", true}, {L"straße", L"STRASSE", false}, {L"ÄÖÜé", L"äöüÉ", true},
      {L"Ωμέγα", L"ΩΜΈΓΑ", true},             {L"Привет", L"ПРИВЕТ", true},  {L"ёЁ", L"ЁЁ", true},
      {L"Ŀł", L"ŀŁ", true},                   {L"ÿ", L"Ÿ", true},            {L"a", L"b", false},
      {L"abc", L"abcd", false},               {L"ｆｕｌｌ", L"ＦＵＬＬ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(equal_folded(c.a, c.b), c.equal) << to_utf8(c.a) << " / " << to_utf8(c.b);
}

TEST(DeviceNamespace, RegisteredPrefixesMatchCaseInsensitively) {
  // The opener is only registered, not called: the test looks the prefix up and opens nothing.
  register_device_namespace(L"\\\\.\\kvntest\\", [](std::wstring_view, const device_open_request&) {
    return INVALID_HANDLE_VALUE;
  });
  auto match = find_device_namespace(L"\\\\.\\KVNTEST\\Some\\Name");
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->name, L"Some\\Name");
  // The prefix's closing backslash is part of the match, which keeps kvntestx from being taken for
  // kvntest.
  EXPECT_FALSE(find_device_namespace(L"\\\\.\\kvntestx\\a").has_value());
}

}  // namespace
}  // namespace kvn::platform
