#include "platform/files/directory_changes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"

namespace kvn::platform {
namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ULONG_PTR status_cancelled = 0xC0000120;

struct record {
  DWORD action;
  std::wstring name;
  friend bool operator==(const record&, const record&) = default;
};

std::string describe(const std::vector<record>& records) {
  std::string text;
  for (const record& r : records) text += std::to_string(r.action) + ":" + std::string(r.name.begin(), r.name.end()) + " ";
  return text;
}

HANDLE open_folder(const wchar_t* path, DWORD access = FILE_LIST_DIRECTORY,
                   DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED) {
  return CreateFileW(path, access, share_all, nullptr, OPEN_EXISTING, flags, nullptr);
}

void touch(const std::wstring& path, const std::string& text = {}) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  if (!text.empty()) {
    DWORD written = 0;
    SetFilePointer(file, 0, nullptr, FILE_END);
    ASSERT_TRUE(WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
  }
  CloseHandle(file);
}

// One folder handle with its event, OVERLAPPED block and buffer.
struct folder_watch {
  explicit folder_watch(const wchar_t* path, DWORD size = 4096)
      : folder(open_folder(path)), event(CreateEventW(nullptr, TRUE, FALSE, nullptr)), buffer(size / sizeof(DWORD)) {
    overlapped.hEvent = event;
  }
  ~folder_watch() {
    if (folder != INVALID_HANDLE_VALUE) CloseHandle(folder);
    CloseHandle(event);
  }
  BOOL read(DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE) {
    outstanding = true;
    return ReadDirectoryChangesW(folder, buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(DWORD)), FALSE,
                                 filter, nullptr, &overlapped, nullptr);
  }
  std::vector<record> records(DWORD bytes) const {
    std::vector<record> out;
    if (bytes == 0) return out;
    const auto* base = reinterpret_cast<const std::uint8_t*>(buffer.data());
    for (DWORD at = 0;;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
      out.push_back({info->Action, std::wstring(info->FileName, info->FileNameLength / sizeof(WCHAR))});
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
    return out;
  }
  // Reads until `count` records came or 10 s passed.
  std::vector<record> collect(std::size_t count) {
    std::vector<record> all;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (all.size() < count && std::chrono::steady_clock::now() < deadline) {
      if (!outstanding && !read()) break;
      if (WaitForSingleObject(event, 1000) != WAIT_OBJECT_0) continue;
      DWORD bytes = 0;
      outstanding = false;
      if (!GetOverlappedResult(folder, &overlapped, &bytes, TRUE)) break;
      for (record& r : records(bytes)) all.push_back(std::move(r));
    }
    return all;
  }

  HANDLE folder;
  HANDLE event;
  OVERLAPPED overlapped{};
  std::vector<DWORD> buffer;
  bool outstanding = false;  // a read was issued and its result not taken yet
};

TEST(DirectoryChanges, ActionsOneToFiveFollowTheFilter) {
  ASSERT_TRUE(CreateDirectoryW(L"C:\\watched", nullptr));
  folder_watch watch(L"C:\\watched");
  ASSERT_NE(watch.folder, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(watch.read());
  EXPECT_EQ(watch.overlapped.Internal, STATUS_PENDING);
  touch(L"C:\\watched\\a.txt");
  touch(L"C:\\watched\\a.txt", "data");
  ASSERT_TRUE(MoveFileExW(L"C:\\watched\\a.txt", L"C:\\watched\\B.txt", 0));
  ASSERT_TRUE(CreateDirectoryW(L"C:\\watched\\sub", nullptr));  // no FILE_NOTIFY_CHANGE_DIR_NAME
  ASSERT_TRUE(DeleteFileW(L"C:\\watched\\B.txt"));
  const std::vector<record> expected = {{FILE_ACTION_ADDED, L"a.txt"},
                                        {FILE_ACTION_MODIFIED, L"a.txt"},
                                        {FILE_ACTION_RENAMED_OLD_NAME, L"a.txt"},
                                        {FILE_ACTION_RENAMED_NEW_NAME, L"B.txt"},
                                        {FILE_ACTION_REMOVED, L"B.txt"}};
  const std::vector<record> got = watch.collect(expected.size());
  EXPECT_EQ(got, expected) << describe(got);

  // Folder names with FILE_NOTIFY_CHANGE_DIR_NAME only; the file change is not reported.
  folder_watch folders(L"C:\\watched");
  ASSERT_TRUE(folders.read(FILE_NOTIFY_CHANGE_DIR_NAME));
  touch(L"C:\\watched\\c.txt", "x");
  ASSERT_TRUE(RemoveDirectoryW(L"C:\\watched\\sub"));
  ASSERT_EQ(WaitForSingleObject(folders.event, 10000), WAIT_OBJECT_0);
  DWORD bytes = 0;
  ASSERT_TRUE(GetOverlappedResult(folders.folder, &folders.overlapped, &bytes, FALSE));
  EXPECT_EQ(folders.records(bytes), (std::vector<record>{{FILE_ACTION_REMOVED, L"sub"}}));
}

TEST(DirectoryChanges, ChangesBeyondTheFirstBufferGiveZeroBytes) {
  ASSERT_TRUE(CreateDirectoryW(L"C:\\burst", nullptr));
  folder_watch watch(L"C:\\burst", 128);
  ASSERT_TRUE(watch.read());
  touch(L"C:\\burst\\first");
  ASSERT_EQ(watch.collect(1).size(), 1u);
  // No read is pending: the changes are kept up to 128 bytes, then dropped.
  for (int i = 0; i < 10; ++i) touch(L"C:\\burst\\file" + std::to_wstring(i));
  ASSERT_TRUE(watch.read());
  watch.outstanding = false;
  DWORD bytes = 1;
  ASSERT_TRUE(GetOverlappedResult(watch.folder, &watch.overlapped, &bytes, FALSE));
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(WaitForSingleObject(watch.event, 0), WAIT_OBJECT_0);
  // Collecting goes on after the overflow.
  ASSERT_TRUE(watch.read());
  touch(L"C:\\burst\\after");
  EXPECT_EQ(watch.collect(1), (std::vector<record>{{FILE_ACTION_ADDED, L"after"}}));
}

TEST(DirectoryChanges, GetOverlappedResultWaitsOnlyWhenAsked) {
  ASSERT_TRUE(CreateDirectoryW(L"C:\\waiting", nullptr));
  folder_watch watch(L"C:\\waiting");
  ASSERT_TRUE(watch.read());
  DWORD bytes = 0;
  EXPECT_FALSE(GetOverlappedResult(watch.folder, &watch.overlapped, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  std::thread writer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    touch(L"C:\\waiting\\late.txt");
  });
  EXPECT_TRUE(GetOverlappedResult(watch.folder, &watch.overlapped, &bytes, TRUE));
  writer.join();
  ASSERT_GT(bytes, 0u);
  EXPECT_EQ(watch.records(bytes).front(), (record{FILE_ACTION_ADDED, L"late.txt"}));
}

TEST(DirectoryChanges, CancelAndCloseEndThePendingReadBeforeReturning) {
  ASSERT_TRUE(CreateDirectoryW(L"C:\\cancel", nullptr));
  for (bool by_close : {false, true}) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE folder = open_folder(L"C:\\cancel");
    auto* overlapped = new OVERLAPPED{};
    overlapped->hEvent = event;
    auto* buffer = new DWORD[256];
    ASSERT_TRUE(ReadDirectoryChangesW(folder, buffer, 1024, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME, nullptr, overlapped,
                                      nullptr));
    if (by_close) {
      EXPECT_TRUE(CloseHandle(folder));
    } else {
      EXPECT_TRUE(CancelIoEx(folder, overlapped));
      DWORD bytes = 7;
      EXPECT_FALSE(GetOverlappedResult(folder, overlapped, &bytes, TRUE));
      EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
      EXPECT_FALSE(CancelIoEx(folder, overlapped));
      EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    }
    EXPECT_EQ(overlapped->Internal, status_cancelled) << by_close;
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // The buffers are free at once: a change made now must not reach them.
    delete[] buffer;
    delete overlapped;
    touch(L"C:\\cancel\\after" + std::to_wstring(by_close));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!by_close) CloseHandle(folder);
    CloseHandle(event);
  }
}

TEST(DirectoryChanges, ADeletedFolderFailsThePendingReadAndLaterOnes) {
  ASSERT_TRUE(CreateDirectoryW(L"C:\\doomed", nullptr));
  folder_watch watch(L"C:\\doomed");
  ASSERT_TRUE(watch.read(FILE_NOTIFY_CHANGE_DIR_NAME));
  ASSERT_TRUE(RemoveDirectoryW(L"C:\\doomed"));
  ASSERT_EQ(WaitForSingleObject(watch.event, 10000), WAIT_OBJECT_0);
  DWORD bytes = 0;
  EXPECT_FALSE(GetOverlappedResult(watch.folder, &watch.overlapped, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(watch.read());
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(DirectoryChanges, RefusedCalls) {
  ASSERT_TRUE(CreateDirectoryW(L"C:\\refused", nullptr));
  touch(L"C:\\refused\\file");
  HANDLE file = CreateFileW(L"C:\\refused\\file", GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
  HANDLE no_list = open_folder(L"C:\\refused", FILE_READ_ATTRIBUTES);
  HANDLE synchronous = open_folder(L"C:\\refused", FILE_LIST_DIRECTORY, FILE_FLAG_BACKUP_SEMANTICS);
  HANDLE folder = open_folder(L"C:\\refused");
  alignas(8) std::uint8_t buffer[1024];
  OVERLAPPED overlapped{};
  struct Case {
    const char* what;
    HANDLE handle;
    void* buffer;
    DWORD filter;
    BOOL subtree;
    OVERLAPPED* overlapped;
    DWORD error;
  };
  const Case cases[] = {
      {"unknown handle", reinterpret_cast<HANDLE>(0x7FF0), buffer, 1, FALSE, &overlapped, ERROR_INVALID_HANDLE},
      {"a file", file, buffer, 1, FALSE, &overlapped, ERROR_INVALID_PARAMETER},
      {"no filter", folder, buffer, 0, FALSE, &overlapped, ERROR_INVALID_PARAMETER},
      {"no list right", no_list, buffer, 1, FALSE, &overlapped, ERROR_ACCESS_DENIED},
      {"misaligned", folder, buffer + 2, 1, FALSE, &overlapped, ERROR_NOACCESS},
      {"synchronous handle", synchronous, buffer, 1, FALSE, &overlapped, ERROR_NOT_SUPPORTED},
      {"no OVERLAPPED", folder, buffer, 1, FALSE, nullptr, ERROR_NOT_SUPPORTED},
      {"sub-tree", folder, buffer, 1, TRUE, &overlapped, ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(ReadDirectoryChangesW(c.handle, c.buffer, 512, c.subtree, c.filter, nullptr, c.overlapped, nullptr))
        << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  for (HANDLE h : {file, no_list, synchronous, folder}) CloseHandle(h);
}

}  // namespace
}  // namespace kvn::platform
