/*
 * Checks the volume calls against the test machine's drives: enumeration, device names, mount
 * points, and the root or volume name of a path. Three helpers wrap the calls with their buffer
 * and last-error checks, and the tests chain them to go from a volume name to its device and its
 * drive root and compare the two. In the expected values the device number follows the drive
 * letter's place in the alphabet: C: is 3, E: is 5, Z: is 26.
 */
#include "platform/files/volumes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/files/files.h"

namespace {

std::vector<std::wstring> all_volumes() {
  std::vector<std::wstring> names;
  wchar_t name[64];
  const HANDLE find = FindFirstVolumeW(name, 64);
  EXPECT_NE(find, INVALID_HANDLE_VALUE);
  // The first name is already in the buffer, so it is stored before the next one is asked for.
  do names.emplace_back(name);
  while (FindNextVolumeW(find, name, 64));
  // Read before FindVolumeClose can overwrite it: running out of volumes is the accepted end of
  // the loop.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindVolumeClose(find));
  return names;
}

std::wstring device_of(const std::wstring& name) {
  wchar_t target[128];
  const DWORD stored = QueryDosDeviceW(name.c_str(), target, 128);
  // An unknown device gives an empty string, and returning at once leaves the last error for the
  // caller to check.
  if (stored == 0) return {};
  // The count includes the two zeros that end the list; the returned string stops at the first
  // zero, so it holds the first target.
  EXPECT_EQ(target[stored - 1], L'\0');
  EXPECT_EQ(target[stored - 2], L'\0');
  return target;
}

std::wstring mount_of(const std::wstring& guid_path) {
  DWORD needed = 0;
  EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(guid_path.c_str(), nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  std::wstring names(needed, L'\0');
  EXPECT_TRUE(GetVolumePathNamesForVolumeNameW(guid_path.c_str(), names.data(), needed, &needed));
  // The buffer is a list of zero-terminated paths; c_str() cuts it to the first, and a volume
  // without a mount point yields an empty string.
  return names.c_str();
}

TEST(Volumes, EveryVolumeHasADeviceAndItsDriveRoot) {
  const auto volumes = all_volumes();
  ASSERT_GE(volumes.size(), 3u);  // the one without a letter, C:, Z:
  std::vector<std::wstring> roots;
  for (const std::wstring& volume : volumes) {
    ASSERT_EQ(volume.rfind(L"\\\\?\\Volume{", 0), 0u);
    ASSERT_EQ(volume.back(), L'\\');
    // QueryDosDeviceW takes the bare Volume{...} name: the 4 skips the leading \\?\, and size - 5
    // also leaves out the closing backslash.
    const std::wstring device = device_of(volume.substr(4, volume.size() - 5));
    EXPECT_EQ(device.rfind(L"\\Device\\HarddiskVolume", 0), 0u);
    const std::wstring root = mount_of(volume);
    roots.push_back(root);
    // The volume name and the drive letter must lead to the same device; the root's first two
    // characters, such as C:, are the name to look up.
    if (!root.empty()) { EXPECT_EQ(device_of(root.substr(0, 2)), device); }
  }
  EXPECT_EQ(roots.front(), L"");
  EXPECT_NE(std::find(roots.begin(), roots.end(), L"C:\\"), roots.end());
  EXPECT_EQ(roots.back(), L"Z:\\");
  EXPECT_EQ(device_of(L"C:"), L"\\Device\\HarddiskVolume3");
  EXPECT_EQ(device_of(L"c:"), L"\\Device\\HarddiskVolume3");
}

TEST(Volumes, FailuresAndDevicePaths) {
  wchar_t small[4];
  EXPECT_EQ(QueryDosDeviceW(L"C:", small, 4), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(QueryDosDeviceW(L"Q:", small, 4), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  DWORD needed = 0;
  EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", nullptr, 0,
                                                &needed));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(L"C:\\", nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  EXPECT_EQ(FindFirstVolumeW(small, 4), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);

  EXPECT_EQ(kvn::platform::device_path_of(L"C:\\Windows\\x.dll"), L"\\Device\\HarddiskVolume3\\Windows\\x.dll");
  EXPECT_EQ(kvn::platform::device_path_of(L"Z:\\usr"), L"\\Device\\HarddiskVolume26\\usr");
  EXPECT_EQ(kvn::platform::device_path_of(L"Q:\\x"), L"");
  EXPECT_EQ(kvn::platform::device_path_of(L"\\\\server\\share"), L"");
}

// A drive folder is a volume only as a folder of the machine folder itself: a link at
// drive_d/ (which the path mapper would not resolve beneath either) is none, and the
// folder it leads to is not looked at.
TEST(Volumes, ADriveFolderThatIsALinkIsNoVolume) {
  const std::string root = kvn::platform::machine::current().root();
  ASSERT_EQ(::mkdir((root + "/elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), (root + "/drive_d").c_str()), 0);
  // A real folder in the same place shows that being a link is what rules D: out.
  ASSERT_EQ(::mkdir((root + "/drive_e").c_str(), 0755), 0);
  EXPECT_EQ(device_of(L"D:"), L"");
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(device_of(L"E:"), L"\\Device\\HarddiskVolume5");
}

TEST(Volumes, VolumePathNameIsTheRootOfThePathsVolume) {
  const struct {
    const wchar_t* path;
    const wchar_t* root;
  } cases[] = {
      {L"C:\\Windows\\System32", L"C:\\"},
      {L"c:\\no\\such\\folder\\file.txt", L"c:\\"},
      {L"C:\\", L"C:\\"},
      {L"Z:\\usr", L"Z:\\"},
      {L"\\\\server\\share\\folder\\x", L"\\\\server\\share\\"},
      {L"\\\\?\\C:\\Windows", L"\\\\?\\C:\\"},
      {L"\\\\?\\Volume{6b766e00-0000-4000-8000-000000000003}\\Windows", L"\\\\?\\Volume{6b766e00-0000-4000-8000-000000000003}\\"},
  };
  for (const auto& c : cases) {
    wchar_t root[MAX_PATH];
    ASSERT_TRUE(GetVolumePathNameW(c.path, root, MAX_PATH)) << c.path << " " << GetLastError();
    EXPECT_STREQ(root, c.root) << c.path;
  }
  wchar_t small[3];
  EXPECT_FALSE(GetVolumePathNameW(L"C:\\Windows", small, 3));
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_FALSE(GetVolumePathNameW(L"", small, 3));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Volumes, VolumeNameOfAMountPoint) {
  wchar_t name[64];
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(L"C:\\", name, 64));
  const std::wstring c_volume = name;
  EXPECT_EQ(mount_of(c_volume), L"C:\\");
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(L"c:\\", name, 64));
  EXPECT_EQ(name, c_volume);
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(c_volume.c_str(), name, 64));
  EXPECT_EQ(name, c_volume);
  const struct {
    const wchar_t* mount_point;
    DWORD error;
  } failures[] = {
      {L"C:", ERROR_INVALID_PARAMETER},
      {L"C:\\Windows\\", ERROR_NOT_A_REPARSE_POINT},
      {L"Q:\\", ERROR_FILE_NOT_FOUND},
      {L"folder\\", ERROR_INVALID_NAME},
  };
  for (const auto& f : failures) {
    EXPECT_FALSE(GetVolumeNameForVolumeMountPointW(f.mount_point, name, 64)) << f.mount_point;
    EXPECT_EQ(GetLastError(), f.error) << f.mount_point;
  }
  // A volume name is 49 characters plus the terminator, so 64 is enough and 20 is not.
  EXPECT_FALSE(GetVolumeNameForVolumeMountPointW(L"C:\\", name, 20));
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

}  // namespace
