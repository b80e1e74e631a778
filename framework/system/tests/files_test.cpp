/*
 * Checks the path helpers, opening with retries, whole-file reads and writes, lock guards, file
 * properties and the lookup of known folders. Most tests write their files first, call one
 * function and compare its result, or the code and message of its error. Where another process
 * must hold a file, or a process-wide limit must be set, a child program does it and talks to the
 * test line by line. Tests that depend on environment variables set them before the call they
 * examine.
 */
#include "framework/system/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

// g++ 12 (optimising) warns of a moved std::function read before it is set within
// the regex compiler's own code, a false alarm that its inlining makes this file's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "framework/system/detail/known_folder_query.h"
#include "framework/system/registry.h"
#include "platform/base/errors.h"
#include "platform/files/file_locks.h"
#include "platform/files/files.h"
#include "platform/files/find.h"
#include "platform/files/io_object.h"
#include "platform/files/paths.h"
#include "platform/system/environment.h"
#include "platform/system/system_time.h"
#include "platform/tests/pe_image_builder.h"
#include "framework/system/tests/caught.h"
#include "testing/child_process.h"

namespace kvn::files {
namespace {

using system_tests::caught;

void write_bytes(const std::wstring& path, const std::vector<std::uint8_t>& data) {
  set_file_content(path, data.data(), data.size());
}

TEST(FilePaths, DirectoryJoinAndCombine) {
  struct Split {
    const wchar_t* path;
    const wchar_t* directory;
  };
  for (const Split& c : {Split{L"C:\\a\\b\\", L"C:\\a"}, Split{L"C:\\file", L"C:"}, Split{L"file.txt", L""},
                         Split{L"\\x", L""}, Split{L"C:/a/b", L"C:/a"}, Split{L"", L""}})
    EXPECT_EQ(get_directory(c.path), c.directory) << to_narrow(c.path);
  struct Join {
    const wchar_t* first;
    const wchar_t* second;
    const wchar_t* joined;
  };
  for (const Join& c : {Join{L"C:\\a\\", L"\\b", L"C:\\a\\b"}, Join{L"C:\\a", L"b", L"C:\\a\\b"},
                        Join{L"", L"b", L"b"}, Join{L"C:\\a", L"", L"C:\\a"}, Join{L"C:\\a/", L"/b", L"C:\\a/b"},
                        Join{L"C:\\a", L"\\b", L"C:\\a\\b"}, Join{L"C:\\a\\", L"\\\\b", L"C:\\a\\\\b"}})
    EXPECT_EQ(join_path(c.first, c.second), c.joined) << to_narrow(c.first) << " + " << to_narrow(c.second);
  for (const Join& c : {Join{L" \"C:\\x\" ", L"y", L"\"C:\\x\\y\""}, Join{L"", L"y", L"y"},
                        Join{L"C:\\x\\", L"\\y", L"C:\\x\\\\y"}, Join{L"\tC:\\x\t", L"", L"C:\\x"},
                        Join{L"C:\\x", L" y ", L"C:\\x\\ y "}, Join{L"\"", L"y", L"\"\\y"}})
    EXPECT_EQ(combine_path(c.first, c.second), c.joined) << to_narrow(c.first) << " + " << to_narrow(c.second);
}

TEST(FilePaths, CreateDirectoriesMakesChainsAndRefusesAFileOnTheWay) {
  EXPECT_TRUE(create_directories(L"C:\\chain\\a\\b\\c"));
  EXPECT_NE(GetFileAttributesW(L"C:\\chain\\a\\b\\c") & FILE_ATTRIBUTE_DIRECTORY, 0u);
  // A folder that already exists counts as success.
  EXPECT_TRUE(create_directories(L"C:\\chain\\a"));
  write_bytes(L"C:\\chain\\file", {1});
  EXPECT_FALSE(create_directories(L"C:\\chain\\file\\below"));
  EXPECT_NE(GetLastError(), ERROR_SUCCESS);
  // A file in the place of the last folder is a failure with its own code. The error is read
  // directly after the call, before another call can replace it.
  EXPECT_FALSE(create_directories(L"C:\\chain\\file"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

TEST(FilePaths, TemporaryDirectorySkipsUnsetAndRelativeVariables) {
  struct Case {
    const wchar_t* tmp;   // null: not set
    const wchar_t* temp;  // null: not set
    const wchar_t* expected;
  };
  // TMP is tried before TEMP, and a variable that is unset or relative is passed over. The last
  // row names a folder that does not exist yet; the attribute check in the loop shows that it was
  // created.
  const Case cases[] = {
      {L"C:\\tmp_a", L"C:\\temp_b", L"C:\\tmp_a"},
      {nullptr, L"C:\\temp_b", L"C:\\temp_b"},
      {L"relative\\dir", L"C:\\temp_b", L"C:\\temp_b"},
      {nullptr, nullptr, L"C:\\Windows\\Temp"},
      {L"C:\\fresh\\deeper", nullptr, L"C:\\fresh\\deeper"},
  };
  for (const Case& c : cases) {
    // A null value removes the variable.
    SetEnvironmentVariableW(L"TMP", c.tmp);
    SetEnvironmentVariableW(L"TEMP", c.temp);
    EXPECT_EQ(get_temp_directory(), c.expected);
    EXPECT_NE(GetFileAttributesW(c.expected) & FILE_ATTRIBUTE_DIRECTORY, 0u);
  }
  wchar_t current[260];
  GetCurrentDirectoryW(260, current);
  // Skipping a relative value must also mean not creating it, and an unset variable must not leave
  // a folder with the literal name %TMP% behind.
  EXPECT_EQ(GetFileAttributesW((std::wstring(current) + L"\\relative\\dir").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesW((std::wstring(current) + L"\\%TMP%").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(FilePaths, UniqueNamesHaveSixteenHexDigits) {
  // The extension is passed without its dot, which the function adds. If the digits are random,
  // about 3 of 50 names start with a zero digit, so a missing zero padding would very probably
  // show as a name that is too short.
  const std::wregex form(LR"(C:\\dir\\kvn[0-9a-f]{16}\.tmp)");
  for (int i = 0; i < 50; ++i) {
    const std::wstring name = make_unique_file_name(L"C:\\dir", L"kvn", L"tmp");
    EXPECT_TRUE(std::regex_match(name, form)) << to_narrow(name);
  }
}

TEST(FilePaths, ModulePathIsTheProgramsOwnFile) {
  wchar_t expected[1024];
  const DWORD length = GetModuleFileNameW(nullptr, expected, 1024);
  ASSERT_GT(length, 0u);
  // The returned length excludes the terminator, so exactly the path is compared.
  EXPECT_EQ(get_module_path(), std::wstring(expected, length));
}

KVN_TEST_CHILD(hold_file) {
  const std::wstring path = to_wide(argv[1]);
  // Share mode 0 shuts out every other open of the file, which causes the sharing violation in the
  // parent.
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  kvn::testing::child_say("held");
  kvn::testing::child_hear();
  CloseHandle(file);
  kvn::testing::child_say("released");
  // The child stays alive after closing the handle, so the parent's open succeeds because of the
  // close and not because the process ended.
  kvn::testing::child_hear();
  return 0;
}

TEST(OpenFileWithRetry, GivesUpAtOnceOnAMissingFileAndAfterTheTimeOutOnSharing) {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  const auto [missing_code, missing_message] = caught([] {
    open_file_with_retry(L"C:\\missing.txt", GENERIC_READ, OPEN_EXISTING, seconds(30));
  });
  EXPECT_EQ(missing_code, static_cast<int>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(missing_message, "couldn't open file");
  // The call was allowed 30 s, so returning in less than 15 shows that a missing file is not
  // retried.
  EXPECT_LT(steady_clock::now() - start, seconds(15));

  auto child = kvn::testing::child_process::start("hold_file", {"C:\\held.txt"});
  ASSERT_EQ(child.read_line(), "held");
  // Taken before the call, so that the measured time covers the whole 300 ms of retrying.
  const auto held_since = steady_clock::now();
  const auto [code, message] = caught([] {
    open_file_with_retry(L"C:\\held.txt", GENERIC_READ, OPEN_EXISTING, milliseconds(300));
  });
  EXPECT_EQ(code, static_cast<int>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(message, "couldn't open file");
  EXPECT_GE(steady_clock::now() - held_since, milliseconds(300));

  // Released while the caller retries: the open succeeds.
  child.write_line("release");
  // The main thread is busy inside the retrying open, so another one reads the child's answer. It
  // is joined before the main thread uses the child again.
  std::thread releaser([&] { EXPECT_EQ(child.read_line(), "released"); });
  const file_handle_holder file = open_file_with_retry(L"C:\\held.txt", FILE_READ_DATA | FILE_WRITE_DATA,
                                                       OPEN_ALWAYS, seconds(30));
  releaser.join();
  EXPECT_TRUE(file.valid());
  // Answers the child's second wait and lets it finish with exit code 0.
  child.write_line("done");
  EXPECT_EQ(child.wait(), 0);
}

TEST(FileContent, ReadsWholeFromTheStartAndWritesCreatingFolders) {
  const std::vector<std::uint8_t> data{1, 2, 3, 4, 5, 6, 7};
  write_bytes(L"C:\\content\\deep\\file.bin", data);
  file_handle_holder file = open_file_with_retry(L"C:\\content\\deep\\file.bin", GENERIC_READ, OPEN_EXISTING,
                                                 std::chrono::milliseconds(5000));
  LARGE_INTEGER distance{};
  // The file pointer is moved to byte 5 of 7. Getting all 7 bytes back proves that reading starts
  // at the beginning and not at the current position.
  distance.QuadPart = 5;
  ASSERT_TRUE(SetFilePointerEx(file.get(), distance, nullptr, FILE_BEGIN));
  EXPECT_EQ(get_file_content(file.get()), data);
  // Closed before the rewrite, so that this handle cannot stand in its way.
  file.close();

  // Writing no data to an existing file must cut it from 7 bytes to none.
  write_bytes(L"C:\\content\\deep\\file.bin", {});
  file = open_file_with_retry(L"C:\\content\\deep\\file.bin", GENERIC_READ, OPEN_EXISTING,
                              std::chrono::milliseconds(5000));
  EXPECT_TRUE(get_file_content(file.get()).empty());
  // An invalid handle fails at the size query, before any read, and the message names that step.
  EXPECT_EQ(caught([] { get_file_content(INVALID_HANDLE_VALUE); }).second, "get_file_content: GetFileSizeEx");
  // Control characters are not allowed in Windows file names. The hex escape ends before "name"
  // because n is not a hex digit.
  const auto [code, message] = caught([] { set_file_content(L"C:\\content\\bad\x01name", "x", 1); });
  EXPECT_NE(code, 0);
  // With a start position of 0, rfind matches only at the beginning, so this compares the prefix
  // and leaves the control character out.
  EXPECT_EQ(message.rfind("set_file_content 'C:\\content\\bad", 0), 0u);
}

// Runs in a child because the limit applies to the whole process, and an ordinary process cannot
// raise a lowered hard limit again. In the test program it would affect the tests that follow.
KVN_TEST_CHILD(write_beyond_file_size_limit) {
  // Writes past this process's file size limit stop short.
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{1000, 1000};
  setrlimit(RLIMIT_FSIZE, &limit);
  // Only 1000 of these 5000 bytes fit under the limit.
  const std::vector<std::uint8_t> data(5000, 0x5A);
  try {
    set_file_content(L"C:\\limited.bin", data.data(), data.size());
  } catch (const exceptions::error& e) {
    kvn::testing::child_say(e.what());
    return 0;
  }
  kvn::testing::child_say("no error");
  return 1;
}

TEST(FileContent, AWriteThatStopsShortIsReported) {
  auto child = kvn::testing::child_process::start("write_beyond_file_size_limit");
  // The message carries no path, unlike the one for a file that cannot be opened, so it also shows
  // that the write step failed.
  EXPECT_EQ(child.read_line(), "set_file_content");
  EXPECT_EQ(child.wait(), 0);
}

TEST(FileLock, TheGuardReleasesItsRangeOnce) {
  write_bytes(L"C:\\locked.ini", {1, 2, 3});
  const file_handle_holder owner = open_file_with_retry(L"C:\\locked.ini", FILE_READ_DATA | FILE_WRITE_DATA,
                                                        OPEN_ALWAYS, std::chrono::milliseconds(5000));
  const file_handle_holder other = open_file_with_retry(L"C:\\locked.ini", FILE_READ_DATA | FILE_WRITE_DATA,
                                                        OPEN_ALWAYS, std::chrono::milliseconds(5000));
  file_lock_record record;
  record.file = owner.get();
  // The lock is taken by hand first. The guard below receives it as already owned, through the
  // flag true, and is responsible only for releasing it.
  ASSERT_TRUE(LockFileEx(record.file, LOCKFILE_EXCLUSIVE_LOCK, 0, record.length_low, record.length_high,
                         &record.overlapped));
  // Tries the range through the second handle. Windows locks belong to a handle, so this conflicts
  // even within one process. Without the immediate failure flag the call would wait for a lock
  // that this same thread holds. A lock that succeeds is released at once, so that the probe
  // leaves nothing behind.
  const auto try_lock = [&] {
    OVERLAPPED at{};
    const bool locked =
        LockFileEx(other.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0xFFFFFFFF, 0, &at) != FALSE;
    if (locked) UnlockFileEx(other.get(), 0, 0xFFFFFFFF, 0, &at);
    return locked;
  };
  {
    file_lock guard(record, true);
    EXPECT_FALSE(try_lock());
    // After an explicit unlock the guard no longer owns the range, and its destructor at the end
    // of the block has nothing left to release.
    guard.unlock();
    EXPECT_FALSE(guard.owned());
    EXPECT_TRUE(try_lock());
  }
  { file_lock not_owned(record, false); }
  EXPECT_TRUE(try_lock());
}

TEST(SingleFiles, DeleteSizesAndTimes) {
  write_bytes(L"C:\\single\\ro.txt", {1, 2, 3});
  // The sizes, the times and the delete below must all work on a read-only file.
  ASSERT_TRUE(SetFileAttributesW(L"C:\\single\\ro.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(get_file_size(L"C:\\single\\ro.txt"), 3u);
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // FILETIME counts steps of 100 ns in two 32-bit halves. One second is 10,000,000 steps, so the
  // lower bound below lies 600 s before now.
  const std::uint64_t now_value = (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  EXPECT_LE(get_file_write_time(L"C:\\single\\ro.txt"), now_value);
  EXPECT_GT(get_file_write_time(L"C:\\single\\ro.txt"), now_value - 600ull * 10'000'000ull);
  const std::uint64_t created = get_file_creation_time(L"C:\\single\\ro.txt");
  // Unlike the write time, the creation time is in seconds on the scale of std::time, so the
  // tolerance of 600 is given in seconds.
  EXPECT_NEAR(static_cast<double>(created), static_cast<double>(std::time(nullptr)), 600.0);
  // DeleteFileW refuses read-only files, so the function has to clear the attribute first. A
  // second delete and a folder both give false, without an exception.
  EXPECT_TRUE(delete_file(L"C:\\single\\ro.txt"));
  EXPECT_EQ(GetFileAttributesW(L"C:\\single\\ro.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(delete_file(L"C:\\single\\ro.txt"));
  EXPECT_FALSE(delete_file(L"C:\\single"));

  EXPECT_EQ(caught([] { get_file_size(L"C:\\single\\none"); }),
            std::make_pair(static_cast<int>(ERROR_FILE_NOT_FOUND), std::string("Unable to get size of file 'C:\\single\\none'!")));
  EXPECT_EQ(caught([] { get_file_write_time(L"C:\\single\\none"); }).second,
            "Failed to get file write time 'C:\\single\\none'");
  EXPECT_EQ(caught([] { get_file_creation_time(L"C:\\single\\none"); }).second, "Failed to get file creation time");
}

TEST(SingleFiles, VersionsOfImagesAndOfSysFilesThroughATemporaryCopy) {
  // Points the temporary folder at a place that this test alone uses, so that a copy left behind
  // can be found.
  SetEnvironmentVariableW(L"TMP", L"C:\\versiontemp");
  write_bytes(L"C:\\versions\\a.dll", testing::pe_image_builder::build(0x8664, testing::pe_version{0x00010002, 0x00030004}));
  EXPECT_EQ(get_file_version(L"C:\\versions\\a.dll"), (file_version{1, 2, 3, 4}));
  write_bytes(L"C:\\versions\\driver.SYS", testing::pe_image_builder::build(0x8664, testing::pe_version{0x000A0000, 0x4A3B0001}));
  // The extension is in upper case to check that .sys files are recognised in either case. The
  // attributes check that a read-only, hidden driver can be copied and the copy removed again.
  ASSERT_TRUE(SetFileAttributesW(L"C:\\versions\\driver.SYS", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  // 0x000A0000 gives 10 and 0, and 0x4A3B0001 gives 19003 and 1.
  EXPECT_EQ(get_file_version(L"C:\\versions\\driver.SYS"), (file_version{10, 0, 0x4A3B, 1}));
  // The copy is gone and the original untouched.
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW(L"C:\\versiontemp\\*.tmp", &found);
  EXPECT_EQ(search, INVALID_HANDLE_VALUE);
  if (search != INVALID_HANDLE_VALUE) FindClose(search);
  EXPECT_EQ(GetFileAttributesW(L"C:\\versions\\driver.SYS"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);

  write_bytes(L"C:\\versions\\text.dll", {'x'});
  EXPECT_EQ(caught([] { get_file_version(L"C:\\versions\\text.dll"); }),
            std::make_pair(static_cast<int>(ERROR_BAD_EXE_FORMAT), std::string("GetFileVersionInfoSizeW")));
  // A missing .sys file already fails while the copy is made, so the error is that step's -1 and
  // not the system's code for a missing file.
  EXPECT_EQ(caught([] { get_file_version(L"C:\\versions\\missing.sys"); }),
            std::make_pair(-1, std::string("Unable to make a .sys copy")));
}

// Replaces the shell's folder query for one test.
struct failing_shell {
  // known_folder_query() returns a reference to a shared function, which is saved before it is
  // replaced. The destructor puts it back, even when an assertion or exception ends the test
  // early.
  failing_shell() : saved(detail::known_folder_query()) {
    detail::known_folder_query() = [](HWND, int, HANDLE, DWORD, LPWSTR) -> HRESULT {
      // The HRESULT for an invalid argument; here it stands for any failure of the shell.
      return static_cast<HRESULT>(0x80070057);
    };
  }
  ~failing_shell() { detail::known_folder_query() = saved; }
  detail::folder_path_query saved;
};

TEST(KnownFolderFallbacks, ShellAnswersAndFallbacksWhenItCannot) {
  // Asked before the shell is replaced, so this is its normal answer; everything after the next
  // line uses the fallbacks.
  EXPECT_EQ(get_known_folder(CSIDL_WINDOWS), L"C:\\Windows");
  const failing_shell shell;
  const registry::key_vessel shell_folders(HKEY_LOCAL_MACHINE,
                                           L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders");
  const std::wstring app_data = L"C:\\FromRegistry\\AppData";
  // The registry takes the size in bytes and with the terminator: 23 characters plus 1, times the
  // size of a WCHAR.
  registry::set_value(shell_folders, L"AppData", app_data.c_str(),
                      static_cast<DWORD>((app_data.size() + 1) * sizeof(WCHAR)), REG_SZ);
  SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\FromEnvironment\\Local");
  // With this variable unset, the program files folder has to come from the ProgramFilesDir
  // registry value read below, while the common folder still comes from the environment.
  SetEnvironmentVariableW(L"ProgramFiles", nullptr);
  SetEnvironmentVariableW(L"CommonProgramFiles", L"C:\\Common From Environment");
  const std::wstring program_files_dir =
      registry::get_string(registry::key_vessel(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion"),
                           L"ProgramFilesDir");
  struct Case {
    int csidl;
    std::wstring expected;
  };
  // The first row adds the create flag to the folder number, which must be masked off before a
  // fallback is chosen. Windows and System32 need neither of the values set above.
  const Case cases[] = {
      {CSIDL_APPDATA | CSIDL_FLAG_CREATE, app_data},
      {CSIDL_LOCAL_APPDATA, L"C:\\FromEnvironment\\Local"},
      {CSIDL_WINDOWS, L"C:\\Windows"},
      {CSIDL_SYSTEM, L"C:\\Windows\\System32"},
      {CSIDL_PROGRAM_FILES, program_files_dir},
      {CSIDL_PROGRAM_FILES_COMMON, L"C:\\Common From Environment"},
  };
  for (const Case& c : cases) EXPECT_EQ(get_known_folder(c.csidl), c.expected) << c.csidl;

  // Without its variable the local folder has no other source. The message prints the folder
  // number in decimal, 28 for CSIDL_LOCAL_APPDATA.
  SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
  EXPECT_EQ(caught([] { get_known_folder(CSIDL_LOCAL_APPDATA); }),
            std::make_pair(static_cast<int>(ERROR_PATH_NOT_FOUND),
                           std::string("Unable to retrieve a path of the known folder (28)!")));
  EXPECT_EQ(caught([] { get_known_folder(CSIDL_COMMON_APPDATA); }).first, static_cast<int>(ERROR_FILE_NOT_FOUND));
  // No fallback exists for the unknown number 0x63, printed as 99, so the shell's own failure code
  // is passed on. As an int it is negative, hence the cast in the expected value.
  EXPECT_EQ(caught([] { get_known_folder(0x63); }),
            std::make_pair(static_cast<int>(0x80070057), std::string("Unable to retrieve a path of the known folder (99)!")));
}

}  // namespace
}  // namespace kvn::files
