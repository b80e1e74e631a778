/*
 * Drives the Windows file calls and compares their results with what the host file system shows in
 * the folder behind drive C. The fixture gives each test an empty C:\ProgramData\X, though some
 * tests also touch the drive's root, drive Z, device names or a folder of their own. GetLastError
 * is read straight after the call it belongs to, because a later call may replace the value. For
 * rules that must hold between processes, child programs run the same calls and take turns with
 * the parent by exchanging lines of text.
 */
#include "platform/files/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files/device_namespace.h"
#include "platform/base/errors.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"
#include "platform/base/handle_table.h"
#include "platform/files/io_object.h"
#include "platform/base/machine.h"
#include "platform/files/paths.h"
#include "platform/system/system_time.h"
#include "platform/base/utf16.h"
#include "testing/child_process.h"

namespace kvn::platform {
namespace {

namespace fs = std::filesystem;

// The host folder that stands for drive C, used to prepare files and inspect results without going
// through the calls under test.
std::string drive_c() { return machine::current().drive_folder('C'); }

// Lists names exactly as the host spells them. The iterator gives no fixed order, so a caller
// expecting several names has to sort them.
std::vector<std::string> host_entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

HANDLE open_file(const wchar_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0) {
  return CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
}

// Writes at the handle's file pointer, and reports a short write as a failure too.
bool write_text(HANDLE file, const std::string& text) {
  DWORD written = 0;
  return WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
}

// Reads from the current file pointer, not from the start, until a read returns no bytes. A failed
// read ends the loop in the same way, so the caller sees just the text gathered so far.
std::string read_all(HANDLE file) {
  std::string out;
  char buffer[256];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
  return out;
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class Files : public ::testing::Test {
 protected:
  // Each test starts with an empty C:\ProgramData\X (tests may share a machine when run in one process).
  void SetUp() override {
    // With an error_code, remove_all doesn't throw. If the old folder is still there afterwards,
    // CreateDirectoryW fails and the test body doesn't run.
    std::error_code ec;
    fs::remove_all(drive_c() + "/ProgramData/X", ec);
    ASSERT_TRUE(CreateDirectoryW(L"C:\\ProgramData\\X", nullptr));
  }
};

TEST_F(Files, NamesAreCaseInsensitiveAndKeepOneSpelling) {
  HANDLE file = open_file(L"C:\\ProgramData\\X\\a.txt", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(write_text(file, "hello"));
  ASSERT_TRUE(CloseHandle(file));

  // Each part of the path is spelled differently from its creation, so folders as well as the file
  // must match without regard to case.
  file = open_file(L"c:\\programdata\\x\\A.TXT", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(read_all(file), "hello");
  CloseHandle(file);

  // CREATE_NEW must see the other spelling as the same file instead of adding a second one beside
  // it.
  EXPECT_EQ(open_file(L"c:\\programdata\\x\\A.TXT", GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  file = open_file(L"C:\\PROGRAMDATA\\X\\A.Txt", GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // The open succeeded; CREATE_ALWAYS still reports through the last error that it replaced an
  // existing file.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(file);
  EXPECT_TRUE(CreateDirectoryW(L"C:\\programdata\\x\\Sub", nullptr));
  EXPECT_FALSE(CreateDirectoryW(L"C:\\PROGRAMDATA\\X\\SUB", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

  auto names = host_entries(drive_c() + "/ProgramData/X");
  // Sorting is by byte value, which puts the capital S of Sub before a.txt.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Sub", "a.txt"}));
}

TEST_F(Files, DotDotNeverLeavesTheDrive) {
  // At the root of the drive ".." has nowhere to go and is dropped, so this names C:\x.
  HANDLE file = open_file(L"C:\\..\\x", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  EXPECT_TRUE(fs::exists(drive_c() + "/x"));
  EXPECT_FALSE(fs::exists(machine::current().root() + "/x"));
  // The first ".." undoes Windows and the other three stay at the root, so this must find the x
  // made above.
  file = open_file(L"C:\\Windows\\..\\..\\..\\..\\x", GENERIC_READ, share_all, OPEN_EXISTING);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
}

TEST_F(Files, CreationDispositions) {
  // One open of a file that is either absent or holds five bytes. A last_error of 0 means the call
  // must set 0 itself, even on success.
  struct Case {
    DWORD disposition;
    bool exists_before;
    bool opens;
    DWORD last_error;
    std::size_t size_after;  // of a file that held "12345"
  };
  const Case cases[] = {
      {CREATE_NEW, false, true, 0, 0},          {CREATE_NEW, true, false, ERROR_FILE_EXISTS, 5},
      {CREATE_ALWAYS, false, true, 0, 0},       {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 0},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, 0}, {OPEN_EXISTING, true, true, 0, 5},
      {OPEN_ALWAYS, false, true, 0, 0},         {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 5},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, 0}, {TRUNCATE_EXISTING, true, true, 0, 0},
  };
  for (const auto& c : cases) {
    std::string label = "disposition " + std::to_string(c.disposition) + (c.exists_before ? " existing" : " absent");
    std::string host = drive_c() + "/ProgramData/X/D.bin";
    fs::remove(host);
    if (c.exists_before) std::ofstream(host) << "12345";
    // A leftover value that no row expects: if the call left the last error untouched, the
    // comparison below would fail.
    SetLastError(12345);
    HANDLE file = open_file(L"C:\\ProgramData\\X\\D.bin", GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens) << label;
    EXPECT_EQ(GetLastError(), c.last_error) << label;
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    // A refused open must neither create nor remove anything. CREATE_NEW on an existing file
    // doesn't open, yet the file stays with its 5 bytes.
    EXPECT_EQ(fs::exists(host), c.opens || c.exists_before) << label;
    if (fs::exists(host)) {
      EXPECT_EQ(fs::file_size(host), c.size_after) << label;
    }
  }
  // 0 is none of the five dispositions, so the call is refused before any file is made.
  EXPECT_EQ(open_file(L"C:\\ProgramData\\X\\y", GENERIC_READ, 0, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // CREATE_ALWAYS makes the file but not the folders leading to it, hence the path error and not
  // the file error.
  EXPECT_EQ(open_file(L"C:\\ProgramData\\NoSuch\\y", GENERIC_READ, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(open_file(L"C:\\ProgramData\\X\\y", GENERIC_READ, 0, CREATE_ALWAYS, FILE_FLAG_POSIX_SEMANTICS),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST_F(Files, ReadWriteAtThePointerAndAtOverlappedOffsets) {
  HANDLE file = open_file(L"C:\\ProgramData\\X\\rw.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(write_text(file, "0123456789"));
  LARGE_INTEGER size{}, position{}, move{};
  ASSERT_TRUE(GetFileSizeEx(file, &size));
  EXPECT_EQ(size.QuadPart, 10);

  OVERLAPPED at{};
  // Starts ten bytes past the current end, so the file grows to 20 + 2 = 22 bytes.
  at.u.s.Offset = 20;
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(file, "xy", 2, &done, &at));
  EXPECT_EQ(at.InternalHigh, 2u);
  ASSERT_TRUE(GetFileSizeEx(file, &size));
  EXPECT_EQ(size.QuadPart, 22);

  char buffer[8] = {};
  // Starts from a cleared structure so that no result of the write is left over in it.
  at = OVERLAPPED{};
  at.u.s.Offset = 3;
  ASSERT_TRUE(ReadFile(file, buffer, 4, &done, &at));
  EXPECT_EQ(std::string(buffer, done), "3456");
  DWORD transferred = 0;
  // FALSE means don't wait: the read has already finished and its count is kept in the structure.
  EXPECT_TRUE(GetOverlappedResult(file, &at, &transferred, FALSE));
  EXPECT_EQ(transferred, 4u);
  // A handle without FILE_FLAG_OVERLAPPED moves its pointer past an offset transfer.
  ASSERT_TRUE(ReadFile(file, buffer, 2, &done, nullptr));
  // The read of 4 bytes at offset 3 left the pointer at 7, so this one gets "78" and leaves it at
  // 9.
  EXPECT_EQ(std::string(buffer, done), "78");

  at = OVERLAPPED{};
  at.u.s.Offset = 100;
  // Offset 100 lies beyond the 22 bytes. With an OVERLAPPED the end of the file is an error, not a
  // successful read of nothing.
  EXPECT_FALSE(ReadFile(file, buffer, 4, &done, &at));
  EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);

  // The caller's event is signalled when an overlapped transfer ends.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  at = OVERLAPPED{};
  at.hEvent = event;
  ASSERT_TRUE(ReadFile(file, buffer, 1, &done, &at));
  // A timeout of 0 only polls, so the event has to be set by the time ReadFile returns.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  CloseHandle(event);

  // Counted from the end: 22 - 4 = 18.
  move.QuadPart = -4;
  ASSERT_TRUE(SetFilePointerEx(file, move, &position, FILE_END));
  EXPECT_EQ(position.QuadPart, 18);
  // From 18 this would land at -82, and a position before the start of the file is refused.
  move.QuadPart = -100;
  EXPECT_FALSE(SetFilePointerEx(file, move, &position, FILE_CURRENT));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  // 7 is none of the three starting points, so the argument error comes in place of the seek
  // error.
  EXPECT_FALSE(SetFilePointerEx(file, move, &position, 7));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // SetEndOfFile cuts at the file pointer, so moving it to 5 first leaves "01234".
  move.QuadPart = 5;
  ASSERT_TRUE(SetFilePointerEx(file, move, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(file));
  EXPECT_EQ(GetFileSize(file, nullptr), 5u);
  EXPECT_TRUE(FlushFileBuffers(file));
  EXPECT_EQ(GetFileType(file), FILE_TYPE_DISK);
  CloseHandle(file);

  // Access is enforced per handle.
  file = open_file(L"C:\\ProgramData\\X\\rw.bin", GENERIC_READ, share_all, OPEN_EXISTING);
  EXPECT_FALSE(WriteFile(file, "a", 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(FlushFileBuffers(file));
  EXPECT_FALSE(SetEndOfFile(file));
  CloseHandle(file);
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes a write go to the end, although the pointer of
  // a fresh handle starts at 0. The "!" therefore follows "01234" instead of replacing its first
  // character.
  file = open_file(L"C:\\ProgramData\\X\\rw.bin", FILE_APPEND_DATA, share_all, OPEN_EXISTING);
  ASSERT_TRUE(write_text(file, "!"));
  EXPECT_FALSE(ReadFile(file, buffer, 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(file);
  std::ifstream in(drive_c() + "/ProgramData/X/rw.bin");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "01234!");

  // The 32-bit pointer form and the cancel calls of a file with nothing in progress.
  file = open_file(L"C:\\ProgramData\\X\\rw.bin", GENERIC_READ, share_all, OPEN_EXISTING);
  LONG high = 0;
  EXPECT_EQ(SetFilePointer(file, 2, &high, FILE_BEGIN), 2u);
  // The file now holds six bytes, so one before the end is 5. The step of -10 below would then
  // give -5.
  EXPECT_EQ(SetFilePointer(file, -1, nullptr, FILE_END), 5u);
  EXPECT_EQ(SetFilePointer(file, -10, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  EXPECT_TRUE(CancelIo(file));
  // With nothing in progress CancelIo still succeeds, whereas CancelIoEx reports that it found
  // nothing to cancel.
  EXPECT_FALSE(CancelIoEx(file, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
  CloseHandle(file);

  // A made-up handle value must be turned down by the handle lookup, not treated as a file.
  EXPECT_FALSE(ReadFile(reinterpret_cast<HANDLE>(0x7777770), buffer, 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Files, DeleteOnCloseAndDispositionInfo) {
  HANDLE file = open_file(L"C:\\ProgramData\\X\\tmp.bin", GENERIC_WRITE, FILE_SHARE_DELETE | FILE_SHARE_READ,
                          CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Every other open must share delete access with it.
  EXPECT_EQ(open_file(L"C:\\ProgramData\\X\\tmp.bin", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING),
            INVALID_HANDLE_VALUE);
  // Reading is allowed by the first handle and its writing is shared by the second. What is
  // lacking is FILE_SHARE_DELETE, which delete-on-close demands of the other opens.
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(file);
  EXPECT_FALSE(fs::exists(drive_c() + "/ProgramData/X/tmp.bin"));

  file = open_file(L"C:\\ProgramData\\X\\keep.bin", GENERIC_WRITE | DELETE, 0, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Marking a file for deletion takes effect on close, so it can be withdrawn while the handle is
  // open. The second call does so, and the file survives.
  FILE_DISPOSITION_INFO info{TRUE};
  ASSERT_TRUE(SetFileInformationByHandle(file, FileDispositionInfo, &info, sizeof info));
  info.DeleteFile = FALSE;
  ASSERT_TRUE(SetFileInformationByHandle(file, FileDispositionInfo, &info, sizeof info));
  CloseHandle(file);
  EXPECT_TRUE(fs::exists(drive_c() + "/ProgramData/X/keep.bin"));

  // This handle was opened without DELETE, so it may write the contents but not mark the file for
  // deletion.
  file = open_file(L"C:\\ProgramData\\X\\keep.bin", GENERIC_WRITE, 0, OPEN_EXISTING);
  info.DeleteFile = TRUE;
  EXPECT_FALSE(SetFileInformationByHandle(file, FileDispositionInfo, &info, sizeof info));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The refusal is about the information class, so it doesn't matter that the buffer has the
  // layout of another class.
  EXPECT_FALSE(SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof info));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  CloseHandle(file);
}

TEST_F(Files, Folders) {
  EXPECT_FALSE(CreateDirectoryW(L"C:\\ProgramData\\X", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Only the last part of a path is created; a missing parent is an error.
  EXPECT_FALSE(CreateDirectoryW(L"C:\\ProgramData\\None\\Deeper", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  ASSERT_TRUE(CreateDirectoryW(L"C:\\ProgramData\\X\\D", nullptr));
  HANDLE file = open_file(L"C:\\ProgramData\\X\\D\\f", GENERIC_WRITE, 0, CREATE_NEW);
  CloseHandle(file);

  // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS. The same call with that flag succeeds
  // next, which shows that neither the access nor the share mode is the cause.
  EXPECT_EQ(open_file(L"C:\\ProgramData\\X\\D", GENERIC_READ, share_all, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE folder = open_file(L"C:\\ProgramData\\X\\D", GENERIC_READ, share_all, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(folder, &info));
  EXPECT_TRUE(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  CloseHandle(folder);

  // Still holds f, so it can't be removed yet. The order of the steps that follow matters: f has
  // to go before the folder does.
  EXPECT_FALSE(RemoveDirectoryW(L"C:\\ProgramData\\X\\D"));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  // Each removal call rejects the other kind of object with an error of its own: ERROR_DIRECTORY
  // for a file here, ERROR_ACCESS_DENIED for a folder below.
  EXPECT_FALSE(RemoveDirectoryW(L"C:\\ProgramData\\X\\D\\f"));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  EXPECT_FALSE(DeleteFileW(L"C:\\ProgramData\\X\\D"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Deletes through another spelling. The repeated call proves that the file itself is gone and
  // not just one of its names.
  ASSERT_TRUE(DeleteFileW(L"C:\\ProgramData\\X\\d\\F"));
  EXPECT_FALSE(DeleteFileW(L"C:\\ProgramData\\X\\d\\F"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(RemoveDirectoryW(L"C:\\programdata\\x\\d"));
  EXPECT_FALSE(RemoveDirectoryW(L"C:\\ProgramData\\X\\D"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Files, AttributesAndReadOnly) {
  HANDLE file = open_file(L"C:\\ProgramData\\X\\attr.txt", GENERIC_WRITE, 0, CREATE_NEW);
  CloseHandle(file);
  EXPECT_EQ(GetFileAttributesW(L"C:\\ProgramData\\X\\attr.txt"), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(GetFileAttributesW(L"C:\\ProgramData\\X"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesW(L"C:\\ProgramData\\X\\none"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesW(L"C:\\ProgramData\\None\\none"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

  // Setting attributes replaces the whole set, so the ARCHIVE bit seen on the new file is gone
  // when they are read back.
  ASSERT_TRUE(SetFileAttributesW(L"C:\\ProgramData\\X\\attr.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetFileAttributesW(L"C:\\ProgramData\\X\\attr.txt"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  struct stat st {};
  ASSERT_EQ(stat((drive_c() + "/ProgramData/X/attr.txt").c_str(), &st), 0);
  // Read-only is carried into the host mode by clearing the write bits of owner, group and others.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(open_file(L"C:\\ProgramData\\X\\attr.txt", GENERIC_WRITE, share_all, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // On the host, deleting depends on the folder's permissions and not on the file's own mode, so
  // the layer has to enforce this itself.
  EXPECT_FALSE(DeleteFileW(L"C:\\ProgramData\\X\\attr.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  file = open_file(L"C:\\ProgramData\\X\\attr.txt", GENERIC_READ, share_all, OPEN_EXISTING);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);

  // A host file made read-only outside the layer reads as read-only too.
  ASSERT_TRUE(SetFileAttributesW(L"C:\\ProgramData\\X\\attr.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetFileAttributesW(L"C:\\ProgramData\\X\\attr.txt"), FILE_ATTRIBUTE_NORMAL);
  // Takes the write bits away behind the layer's back; the attribute has to be derived from the
  // mode and not just from what was stored.
  chmod((drive_c() + "/ProgramData/X/attr.txt").c_str(), 0444);
  EXPECT_EQ(GetFileAttributesW(L"C:\\ProgramData\\X\\attr.txt"), FILE_ATTRIBUTE_READONLY);
  // Leaving READONLY out must give write permission back on the host, or the delete that follows
  // would be refused like the earlier one.
  ASSERT_TRUE(SetFileAttributesW(L"C:\\ProgramData\\X\\attr.txt", FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_TRUE(DeleteFileW(L"C:\\ProgramData\\X\\attr.txt"));

  WIN32_FILE_ATTRIBUTE_DATA data{};
  // GetFileExMaxInfoLevel marks the end of the enumeration and is no level that can be asked for.
  EXPECT_FALSE(GetFileAttributesExW(L"C:\\ProgramData\\X", GetFileExMaxInfoLevel, &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Files, MovesAndRenames) {
  // Closes its handle before returning, so the moves below meet no open handle of its making.
  auto make = [](const wchar_t* path, const std::string& text) {
    HANDLE file = open_file(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
    write_text(file, text);
    CloseHandle(file);
  };
  make(L"C:\\ProgramData\\X\\one.txt", "one");
  make(L"C:\\ProgramData\\X\\two.txt", "two");
  // TWO.txt already exists as two.txt, so without the replace flag this is a clash.
  EXPECT_FALSE(MoveFileExW(L"C:\\ProgramData\\X\\one.txt", L"C:\\ProgramData\\X\\TWO.txt", 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(MoveFileExW(L"C:\\ProgramData\\X\\one.txt", L"C:\\ProgramData\\X\\TWO.txt", MOVEFILE_REPLACE_EXISTING));
  // The replaced name keeps its existing spelling; nothing else appears.
  auto names = host_entries(drive_c() + "/ProgramData/X");
  EXPECT_EQ(names, std::vector<std::string>{"two.txt"});
  // A rename to another spelling of the same file changes the spelling.
  ASSERT_TRUE(MoveFileExW(L"C:\\ProgramData\\X\\two.txt", L"C:\\ProgramData\\X\\Two.TXT", 0));
  EXPECT_EQ(host_entries(drive_c() + "/ProgramData/X"), std::vector<std::string>{"Two.TXT"});
  ASSERT_TRUE(MoveFileW(L"C:\\ProgramData\\X\\Two.TXT", L"C:\\ProgramData\\X\\two.txt"));
  EXPECT_EQ(host_entries(drive_c() + "/ProgramData/X"), std::vector<std::string>{"two.txt"});
  EXPECT_FALSE(MoveFileExW(L"C:\\ProgramData\\X\\none", L"C:\\ProgramData\\X\\other", 0));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // A file held open without FILE_SHARE_DELETE can't be moved or deleted.
  HANDLE held = open_file(L"C:\\ProgramData\\X\\two.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // Moving or deleting needs delete access, which the held handle doesn't share.
  EXPECT_FALSE(MoveFileExW(L"C:\\ProgramData\\X\\two.txt", L"C:\\ProgramData\\X\\three.txt", 0));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(DeleteFileW(L"C:\\ProgramData\\X\\two.txt"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(held);

  // Renames through a handle.
  HANDLE file = open_file(L"C:\\ProgramData\\X\\two.txt", GENERIC_READ | DELETE, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Must exist before the rename, because the first attempt is meant to fail on it.
  make(L"C:\\ProgramData\\X\\target.txt", "target");
  std::wstring name = L"target.txt";
  // FileName is an array at the end of the structure that runs on past its declared size, so room
  // is reserved for the name and a terminator. The vector starts as zeros, which supplies that
  // terminator.
  std::vector<std::byte> storage(offsetof(FILE_RENAME_INFO, FileName) + (name.size() + 1) * sizeof(WCHAR));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  rename->u.ReplaceIfExists = FALSE;
  // With no root folder and a bare name the file stays where it is, as the final path below
  // confirms.
  rename->RootDirectory = nullptr;
  // The length is in bytes, not characters, and leaves out the terminator.
  rename->FileNameLength = static_cast<DWORD>(name.size() * sizeof(WCHAR));
  std::wmemcpy(rename->FileName, name.c_str(), name.size());
  auto size = static_cast<DWORD>(storage.size());
  EXPECT_FALSE(SetFileInformationByHandle(file, FileRenameInfo, rename, size));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  rename->u.ReplaceIfExists = TRUE;
  ASSERT_TRUE(SetFileInformationByHandle(file, FileRenameInfo, rename, size));
  wchar_t final_path[MAX_PATH];
  // The open handle follows the rename and reports the new name.
  ASSERT_GT(GetFinalPathNameByHandleW(file, final_path, MAX_PATH, 0), 0u);
  EXPECT_STREQ(final_path, L"\\\\?\\C:\\ProgramData\\X\\target.txt");
  // The contents came the long way: one.txt replaced two.txt at the start, and two.txt has now
  // replaced target.txt.
  EXPECT_EQ(read_all(file), "one");
  CloseHandle(file);

  // Delayed operations are recorded for the next start of the machine.
  ASSERT_TRUE(MoveFileExW(L"C:\\ProgramData\\X\\target.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  // This test makes neither of these files, so the call has to succeed by recording the request
  // without looking for them.
  ASSERT_TRUE(MoveFileExW(L"c:\\a", L"c:\\b", MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
  auto pending = pending_file_operations();
  // Counts everything recorded on the machine, so an operation left by another test would break
  // this.
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].source, L"C:\\ProgramData\\X\\target.txt");
  EXPECT_EQ(pending[0].target, L"");
  EXPECT_EQ(pending[1].target, L"c:\\b");
  // Recording the delete must leave the file in place for now.
  EXPECT_TRUE(fs::exists(drive_c() + "/ProgramData/X/target.txt"));
  EXPECT_FALSE(MoveFileExW(L"c:\\a", L"c:\\b", MOVEFILE_CREATE_HARDLINK));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST_F(Files, FileInformationAndFinalPath) {
  HANDLE file = open_file(L"c:\\programdata\\x\\Info.bin", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  write_text(file, "abc");
  std::string host = drive_c() + "/ProgramData/X/Info.bin";
  // A second hard link made on the host raises the link count to 2 without the layer taking part.
  ASSERT_EQ(link(host.c_str(), (host + ".2").c_str()), 0);
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(file, &info));
  struct stat st {};
  ASSERT_EQ(stat(host.c_str(), &st), 0);
  EXPECT_EQ(info.nNumberOfLinks, 2u);
  // The file index is the host inode number split into two 32-bit halves, which are put together
  // again here.
  EXPECT_EQ((static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, st.st_ino);
  EXPECT_EQ(info.nFileSizeLow, 3u);

  wchar_t path[MAX_PATH];
  EXPECT_EQ(GetFinalPathNameByHandleW(file, path, MAX_PATH, VOLUME_NAME_DOS), 29u);
  // The folders come back as spelled on the host, although the open used lower case.
  EXPECT_STREQ(path, L"\\\\?\\C:\\ProgramData\\X\\Info.bin");
  // A buffer of 5 is too small, so the result is the size needed, terminator included: 29 + 1.
  EXPECT_EQ(GetFinalPathNameByHandleW(file, path, 5, VOLUME_NAME_DOS), 30u);
  ASSERT_GT(GetFinalPathNameByHandleW(file, path, MAX_PATH, VOLUME_NAME_NONE), 0u);
  EXPECT_STREQ(path, L"\\ProgramData\\X\\Info.bin");
  EXPECT_EQ(GetFinalPathNameByHandleW(file, path, MAX_PATH, VOLUME_NAME_NT), 0u);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  CloseHandle(file);
}

TEST_F(Files, TimesAreFileTimesOfTheRealTimeClock) {
  FILETIME before;
  GetSystemTimeAsFileTime(&before);
  HANDLE file = open_file(L"C:\\ProgramData\\X\\time.txt", GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, CREATE_NEW);
  ASSERT_TRUE(write_text(file, "now"));
  FILETIME creation, access, write;
  ASSERT_TRUE(GetFileTime(file, &creation, &access, &write));
  FILETIME after;
  GetSystemTimeAsFileTime(&after);
  // Between the clock read before and after, however long the calls took; a second of
  // slack either side for the file system's coarser clock.
  auto near_now = [&](const FILETIME& t) {
    // File times count units of 100 ns, so 10,000,000 of them are one second.
    return filetime_value(t) + 10'000'000 > filetime_value(before) &&
           filetime_value(t) < filetime_value(after) + 10'000'000;
  };
  EXPECT_TRUE(near_now(write));
  EXPECT_TRUE(near_now(creation));

  // Times set through the handle, the creation time included, read back.
  FILETIME set_creation = make_filetime(125963012967890000ULL);  // 2000-02-29 12:34:56.789
  // This value and the one above are whole milliseconds, as 10,000 units make one, so the equality
  // below doesn't test anything finer.
  FILETIME set_write = make_filetime(133485407999990000ULL);
  // The null in the middle leaves the access time as it is.
  ASSERT_TRUE(SetFileTime(file, &set_creation, nullptr, &set_write));
  ASSERT_TRUE(GetFileTime(file, &creation, &access, &write));
  EXPECT_EQ(filetime_value(creation), filetime_value(set_creation));
  EXPECT_EQ(filetime_value(write), filetime_value(set_write));
  CloseHandle(file);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExW(L"C:\\ProgramData\\X\\time.txt", GetFileExInfoStandard, &data));
  // Asked for by path after the handle is closed, so the creation time must be stored with the
  // file and not in the handle.
  EXPECT_EQ(filetime_value(data.ftCreationTime), filetime_value(set_creation));
  EXPECT_EQ(data.nFileSizeLow, 3u);

  file = open_file(L"C:\\ProgramData\\X\\time.txt", GENERIC_READ, share_all, OPEN_EXISTING);
  // GENERIC_READ doesn't include the right to write attributes, which setting times needs.
  EXPECT_FALSE(SetFileTime(file, &set_creation, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(file);
}

TEST_F(Files, DriveZIsReadOnly) {
  wchar_t exe[MAX_PATH];
  // The running test program serves as a file that is sure to exist outside drive C.
  ASSERT_GT(GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
  HANDLE file = open_file(exe, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  char magic[4];
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(file, magic, 4, &got, nullptr));
  // The literal is in two pieces because E is a hexadecimal digit: "\x7fELF" would be read as one
  // longer escape.
  EXPECT_EQ(std::memcmp(magic, "\x7f" "ELF", 4), 0);
  CloseHandle(file);
  EXPECT_EQ(open_file(exe, GENERIC_WRITE, share_all, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // One right that changes something is enough to refuse the whole open, even when reading is
  // asked for too.
  EXPECT_EQ(open_file(exe, GENERIC_READ | FILE_WRITE_ATTRIBUTES, share_all, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The flag allows folders to be opened, so the refusal here is due to DELETE.
  EXPECT_EQ(open_file(L"Z:\\tmp", GENERIC_READ | DELETE, share_all, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Asking for the most access the file allows gets a handle that can't change it.
  file = open_file(exe, MAXIMUM_ALLOWED, share_all, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // A date far from the present, passed as the write time; both calls below must fail on this
  // handle.
  FILETIME epoch = make_filetime(filetime_unix_epoch);
  EXPECT_FALSE(SetFileTime(file, nullptr, nullptr, &epoch));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(WriteFile(file, "x", 1, &got, nullptr));
  CloseHandle(file);
  EXPECT_EQ(open_file(L"Z:\\tmp\\kvn-should-not-exist", GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileW(exe));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(CreateDirectoryW(L"Z:\\tmp\\kvn-should-not-exist", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(Files, DevicesAndNetworkPaths) {
  // A device that nobody registered counts as a missing file, while a server path fails as a
  // network path.
  EXPECT_EQ(open_file(L"\\\\.\\KvnNoSuchDriver", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(open_file(L"\\\\server\\share\\f", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);

  std::wstring seen;
  DWORD seen_disposition = 0;
  register_device_namespace(L"\\\\.\\kvnfiles\\", [&](std::wstring_view name, const device_open_request& request) {
    // The name arrives as a view, so it is copied to be examined after the handler returns.
    seen = name;
    seen_disposition = request.creation_disposition;
    // An unusual error, so that finding it after the open shows that the handler's own result
    // reached the caller unchanged.
    SetLastError(ERROR_PIPE_BUSY);
    return INVALID_HANDLE_VALUE;
  });
  // Forward slashes and other capitals still match the registered prefix, and the handler gets
  // only what follows it.
  EXPECT_EQ(open_file(L"//./KVNFILES/abc", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  EXPECT_EQ(seen, L"abc");
  EXPECT_EQ(seen_disposition, OPEN_EXISTING);
}

TEST_F(Files, TempPathAndFreeSpace) {
  wchar_t path[MAX_PATH];
  DWORD length = GetTempPathW(MAX_PATH, path);
  ASSERT_GT(length, 0u);
  // The length leaves out the terminator, so this is the last character, and the path must end in
  // a backslash.
  EXPECT_EQ(path[length - 1], L'\\');
  EXPECT_EQ(GetFileAttributesW(path), FILE_ATTRIBUTE_DIRECTORY);
  // With room for just 2 characters the call returns the size needed, one more than the length for
  // the terminator.
  EXPECT_EQ(GetTempPathW(2, path), length + 1);

  ULARGE_INTEGER free_to_caller{}, total{}, total_free{};
  ASSERT_TRUE(GetDiskFreeSpaceExW(L"C:\\", &free_to_caller, &total, &total_free));
  EXPECT_GT(total.QuadPart, 0u);
  EXPECT_LE(free_to_caller.QuadPart, total.QuadPart);
  EXPECT_FALSE(GetDiskFreeSpaceExW(L"C:\\NoSuchFolder\\", &free_to_caller, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(Files, ShareModesBetweenHandles) {
  HANDLE file = open_file(L"C:\\ProgramData\\X\\s.txt", GENERIC_WRITE, 0, CREATE_NEW);
  CloseHandle(file);
  // Two opens of one file, the first kept open during the second. They go together only if each
  // one's share mode allows the access of the other.
  struct Case {
    DWORD first_access, first_share, second_access, second_share;
    bool second_opens;
  };
  // In the fifth row the first handle writes and shares reading, and the second reads and shares
  // only reading. Its reading is allowed, but it doesn't accept the first one's writing, so it
  // fails; the sixth row adds FILE_SHARE_WRITE and opens. FILE_READ_ATTRIBUTES takes no part in
  // sharing, so it opens even against a share mode of 0.
  const Case cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, share_all, false},
      {GENERIC_READ, share_all, GENERIC_WRITE, FILE_SHARE_WRITE, false},  // the second refuses the first's reading
      {GENERIC_READ, share_all, GENERIC_WRITE, FILE_SHARE_READ, true},
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {GENERIC_READ, 0, FILE_READ_ATTRIBUTES, 0, true},
      {GENERIC_READ, FILE_SHARE_READ, DELETE, share_all, false},
  };
  for (const auto& c : cases) {
    HANDLE first = open_file(L"C:\\ProgramData\\X\\s.txt", c.first_access, c.first_share, OPEN_EXISTING);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // Uses another spelling, because the share mode has to belong to the file and not to the name
    // it was opened by.
    HANDLE second = open_file(L"C:\\ProgramData\\X\\S.TXT", c.second_access, c.second_share, OPEN_EXISTING);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.second_opens)
        << std::hex << c.first_access << "/" << c.first_share << " then " << c.second_access << "/" << c.second_share;
    if (second == INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    } else {
      CloseHandle(second);
    }
    // Closed in each round, or the first open of the next row would meet this handle.
    CloseHandle(first);
  }
}

// Creates file0..file399 in C:\ProgramData\Race, spelled in upper or lower case.
KVN_TEST_CHILD(create_in_one_case) {
  bool upper = argc > 1 && std::string(argv[1]) == "upper";
  // Waits for the parent's line, so that both children can be ready before either starts creating.
  testing::child_hear();
  for (int i = 0; i < 400; ++i) {
    std::wstring name = std::wstring(upper ? L"C:\\PROGRAMDATA\\RACE\\FILE" : L"c:\\programdata\\race\\file") +
                        std::to_wstring(i) + (upper ? L".TXT" : L".txt");
    // OPEN_ALWAYS accepts a file the other child made first, and share_all keeps the two from
    // blocking each other, so a failure here isn't an ordinary clash.
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    CloseHandle(file);
  }
  return 0;
}

TEST_F(Files, ConcurrentCreatorsMakeOneSpelling) {
  // This folder lies outside the one SetUp clears, so it may be there already.
  ASSERT_TRUE(CreateDirectoryW(L"C:\\ProgramData\\Race", nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  auto lower = testing::child_process::start("create_in_one_case", {"lower"});
  auto upper = testing::child_process::start("create_in_one_case", {"upper"});
  // Sent after both children have been started, which makes their loops overlap.
  lower.write_line("go");
  upper.write_line("go");
  EXPECT_EQ(lower.wait(), 0);
  EXPECT_EQ(upper.wait(), 0);
  // If each child got files of its own spelling, there could be up to 800 names; 400 means one for
  // each number.
  EXPECT_EQ(host_entries(drive_c() + "/ProgramData/Race").size(), 400u);
}

// Holds the file open until the parent sends a line, closes it, then waits for a second line
// before exiting.
KVN_TEST_CHILD(hold_without_share_write) {
  HANDLE file = CreateFileW(L"C:\\ProgramData\\X\\shared.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  // Sent after the open has succeeded, so the parent knows the share mode is in force.
  testing::child_say("open");
  testing::child_hear();
  CloseHandle(file);
  testing::child_say("closed");
  // Keeps the process alive after the close, so the parent can see that CloseHandle released the
  // file and not the end of the process.
  testing::child_hear();
  return 0;
}

TEST_F(Files, ShareModesHoldAcrossProcesses) {
  HANDLE file = open_file(L"C:\\ProgramData\\X\\shared.txt", GENERIC_WRITE, 0, CREATE_NEW);
  CloseHandle(file);
  auto child = testing::child_process::start("hold_without_share_write");
  ASSERT_EQ(child.read_line(), "open");
  // This open shares everything, so the refusal comes from the child's handle, which doesn't share
  // writing.
  EXPECT_EQ(open_file(L"C:\\ProgramData\\X\\shared.txt", GENERIC_WRITE, share_all, OPEN_EXISTING),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // The child reads and shares reading, so a second reader fits in beside it.
  HANDLE reader = open_file(L"C:\\ProgramData\\X\\shared.txt", GENERIC_READ, share_all, OPEN_EXISTING);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  CloseHandle(reader);
  child.write_line("close");
  // Waits for the child's word that it has closed the file; opening sooner could still hit the
  // sharing violation.
  ASSERT_EQ(child.read_line(), "closed");
  HANDLE writer = open_file(L"C:\\ProgramData\\X\\shared.txt", GENERIC_WRITE, share_all, OPEN_EXISTING);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE);
  // Has to be closed before the next child starts: that child doesn't share writing, so its open
  // would fail and it would exit without saying "open".
  CloseHandle(writer);

  // A killed holder leaves no reservation behind.
  auto killed = testing::child_process::start("hold_without_share_write");
  ASSERT_EQ(killed.read_line(), "open");
  // Signal 9 can't be caught, so the child gets no chance to close its handle or run any cleanup.
  killed.kill(9);
  // Waits until the process is really gone, since the file is opened again right after.
  killed.wait();
  writer = open_file(L"C:\\ProgramData\\X\\shared.txt", GENERIC_WRITE, share_all, OPEN_EXISTING);
  EXPECT_NE(writer, INVALID_HANDLE_VALUE);
  CloseHandle(writer);
  // The first child is still waiting for its second line; any text lets it return 0.
  child.write_line("end");
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace kvn::platform
