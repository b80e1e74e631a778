/*
 * Makes host symbolic links in the folder behind drive C and checks how they look through the
 * Windows file calls. A link opened with FILE_FLAG_OPEN_REPARSE_POINT gives its reparse data,
 * which read_link unpacks into a link_data for comparison; opened without that flag, the handle
 * belongs to the target. The last test compares a link handle's attributes and index with what
 * lstat reports on the host. Targets are created before the links are opened, since the expected
 * kind of a link depends on what it leads to.
 */
#include "platform/files/reparse_points.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/machine.h"
#include "platform/files/files.h"

namespace {

// One link's reparse data with both names cut out of the shared name buffer; flags stays 0 for a
// junction, whose data has no such field.
struct link_data {
  DWORD tag;
  std::wstring substitute;
  std::wstring print;
  ULONG flags = 0;
};

link_data read_link(const wchar_t* path) {
  const HANDLE link = CreateFileW(path, SYNCHRONIZE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // Checks here are EXPECT because ASSERT returns without a value, which a function returning
  // link_data can't do.
  EXPECT_NE(link, INVALID_HANDLE_VALUE);
  std::vector<std::uint8_t> buffer(65558);
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                              static_cast<DWORD>(buffer.size()), &returned, nullptr));
  // Eight bytes can't hold the header and names, so the call must fail instead of reporting a
  // shortened result as success.
  EXPECT_FALSE(DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(), 8, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  CloseHandle(link);
  REPARSE_DATA_HEADER header{};
  std::memcpy(&header, buffer.data(), sizeof(header));
  // The names start after the fixed fields: at byte 16 for a junction, at 20 for a symbolic link,
  // which has a four-byte flags field in between.
  const std::size_t names = header.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT ? 16 : 20;
  const auto* text = reinterpret_cast<const wchar_t*>(buffer.data() + names);
  // Offsets and lengths count bytes, not characters: with a two-byte WCHAR, a length of 18 gives
  // the nine characters of C:\target.
  link_data data{header.ReparseTag,
                 std::wstring(text + header.SubstituteNameOffset / sizeof(WCHAR), header.SubstituteNameLength / sizeof(WCHAR)),
                 std::wstring(text + header.PrintNameOffset / sizeof(WCHAR), header.PrintNameLength / sizeof(WCHAR))};
  if (names == 20) std::memcpy(&data.flags, buffer.data() + 16, sizeof(ULONG));
  return data;
}

TEST(ReparsePoints, LinksReadAsJunctionsOrSymbolicLinks) {
  ASSERT_TRUE(CreateDirectoryW(L"C:\\target", nullptr));
  const HANDLE file = CreateFileW(L"C:\\target\\f.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(file);
  const std::string drive = kvn::platform::machine::current().drive_folder('C');
  // The link's target decides the expected form: an absolute path to a folder reads as a junction,
  // while the two links to a file read as symbolic links.
  ASSERT_EQ(symlink((drive + "/target").c_str(), (drive + "/junction").c_str()), 0);
  ASSERT_EQ(symlink("target/f.txt", (drive + "/relative").c_str()), 0);
  ASSERT_EQ(symlink((drive + "/target/f.txt").c_str(), (drive + "/absolute_file").c_str()), 0);

  const link_data junction = read_link(L"C:\\junction");
  EXPECT_EQ(junction.tag, IO_REPARSE_TAG_MOUNT_POINT);
  EXPECT_EQ(junction.substitute, L"\\??\\C:\\target");
  EXPECT_EQ(junction.print, L"C:\\target");
  const link_data relative = read_link(L"C:\\relative");
  EXPECT_EQ(relative.tag, IO_REPARSE_TAG_SYMLINK);
  EXPECT_EQ(relative.substitute, L"target\\f.txt");
  EXPECT_EQ(relative.flags, SYMLINK_FLAG_RELATIVE);
  const link_data absolute = read_link(L"C:\\absolute_file");
  EXPECT_EQ(absolute.tag, IO_REPARSE_TAG_SYMLINK);
  EXPECT_EQ(absolute.substitute, L"\\??\\C:\\target\\f.txt");
  EXPECT_EQ(absolute.flags, 0u);

  // Without the flag the link is followed; a plain file is no reparse point.
  const HANDLE followed = CreateFileW(L"C:\\junction", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // The target is a folder, so this open still needs FILE_FLAG_BACKUP_SEMANTICS.
  ASSERT_NE(followed, INVALID_HANDLE_VALUE);
  std::vector<std::uint8_t> buffer(1024);
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(followed, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(), 1024, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_A_REPARSE_POINT);
  // A control code that isn't supported gets its own error, distinct from the one for a missing
  // reparse point.
  EXPECT_FALSE(DeviceIoControl(followed, 0x2D1400, nullptr, 0, buffer.data(), 1024, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  CloseHandle(followed);
}

// A handle to the link itself tells what it is: a reparse point, with the link's
// own index, a folder's attribute for a link to a folder.
TEST(ReparsePoints, ALinkHandleAnswersWithTheLinksOwnInformation) {
  ASSERT_TRUE(CreateDirectoryW(L"C:\\folder", nullptr));
  CloseHandle(CreateFileW(L"C:\\file.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  const std::string drive = kvn::platform::machine::current().drive_folder('C');
  // A host link doesn't record whether it leads to a file or a folder; that has to come from the
  // target.
  ASSERT_EQ(symlink("file.txt", (drive + "/file_link").c_str()), 0);
  ASSERT_EQ(symlink("folder", (drive + "/folder_link").c_str()), 0);
  struct Case {
    const wchar_t* path;
    const char* host;
    DWORD kind;
  };
  const Case cases[] = {{L"C:\\file_link", "/file_link", FILE_ATTRIBUTE_ARCHIVE},
                        {L"C:\\folder_link", "/folder_link", FILE_ATTRIBUTE_DIRECTORY}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const HANDLE link = CreateFileW(c.path, 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(link, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(link, &info)) << GetLastError();
    // Equality, not a bit test, so an extra attribute fails too.
    EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_REPARSE_POINT | c.kind);
    struct stat st {};
    // lstat doesn't follow the link; stat would give the target's inode.
    ASSERT_EQ(lstat((drive + c.host).c_str(), &st), 0);
    // The index comes in two 32-bit halves: high 1 and low 5 make 4294967301.
    EXPECT_EQ((static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, st.st_ino);
    EXPECT_EQ(info.nNumberOfLinks, 1u);
    CloseHandle(link);
  }
}

}  // namespace
