// What the layer makes below a drive is never writable by another account, whatever the
// umask: files 0644 (0444 read-only) and folders 0755, less the umask; this account's
// profile 0700 (2700 in a set-group-ID C:\Users) on every path that makes it; a lock file
// kept private is 0600 however it was made.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/path_mapper.h"
#include "platform/files/detail/private_creation.h"
#include "platform/files/files.h"
#include "platform/files/wide_stdio.h"
#include "platform/processes/waitable_process.h"
#include "platform/system/known_folders.h"
#include "platform/system/shell_directory.h"

namespace kvn::platform {
namespace {

std::string host_of(const std::wstring& path) {
  mapped_path mapped;
  EXPECT_EQ(path_mapper::current().map(path, mapped), 0u);
  return mapped.host;
}

// The mode bits of `path` (not following a link), or -1.
int mode_of(const std::wstring& path) {
  struct stat st {};
  return ::lstat(host_of(path).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Sets the umask for its scope.
class umask_scope {
 public:
  explicit umask_scope(mode_t mask) : previous_(::umask(mask)) {}
  ~umask_scope() { ::umask(previous_); }
  umask_scope(const umask_scope&) = delete;
  umask_scope& operator=(const umask_scope&) = delete;

 private:
  mode_t previous_;
};

bool make_file(const std::wstring& path, DWORD attributes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

bool append_file(const std::wstring& path) {
  FILE* file = nullptr;
  if (_wfopen_s(&file, path.c_str(), L"a") != 0) return false;
  std::fputs("line\n", file);
  return std::fclose(file) == 0;
}

TEST(DriveCreationModes, FilesAndFoldersGiveNoOtherAccountWriteWhateverTheUmask) {
  ASSERT_TRUE(CreateDirectoryW(L"C:\\Made", nullptr));
  for (const mode_t mask : {mode_t{0}, mode_t{002}, mode_t{022}, mode_t{077}}) {
    const std::wstring at = L"C:\\Made\\" + std::to_wstring(mask);
    int file = -1, read_only = -1, appended = -1, folder = -1, private_file = -1;
    {
      const umask_scope scope(mask);
      if (make_file(at + L".file", FILE_ATTRIBUTE_NORMAL)) file = mode_of(at + L".file");
      if (make_file(at + L".readonly", FILE_ATTRIBUTE_READONLY)) read_only = mode_of(at + L".readonly");
      if (append_file(at + L".log")) appended = mode_of(at + L".log");
      if (CreateDirectoryW((at + L".folder").c_str(), nullptr)) folder = mode_of(at + L".folder");
      const detail::private_creation private_files;
      if (make_file(at + L".private", FILE_ATTRIBUTE_NORMAL)) private_file = mode_of(at + L".private");
    }
    const auto expected = [mask](int mode) { return static_cast<int>(mode & ~mask); };
    EXPECT_EQ(file, expected(0644)) << "CreateFileW, umask " << mask;
    EXPECT_EQ(read_only, expected(0444)) << "read-only CreateFileW, umask " << mask;
    EXPECT_EQ(appended, expected(0644)) << "_wfopen_s a, umask " << mask;
    EXPECT_EQ(folder, expected(0755)) << "CreateDirectoryW, umask " << mask;
    EXPECT_EQ(private_file, expected(0600)) << "private CreateFileW, umask " << mask;
  }
}

// This account's profile, gone after the machine's start, made again by a path that makes
// its parents: this account's, 0700 whatever the umask, 2700 in a set-group-ID C:\Users.
TEST(DriveCreationModes, AProfileMadeOnAnyPathIsPrivate) {
  const std::wstring profile = known_folder_path(known_folder::user_profile);
  const std::wstring users = known_folder_path(known_folder::user_profiles);
  struct row {
    const char* what;
    mode_t umask;
    bool group_sticky_users;  // C:\Users set-group-ID
    bool by_shell;            // SHCreateDirectoryExW, else SHGetFolderPathW with CSIDL_FLAG_CREATE
    int mode;
  };
  const row rows[] = {
      {"SHCreateDirectoryExW, umask 022", 022, false, true, 0700},
      {"SHCreateDirectoryExW, umask 0", 0, false, true, 0700},
      {"SHGetFolderPathW, umask 002", 002, false, false, 0700},
      {"SHCreateDirectoryExW, set-group-ID C:\\Users, umask 022", 022, true, true, 02700},
  };
  for (const row& r : rows) {
    std::error_code ec;
    std::filesystem::remove_all(host_of(profile), ec);
    ASSERT_EQ(mode_of(profile), -1) << r.what;
    struct stat users_st {};
    ASSERT_EQ(::stat(host_of(users).c_str(), &users_st), 0);
    ASSERT_EQ(::chmod(host_of(users).c_str(), r.group_sticky_users ? (users_st.st_mode & 0777) | S_ISGID
                                                                   : users_st.st_mode & 0777),
              0);
    {
      const umask_scope scope(r.umask);
      if (r.by_shell) {
        EXPECT_EQ(SHCreateDirectoryExW(nullptr, (profile + L"\\AppData\\Local\\X").c_str(), nullptr), ERROR_SUCCESS)
            << r.what;
      } else {
        wchar_t path[MAX_PATH] = {};
        EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path), S_OK) << r.what;
      }
    }
    struct stat st {};
    ASSERT_EQ(::lstat(host_of(profile).c_str(), &st), 0) << r.what;
    EXPECT_EQ(st.st_uid, ::geteuid()) << r.what;
    EXPECT_EQ(static_cast<int>(st.st_mode & 07777), r.mode) << r.what;
    EXPECT_EQ(mode_of(profile + L"\\AppData\\Local") & 022, 0) << r.what;
  }
  // One that is there is not made again.
  EXPECT_FALSE(CreateDirectoryW(profile.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
}

// A lock file taken private: made 0600 in a private scope whatever the umask, and one an
// earlier build made 0666 narrowed to 0600 once opened.
TEST(DriveCreationModes, AFileKeptPrivateIsTheAccountsAlone) {
  const umask_scope scope(0);
  const wchar_t* earlier = L"C:\\earlier.lock";
  ASSERT_TRUE(make_file(earlier, FILE_ATTRIBUTE_NORMAL));
  ASSERT_EQ(::chmod(host_of(earlier).c_str(), 0666), 0);
  HANDLE file = CreateFileW(earlier, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(detail::keep_file_private(file), 0u);
  EXPECT_EQ(mode_of(earlier), 0600);
  CloseHandle(file);
  EXPECT_EQ(detail::keep_file_private(GetCurrentProcess()), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
}  // namespace kvn::platform
