/*
 * Checks ReadDirectoryChangesW on real folders: which records come, in what order, and how a read
 * ends when it is cancelled, its folder goes or too much has happened. A folder_watch issues an
 * overlapped read, waits on its event, takes the byte count and decodes the buffer into records
 * that are compared with an expected list. The first read is issued before the changes under test
 * are made. The long runs rename through host descriptors and finish with a file named "end",
 * whose record tells the collecting loop to stop. A process-wide switch can make the monitor take
 * its events singly, to part the two halves of a rename.
 */
#include "platform/files/directory_changes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/files/file_object.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"

namespace kvn::platform {
namespace {

// A watch must not stand in the way of the changes it watches: one test removes a folder while its
// watch handle is still open.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Typed like OVERLAPPED::Internal, with which it is compared.
constexpr ULONG_PTR status_cancelled = 0xC0000120;

// Owns a copy of the name, so it outlives the buffer that the next read fills again.
struct record {
  DWORD action;
  std::wstring name;
  friend bool operator==(const record&, const record&) = default;
};

std::string describe(const std::vector<record>& records) {
  std::string text;
  // Prints records as "1:a.txt 3:a.txt ". Each wide character is cut to one byte, which is enough
  // for the plain ASCII names used here.
  for (const record& r : records) text += std::to_string(r.action) + ":" + std::string(r.name.begin(), r.name.end()) + " ";
  return text;
}

// Opening a folder at all takes FILE_FLAG_BACKUP_SEMANTICS, and a read that stays pending takes
// FILE_FLAG_OVERLAPPED. RefusedCalls passes other values to leave one of the requirements out.
HANDLE open_folder(const wchar_t* path, DWORD access = FILE_LIST_DIRECTORY,
                   DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED) {
  return CreateFileW(path, access, share_all, nullptr, OPEN_EXISTING, flags, nullptr);
}

void touch(const std::wstring& path, const std::string& text = {}) {
  // OPEN_ALWAYS creates the file or opens it without cutting it, so a second touch with text
  // appends and is seen as a write alone. A first touch without text is seen as a creation alone.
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
  // The size is in bytes: 128 gives 32 DWORD elements. The event is manual-reset, so it stays
  // signalled after a successful wait until something resets it.
  explicit folder_watch(const wchar_t* path, DWORD size = 4096)
      : folder(open_folder(path)), event(CreateEventW(nullptr, TRUE, FALSE, nullptr)), buffer(size / sizeof(DWORD)) {
    overlapped.hEvent = event;
  }
  // The folder goes first: closing it ends a pending read, which could otherwise still use the
  // event, the OVERLAPPED block and the buffer.
  ~folder_watch() {
    if (folder != INVALID_HANDLE_VALUE) CloseHandle(folder);
    CloseHandle(event);
  }
  // The read borrows the buffer and the OVERLAPPED block until it ends, so the object must stay
  // where it is while one is pending. The byte count is not asked for here; it comes from
  // GetOverlappedResult.
  BOOL read(DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE) {
    outstanding = true;
    return ReadDirectoryChangesW(folder, buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(DWORD)), FALSE,
                                 filter, nullptr, &overlapped, nullptr);
  }
  std::vector<record> records(DWORD bytes) const {
    std::vector<record> out;
    // Zero bytes mean that no entry was written, so the buffer must not be decoded: it may still
    // hold entries of an earlier read.
    if (bytes == 0) return out;
    const auto* base = reinterpret_cast<const std::uint8_t*>(buffer.data());
    for (DWORD at = 0;;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
      // FileNameLength counts bytes and the name has no terminator, so the length has to be
      // divided and passed on.
      out.push_back({info->Action, std::wstring(info->FileName, info->FileNameLength / sizeof(WCHAR))});
      // The offset counts from the current entry, and 0 marks the last one. Offsets 24, 20 and 0
      // put the entries at 0, 24 and 44.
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
      // A read the test has issued itself is used up first; a new one starts when none is
      // outstanding. New reads use the default filter, so a test that needs another one calls
      // collect_until.
      if (!outstanding && !read()) break;
      // Waiting in steps of one second lets the loop look at its deadline again, so the limit may
      // be passed by about a second.
      if (WaitForSingleObject(event, 1000) != WAIT_OBJECT_0) continue;
      DWORD bytes = 0;
      outstanding = false;
      if (!GetOverlappedResult(folder, &overlapped, &bytes, TRUE)) break;
      // One read can bring several records, so the result may be longer than `count`. After a
      // timeout or a failed read it is shorter, and the caller's comparison fails.
      for (record& r : records(bytes)) all.push_back(std::move(r));
    }
    return all;
  }
  // Reads with `filter` until the record `last` came, a read ended with 0 bytes (the
  // records overflowed: returned as a record of action 0) or 60 s passed.
  std::vector<record> collect_until(const record& last, DWORD filter) {
    std::vector<record> all;
    bool came = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!came && std::chrono::steady_clock::now() < deadline) {
      if (!outstanding && !read(filter)) break;
      if (WaitForSingleObject(event, 1000) != WAIT_OBJECT_0) continue;
      DWORD bytes = 0;
      outstanding = false;
      if (!GetOverlappedResult(folder, &overlapped, &bytes, TRUE)) break;
      if (bytes == 0) {
        // Action 0 lies outside the five real actions, so an overflow cannot match an expected
        // record.
        all.push_back({0, L"overflow"});
        break;
      }
      for (record& r : records(bytes)) {
        // Compared before the move below empties `r`. `came` stays set for the rest of the batch,
        // so records that follow `last` in the same read are kept and show up in the comparison.
        came = came || r == last;
        all.push_back(std::move(r));
      }
    }
    return all;
  }

  HANDLE folder;
  HANDLE event;
  OVERLAPPED overlapped{};
  // DWORD elements give the alignment the call demands; a misaligned buffer is refused with
  // ERROR_NOACCESS.
  std::vector<DWORD> buffer;
  bool outstanding = false;  // a read was issued and its result not taken yet
};

TEST(DirectoryChanges, ActionsOneToFiveFollowTheFilter) {
  ASSERT_TRUE(CreateDirectoryW(L"C:\\watched", nullptr));
  folder_watch watch(L"C:\\watched");
  ASSERT_NE(watch.folder, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(watch.read());
  // Nothing has changed yet, so the read must still be open.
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
  // The five records may arrive over several reads. The folder "sub" must leave no trace among
  // them, since the default filter asks for file names and writes.
  const std::vector<record> got = watch.collect(expected.size());
  EXPECT_EQ(got, expected) << describe(got);

  // Folder names with FILE_NOTIFY_CHANGE_DIR_NAME only; the file change is not reported.
  folder_watch folders(L"C:\\watched");
  ASSERT_TRUE(folders.read(FILE_NOTIFY_CHANGE_DIR_NAME));
  touch(L"C:\\watched\\c.txt", "x");
  ASSERT_TRUE(RemoveDirectoryW(L"C:\\watched\\sub"));
  // The wait comes first because GetOverlappedResult is then called without waiting and would fail
  // on a read still pending.
  ASSERT_EQ(WaitForSingleObject(folders.event, 10000), WAIT_OBJECT_0);
  DWORD bytes = 0;
  ASSERT_TRUE(GetOverlappedResult(folders.folder, &folders.overlapped, &bytes, FALSE));
  // This watch started after "sub" was made, so its removal is the one change of a folder name it
  // can see.
  EXPECT_EQ(folders.records(bytes), (std::vector<record>{{FILE_ACTION_REMOVED, L"sub"}}));
}

// The monitor reads one inotify event at a time while this lives, so that its reads end
// between the two events of every rename.
struct one_event_reads {
  // The switch is shared by the whole process. The destructor turns it off even when a failed
  // ASSERT leaves the test early; a copy would turn it off too soon, hence the deleted copying.
  one_event_reads() { detail::set_change_reads_one_event_for_testing(true); }
  ~one_event_reads() { detail::set_change_reads_one_event_for_testing(false); }
  one_event_reads(const one_event_reads&) = delete;
  one_event_reads& operator=(const one_event_reads&) = delete;
};

// Where `got` parts from `expected`, with how many records of each action came.
std::string difference(const std::vector<record>& got, const std::vector<record>& expected) {
  std::size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  std::size_t counts[6] = {};
  // Actions 1 to 5 have a slot each; whatever else comes is counted in slot 0 with the overflow
  // mark.
  for (const record& r : got) ++counts[r.action < 6 ? r.action : 0];
  // Shows at most four records from the point of difference, clamped to the end: with 10 records
  // and a difference at 8 it shows records 8 and 9.
  std::string text = "first difference at " + std::to_string(at) + " of " + std::to_string(expected.size()) + ": got " +
                     describe(std::vector<record>(got.begin() + static_cast<std::ptrdiff_t>(at),
                                                  got.begin() + static_cast<std::ptrdiff_t>(std::min(got.size(), at + 4)))) +
                     "; counts by action (0: overflow)";
  for (std::size_t count : counts) text += " " + std::to_string(count);
  return text;
}

// The host descriptor of a folder handle: the renames below are made with it directly,
// as another program's would be, and quickly enough to be thousands.
int host_folder(HANDLE folder) { return handle_table::instance().get_as<file_object>(folder)->fd(); }

// Gives false with errno set, which the callers print. The names are narrowed one character at a
// time and so must be ASCII.
bool rename_at(int from_folder, const std::wstring& from, int to_folder, const std::wstring& to) {
  return ::renameat(from_folder, std::string(from.begin(), from.end()).c_str(), to_folder,
                    std::string(to.begin(), to.end()).c_str()) == 0;
}

// A file made last in a folder: its record ends what a row collects.
const record end{FILE_ACTION_ADDED, L"end"};

bool create_end(int folder) {
  // O_EXCL makes the call fail if the file is already there: opening an existing file would give
  // no creation record, and the collecting loop would run to its time limit.
  const int file = ::openat(folder, "end", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (file < 0) return false;
  ::close(file);
  return true;
}

constexpr DWORD names_and_writes = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE;

TEST(DirectoryChanges, EveryRenameInsideTheFolderIsAPairWhateverComesBetweenItsEvents) {
  constexpr int renames = 3000;
  // 3000 renames give 6000 records; with a record for each of 2000 writes and the last file that
  // makes 8001. The buffer of 1048576 bytes leaves about 131 bytes for each.
  constexpr int most_writes = 2000;  // each file's; keeps the records well inside the buffer
  struct Row {
    const char* what;
    bool one_event_reads;
    bool writers;  // a file of the folder and one of a second watched folder are written meanwhile
  };
  const Row rows[] = {
      {"alone, one event a read", true, false},
      {"beside writes here and in a second watched folder, one event a read", true, true},
      {"beside writes here and in a second watched folder, whole reads", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The row's index, taken from its address, gives every row fresh folders: "renames0",
    // "renames1", "renames2".
    const std::wstring folder = L"C:\\renames" + std::to_wstring(&row - rows);
    const std::wstring second = folder + L"_second";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(second.c_str(), nullptr));
    // The three files are made before the reads are issued, so their creation is not among the
    // expected records.
    touch(folder + L"\\r0");
    touch(folder + L"\\written");
    touch(second + L"\\written");
    folder_watch watch(folder.c_str(), 1 << 20);
    folder_watch second_watch(second.c_str());
    ASSERT_TRUE(watch.read(names_and_writes));
    ASSERT_TRUE(second_watch.read(FILE_NOTIFY_CHANGE_LAST_WRITE));
    // Lives until the end of the row, so it covers the renames and the collecting, and the next
    // row starts with the switch off.
    std::optional<one_event_reads> one_event;
    if (row.one_event_reads) one_event.emplace();

    std::atomic<bool> renamed{false};
    std::thread writer;
    if (row.writers) {
      writer = std::thread([&] {
        HANDLE here = CreateFileW((folder + L"\\written").c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING,
                                  0, nullptr);
        HANDLE there = CreateFileW((second + L"\\written").c_str(), GENERIC_WRITE, share_all, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
        DWORD written = 0;
        // Ends at whichever comes first: the cap, which protects the buffer, or the last rename,
        // after which more writes would test nothing.
        for (int i = 0; i < most_writes && !renamed.load(); ++i) {
          WriteFile(here, "x", 1, &written, nullptr);
          WriteFile(there, "x", 1, &written, nullptr);
        }
        CloseHandle(here);
        CloseHandle(there);
      });
    }
    std::vector<record> expected;
    const int host = host_folder(watch.folder);
    for (int i = 0; i < renames; ++i) {
      // One file walks through the names: r0 to r1, r1 to r2, up to r3000. Each name but the first
      // and the last occurs in two neighbouring pairs, so a lost or swapped record shows at once.
      const std::wstring from = L"r" + std::to_wstring(i), to = L"r" + std::to_wstring(i + 1);
      ASSERT_TRUE(rename_at(host, from, host, to)) << i << " " << errno;
      expected.push_back({FILE_ACTION_RENAMED_OLD_NAME, from});
      expected.push_back({FILE_ACTION_RENAMED_NEW_NAME, to});
    }
    renamed = true;
    // Joined before "end" is created, so that no write can follow it and its record closes the
    // list.
    if (writer.joinable()) writer.join();
    ASSERT_TRUE(create_end(host));
    expected.push_back(end);
    const std::vector<record> got = watch.collect_until(end, names_and_writes);

    // The writes' records may come anywhere but between the two records of a rename.
    std::vector<record> names;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Write records are left out of `names` but not out of `got`. In the order old r0, written,
      // new r1 the filtered list would look right, while the check below on got[i + 1] still
      // fails.
      if (got[i] == record{FILE_ACTION_MODIFIED, L"written"}) continue;
      if (got[i].action == FILE_ACTION_RENAMED_OLD_NAME) {
        EXPECT_TRUE(i + 1 < got.size() && got[i + 1].action == FILE_ACTION_RENAMED_NEW_NAME) << i;
      }
      names.push_back(got[i]);
    }
    EXPECT_EQ(names.size(), expected.size());
    EXPECT_TRUE(names == expected) << difference(names, expected);
  }
}

TEST(DirectoryChanges, AMoveBetweenFoldersIsARemovalAndAnAddition) {
  constexpr int moves = 2000;
  ASSERT_TRUE(CreateDirectoryW(L"C:\\first", nullptr));
  ASSERT_TRUE(CreateDirectoryW(L"C:\\second", nullptr));
  ASSERT_TRUE(CreateDirectoryW(L"C:\\unwatched", nullptr));
  folder_watch first(L"C:\\first", 1 << 20);
  folder_watch second(L"C:\\second", 1 << 20);
  HANDLE unwatched = open_folder(L"C:\\unwatched");
  ASSERT_NE(unwatched, INVALID_HANDLE_VALUE);
  const int into = host_folder(first.folder), across = host_folder(second.folder), out = host_folder(unwatched);
  for (int i = 0; i < moves; ++i) {
    // The files are made in the folder that nobody reads and before the first read, so neither
    // watch reports their creation.
    const int file = ::openat(out, ("n" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0) << errno;
    ::close(file);
  }
  // Both watches must be reading before the first move, because a move from one to the other is
  // expected in both lists.
  ASSERT_TRUE(first.read(FILE_NOTIFY_CHANGE_FILE_NAME));
  ASSERT_TRUE(second.read(FILE_NOTIFY_CHANGE_FILE_NAME));
  const one_event_reads one_event;
  // Each file comes into the first folder from outside, is renamed there, moves to the
  // second folder and out of both.
  std::vector<record> expected_first, expected_second;
  for (int i = 0; i < moves; ++i) {
    const std::wstring n = std::to_wstring(i);
    // One round, for n = 0: n0 to a0 is an addition to the first folder, a0 to b0 a rename pair
    // there, b0 to c0 a removal there and an addition to the second, and c0 to d0 a removal from
    // the second.
    ASSERT_TRUE(rename_at(out, L"n" + n, into, L"a" + n)) << errno;
    ASSERT_TRUE(rename_at(into, L"a" + n, into, L"b" + n)) << errno;
    ASSERT_TRUE(rename_at(into, L"b" + n, across, L"c" + n)) << errno;
    ASSERT_TRUE(rename_at(across, L"c" + n, out, L"d" + n)) << errno;
    // Four records for each file here and two in the second folder: with "end", 8001 and 4001
    // records are expected.
    for (const record& r : {record{FILE_ACTION_ADDED, L"a" + n}, record{FILE_ACTION_RENAMED_OLD_NAME, L"a" + n},
                            record{FILE_ACTION_RENAMED_NEW_NAME, L"b" + n}, record{FILE_ACTION_REMOVED, L"b" + n}})
      expected_first.push_back(r);
    expected_second.push_back({FILE_ACTION_ADDED, L"c" + n});
    expected_second.push_back({FILE_ACTION_REMOVED, L"c" + n});
  }
  ASSERT_TRUE(create_end(into));
  ASSERT_TRUE(create_end(across));
  expected_first.push_back(end);
  expected_second.push_back(end);
  // The second watch is not drained until this call is through; its changes wait meanwhile, and
  // its large buffer leaves room for them.
  const std::vector<record> got_first = first.collect_until(end, FILE_NOTIFY_CHANGE_FILE_NAME);
  const std::vector<record> got_second = second.collect_until(end, FILE_NOTIFY_CHANGE_FILE_NAME);
  EXPECT_TRUE(got_first == expected_first) << difference(got_first, expected_first);
  EXPECT_TRUE(got_second == expected_second) << difference(got_second, expected_second);
  CloseHandle(unwatched);
}

TEST(DirectoryChanges, ChangesBeyondTheFirstBufferGiveZeroBytes) {
  ASSERT_TRUE(CreateDirectoryW(L"C:\\burst", nullptr));
  folder_watch watch(L"C:\\burst", 128);
  ASSERT_TRUE(watch.read());
  touch(L"C:\\burst\\first");
  // Takes the result of the first read, so that no read is pending while the next files are made.
  // Ten entries of a 12-byte header and a five-character name need at least 220 bytes, well over
  // the 128 available.
  ASSERT_EQ(watch.collect(1).size(), 1u);
  // No read is pending: the changes are kept up to 128 bytes, then dropped.
  for (int i = 0; i < 10; ++i) touch(L"C:\\burst\\file" + std::to_wstring(i));
  ASSERT_TRUE(watch.read());
  // The result is taken directly below and not by collect, which would otherwise wait for a read
  // that is already done.
  watch.outstanding = false;
  // Starts at 1 so that the 0 expected below must have been written by the call.
  DWORD bytes = 1;
  // Asked without waiting: a read issued after the overflow must be complete already, successful
  // but with 0 bytes, and its event signalled.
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
  // With FALSE a pending read is reported as ERROR_IO_INCOMPLETE and goes on; the same read is
  // waited for below.
  EXPECT_FALSE(GetOverlappedResult(watch.folder, &watch.overlapped, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
  // The delay gives the waiting call time to begin before the file appears, so that it has
  // something to wait for.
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
    // Allocated on their own so that they can be freed while the test runs on; a write that came
    // late would then hit freed memory, which a memory checker can catch.
    auto* overlapped = new OVERLAPPED{};
    overlapped->hEvent = event;
    auto* buffer = new DWORD[256];
    ASSERT_TRUE(ReadDirectoryChangesW(folder, buffer, 1024, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME, nullptr, overlapped,
                                      nullptr));
    if (by_close) {
      // After the close there is no handle left to ask, so the outcome is read from the OVERLAPPED
      // block itself.
      EXPECT_TRUE(CloseHandle(folder));
    } else {
      EXPECT_TRUE(CancelIoEx(folder, overlapped));
      DWORD bytes = 7;
      EXPECT_FALSE(GetOverlappedResult(folder, overlapped, &bytes, TRUE));
      EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
      // The first cancel has ended the read, so a second finds nothing to cancel.
      EXPECT_FALSE(CancelIoEx(folder, overlapped));
      EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    }
    EXPECT_EQ(overlapped->Internal, status_cancelled) << by_close;
    // A timeout of 0 shows that the event was signalled before the cancel or the close returned.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // The buffers are free at once: a change made now must not reach them.
    delete[] buffer;
    delete overlapped;
    // The bool becomes 0 or 1, giving "after0" and "after1", so each round makes a new file and
    // thereby a real change of names. In the cancel round the folder handle is still open at this
    // point.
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
  // Removing the watched folder itself must end the read, and with an error instead of a record.
  ASSERT_EQ(WaitForSingleObject(watch.event, 10000), WAIT_OBJECT_0);
  DWORD bytes = 0;
  EXPECT_FALSE(GetOverlappedResult(watch.folder, &watch.overlapped, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A later read is refused by the call itself and does not become pending.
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
  // Aligned by force so that buffer + 2 in the cases below is certain to be misaligned.
  alignas(8) std::uint8_t buffer[1024];
  OVERLAPPED overlapped{};
  // Each case departs from a valid call in one point, so the expected error can be put down to
  // that point. Filter 1 is FILE_NOTIFY_CHANGE_FILE_NAME.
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
      {"unknown handle", reinterpret_cast<HANDLE>(0x7ff12344), buffer, 1, FALSE, &overlapped, ERROR_INVALID_HANDLE},
      {"a file", file, buffer, 1, FALSE, &overlapped, ERROR_INVALID_PARAMETER},
      {"no filter", folder, buffer, 0, FALSE, &overlapped, ERROR_INVALID_PARAMETER},
      {"no list right", no_list, buffer, 1, FALSE, &overlapped, ERROR_ACCESS_DENIED},
      {"misaligned", folder, buffer + 2, 1, FALSE, &overlapped, ERROR_NOACCESS},
      {"synchronous handle", synchronous, buffer, 1, FALSE, &overlapped, ERROR_NOT_SUPPORTED},
      {"no OVERLAPPED", folder, buffer, 1, FALSE, nullptr, ERROR_NOT_SUPPORTED},
      {"sub-tree", folder, buffer, 1, TRUE, &overlapped, ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    // Cleared so that the error of the case before cannot pass for this one's; the last three
    // expect the same code.
    SetLastError(0);
    // The length of 512 is half the buffer, so the shifted start in the misaligned case still lies
    // well inside it.
    EXPECT_FALSE(ReadDirectoryChangesW(c.handle, c.buffer, 512, c.subtree, c.filter, nullptr, c.overlapped, nullptr))
        << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  for (HANDLE h : {file, no_list, synchronous, folder}) CloseHandle(h);
}

}  // namespace
}  // namespace kvn::platform
