/*
 * Checks how NT device paths and volume GUID paths are turned into DOS paths. Each table row goes
 * through the real conversion and is compared with an exact path, or with the exact error code and
 * message. The expected drive letters are fixed in the rows, so the volumes of the machine have to
 * match them. Only the path of a volume without a letter is looked up at run time.
 */
#include "framework/system/path_conversion.h"

#include <gtest/gtest.h>

#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "platform/base/errors.h"
#include "platform/files/volumes.h"

namespace kvn::files {
namespace {

TEST(PathConversion, NtDevicePathsBecomeDriveOrUncPaths) {
  std::wstring letterless;
  // Keeps the last volume without a drive letter. Its GUID path is the prefix expected for
  // HarddiskVolume1.
  for (const auto& volume : platform::machine_volumes())
    if (volume.letter == 0) letterless = volume.guid_path;
  // Stops here when there is no such volume, since an empty prefix would turn that row's
  // expectation into a bare "boot\x".
  ASSERT_FALSE(letterless.empty());
  struct Case {
    std::wstring nt;
    std::wstring dos;
  };
  // Text without a known device prefix, such as "WSL Process", comes back unchanged instead of
  // failing.
  const Case cases[] = {
      {L"\\Device\\Mup\\server\\share\\f.txt", L"\\\\server\\share\\f.txt"},
      {L"\\Device\\LanmanRedirector\\server\\share\\g.txt", L"\\\\server\\share\\g.txt"},
      {L"\\SystemRoot\\System32\\x.dll", L"C:\\Windows\\System32\\x.dll"},
      {L"WSL Process", L"WSL Process"},
      {L"\\Device\\HarddiskVolume3\\Windows\\notepad.exe", L"C:\\Windows\\notepad.exe"},
      {L"\\Device\\HarddiskVolume26\\usr\\bin\\env", L"Z:\\usr\\bin\\env"},
      {L"\\Device\\HarddiskVolume1\\boot\\x", letterless + L"boot\\x"},
      // The device prefixes compare without case, and so does their replacement.
      {L"\\DEVICE\\MUP\\server\\share\\f.txt", L"\\\\server\\share\\f.txt"},
      {L"\\device\\lanmanredirector\\server\\g.txt", L"\\\\server\\g.txt"},
      {L"\\SYSTEMROOT\\System32\\x.dll", L"C:\\Windows\\System32\\x.dll"},
      {L"\\device\\harddiskvolume3\\Windows\\notepad.exe", L"C:\\Windows\\notepad.exe"},
  };
  for (const Case& c : cases) EXPECT_EQ(nt_path_to_dos_path(c.nt), c.dos) << to_narrow(c.nt);
}

TEST(PathConversion, UnknownDevicesAndEmptyPathsFail) {
  struct Case {
    std::wstring nt;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {L"", static_cast<int>(ERROR_INVALID_PARAMETER), "Unknown exception"},
      {L"\\Device\\HarddiskVolume99\\x", static_cast<int>(ERROR_PATH_NOT_FOUND),
       "Unable to convert NT path '\\Device\\HarddiskVolume99\\x' to a volume GUID path!"},
      // A device name that only begins like a volume's is not that volume.
      {L"\\Device\\HarddiskVolume30\\x", static_cast<int>(ERROR_PATH_NOT_FOUND),
       "Unable to convert NT path '\\Device\\HarddiskVolume30\\x' to a volume GUID path!"},
  };
  for (const Case& c : cases) {
    try {
      nt_path_to_dos_path(c.nt);
      // Reached only when nothing was thrown. ADD_FAILURE records the failure and lets the
      // remaining rows run.
      ADD_FAILURE() << to_narrow(c.nt);
    } catch (const exceptions::error& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  try {
    // The error names just the volume root with its trailing backslash, so the "x" after it must
    // not show up in the message.
    volume_guid_path_to_dos_path(L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\x");
    ADD_FAILURE();
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), static_cast<int>(ERROR_FILE_NOT_FOUND));
    EXPECT_STREQ(e.what(),
                 "Unable to retrieve volume paths for volume '\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\'!");
  }
}

}  // namespace
}  // namespace kvn::files
