/*
 * Exercises the file layer from single transfers up to buffered file objects. A recording stub
 * shows how a 64-bit transfer is split without needing gigabytes of data. The other tests run on
 * files on the machine's C: drive, inside a fixture that starts the NT table before each test and
 * stops it afterwards. They cover offset reads and writes, open flags, borrowed handles, mapped
 * views, and CGenericFile with its windows, page cache and gzip stream, mostly by writing known
 * bytes and reading them back another way.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/root/file_io.h"
#include "framework/root/file_open.h"
#include "framework/root/generic_file.h"
#include "framework/root/gzip_stream.h"
#include "framework/root/mapped_views.h"
#include "framework/root/nt_table.h"
#include "framework/root/root_device.h"
#include "framework/root/root_paths.h"
#include "platform/system/environment.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/base/handle_table.h"
#include "platform/files/io_object.h"

namespace kvn::root {
namespace {

// Records the pieces of a 64-bit transfer without moving any data.
class recorded_pieces : public detail::piece_transfer {
 public:
  struct piece {
    // Tells the two kinds of call apart, since a piece sent at the file pointer is recorded with
    // offset 0.
    bool at_offset;
    std::uint64_t offset;
    std::uint32_t count;
  };
  std::vector<piece> pieces;
  // Index into pieces, counted from 0. The default is never reached here, so every piece
  // completes.
  std::uint32_t short_after = 0xFFFFFFFF;  // the piece that comes back short

  DWORD at_offset(std::uint64_t offset, std::uint8_t*, std::uint32_t count, std::uint32_t* done) override {
    // The piece is recorded first, so its own index is size() - 1 in the next line. A short piece
    // still returns 0 and shows only in the count done.
    pieces.push_back({true, offset, count});
    *done = pieces.size() - 1 == short_after ? count / 2 : count;
    return 0;
  }
  DWORD at_pointer(std::uint8_t*, std::uint32_t count, std::uint32_t* done) override {
    pieces.push_back({false, 0, count});
    *done = pieces.size() - 1 == short_after ? count / 2 : count;
    return 0;
  }
};

TEST(TransferInPieces, ThreeGigabytesGoAsTwoPlusOne) {
  recorded_pieces transfer;
  std::uint64_t done = 0;
  const std::uint64_t three = 3ull << 30;
  // Only the first piece carries the offset: 2 GiB go at 4096, and the remaining 1 GiB follows
  // from the file pointer.
  EXPECT_EQ(detail::transfer_in_pieces(transfer, 4096, nullptr, three, &done, 29), 0u);
  ASSERT_EQ(transfer.pieces.size(), 2u);
  EXPECT_TRUE(transfer.pieces[0].at_offset);
  EXPECT_EQ(transfer.pieces[0].offset, 4096u);
  EXPECT_EQ(transfer.pieces[0].count, 0x80000000u);
  EXPECT_FALSE(transfer.pieces[1].at_offset);
  EXPECT_EQ(transfer.pieces[1].count, 0x40000000u);
  EXPECT_EQ(done, three);

  // Counts that fit a signed 32-bit value go in one piece; a short piece ends the transfer.
  recorded_pieces one;
  EXPECT_EQ(detail::transfer_in_pieces(one, 0, nullptr, 0x7FFFFFFFull, &done, 29), 0u);
  EXPECT_EQ(one.pieces.size(), 1u);
  recorded_pieces cut;
  // 5 GiB would split into 2 + 2 + 1. The second piece moves only half, so the third is never
  // requested. Without a place for the count, the caller gets the error code it passed in, here
  // 29.
  cut.short_after = 1;
  EXPECT_EQ(detail::transfer_in_pieces(cut, 0, nullptr, 5ull << 30, nullptr, 29), 29u);
  EXPECT_EQ(cut.pieces.size(), 2u);
  recorded_pieces cut_counted;
  cut_counted.short_after = 1;
  // With a place for the count, the same short transfer succeeds and reports 2 GiB + 1 GiB,
  // leaving the caller to notice the shortfall.
  EXPECT_EQ(detail::transfer_in_pieces(cut_counted, 0, nullptr, 5ull << 30, &done, 259), 0u);
  EXPECT_EQ(done, 0x80000000ull + 0x40000000ull);
}

class RootFile : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without the table.
  void SetUp() override { ASSERT_EQ(nt_table_start(), 0u); }
  void TearDown() override { nt_table_stop(); }
};

TEST_F(RootFile, ReadAndWriteAtOffsets) {
  handle_record* record = nullptr;
  ASSERT_EQ(open_file(L"C:\\io.bin", open_read | open_write | open_create, &record), 0u);
  EXPECT_TRUE(record->flags & handle_created);
  const char text[] = "0123456789";
  std::uint32_t done = 0;
  // Writing 10 bytes at offset 100 of an empty file extends it to 110 bytes.
  EXPECT_EQ(write_at(record, 100, text, 10, &done), 0u);
  EXPECT_EQ(done, 10u);
  EXPECT_EQ(get_file_size(record), 110u);
  char back[16] = {};
  EXPECT_EQ(read_at(record, 103, back, 4, &done), 0u);
  EXPECT_EQ(std::string(back, 4), "3456");
  // Only 5 bytes remain between offset 105 and the end at 110. With no count to report that, the
  // short read becomes error 259; the 64-bit read below has a count and returns 0 with 10 of 16
  // bytes.
  EXPECT_EQ(read_at(record, 105, back, 10, nullptr), 259u);
  EXPECT_EQ(read_at(record, 0, back, 0, nullptr), 0u);
  std::uint64_t done64 = 0;
  EXPECT_EQ(read_at64(record, 100, back, 16, &done64), 0u);
  EXPECT_EQ(done64, 10u);
  EXPECT_EQ(read_at(nullptr, 0, back, 1, nullptr), 87u);
  EXPECT_EQ(read_at(record, 0, nullptr, 1, nullptr), 87u);
  root_file_info info;
  EXPECT_EQ(get_file_info(record, &info), 0u);
  EXPECT_FALSE(info.attributes & FILE_ATTRIBUTE_DIRECTORY);
  close_file(record);
  // All ones is the failure value for a size, with the reason left in the last error.
  EXPECT_EQ(get_file_size(nullptr), ~std::uint64_t{0});
  EXPECT_EQ(GetLastError(), 160u);
}

TEST_F(RootFile, OpenFlagsAndExistence) {
  handle_record* record = nullptr;
  EXPECT_EQ(open_file(L"C:\\absent.bin", open_read, &record), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(open_file(L"", open_read, &record), 87u);
  EXPECT_EQ(open_file(nullptr, open_read, &record), 87u);
  // A flag bit the function does not accept fails the call with 120 instead of being ignored.
  EXPECT_EQ(open_file(L"C:\\x.bin", open_read | 0x200000, &record), 120u);

  ASSERT_EQ(open_file(L"C:\\x.bin", open_write | open_create | open_if_missing, &record), 0u);
  EXPECT_TRUE(record->flags & handle_created);
  close_file(record);
  // Both creation flags together demand a new file, so the second identical call fails. With
  // open_if_missing and no open_create, as below, the existing file is opened and handle_created
  // stays clear.
  EXPECT_EQ(open_file(L"C:\\x.bin", open_write | open_create | open_if_missing, &record), ERROR_FILE_EXISTS);
  ASSERT_EQ(open_file(L"C:\\x.bin", open_write | open_if_missing | open_append, &record), 0u);
  EXPECT_FALSE(record->flags & handle_created);
  close_file(record);

  // A path is always a path: the text of a handle names no open handle.
  EXPECT_NE(open_file(L"*FILE:1A4", open_read, &record), 0u);
  EXPECT_EQ(check_file(L"*FILE:1A4", 0), 0);

  ASSERT_TRUE(CreateDirectoryW(L"C:\\folder", nullptr));
  // A directory answers -1, an existing file 1 and a missing path 0; the flag below turns the
  // directory's -1 into 0.
  EXPECT_EQ(check_file(L"C:\\folder", 0), -1);
  EXPECT_EQ(check_file(L"C:\\folder", check_directory_is_absent), 0);
  EXPECT_EQ(check_file(L"C:\\x.bin", 0), 1);
  EXPECT_EQ(check_file(L"C:\\x.bin", check_readable), 1);
  EXPECT_EQ(check_file(L"C:\\none", 0), 0);
  // Starts at 0 so that the invalid value seen afterwards must have been written by the failing
  // call.
  DWORD attributes = 0;
  EXPECT_EQ(get_attributes(L"C:\\none", &attributes), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(get_attributes(L"C:\\folder", &attributes), 0u);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(RootFile, AnOpenHandleIsAdoptedBorrowedAtPositionZero) {
  HANDLE h = CreateFileW(L"C:\\held.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  // This leaves the file pointer at 3. Adopting the handle has to move it back to 0, or the
  // one-byte read below would find the end of the file instead of 'a'.
  ASSERT_TRUE(WriteFile(h, "abc", 3, &n, nullptr));
  handle_record* record = nullptr;
  ASSERT_EQ(open_handle(h, &record), 0u);
  EXPECT_EQ(record->borrowed, 1);
  char c = 0;
  ASSERT_TRUE(ReadFile(h, &c, 1, &n, nullptr));
  EXPECT_EQ(c, 'a');
  EXPECT_EQ(check_handle(h, check_readable), 1);
  DWORD attributes = 0;
  EXPECT_EQ(get_handle_attributes(h, &attributes), 0u);
  close_file(record);
  // Still open: the record never owned it.
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(open_handle(INVALID_HANDLE_VALUE, &record), 87u);
}

TEST_F(RootFile, MappedViews) {
  handle_record* record = nullptr;
  ASSERT_EQ(open_file(L"C:\\map.bin", open_read | open_write | open_create, &record), 0u);
  // Three blocks of 65536 bytes are filled with 1, 2 and 3, so the first byte of a view tells
  // which block it shows: offset 65536 gives 2 and offset 131072 gives 3.
  std::vector<std::uint8_t> data(3 * 65536);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i / 65536 + 1);
  std::uint64_t done = 0;
  ASSERT_EQ(write_at64(record, 0, data.data(), data.size(), &done), 0u);

  void* view = nullptr;
  ASSERT_EQ(map_file(record, map_read, &view, 65536, 65536, nullptr), 0u);
  EXPECT_EQ(static_cast<std::uint8_t*>(view)[0], 2);
  // Keeping the old view gives a second view with a mapping of its own.
  void* moved = nullptr;
  ASSERT_EQ(remap_view(view, map_read, &moved, 65536, 131072, true, nullptr), 0u);
  EXPECT_EQ(static_cast<std::uint8_t*>(view)[0], 2);
  EXPECT_EQ(static_cast<std::uint8_t*>(moved)[0], 3);
  EXPECT_EQ(unmap_view(view, nullptr, nullptr), 0u);
  EXPECT_EQ(static_cast<std::uint8_t*>(moved)[10], 3);
  // Replacing moves the registration to the new view.
  void* again = nullptr;
  ASSERT_EQ(remap_view(moved, map_read, &again, 65536, 0, false, nullptr), 0u);
  EXPECT_EQ(static_cast<std::uint8_t*>(again)[0], 1);
  // The old address lost its registration when the view was replaced, so only the new one can be
  // unmapped.
  EXPECT_EQ(unmap_view(moved, nullptr, nullptr), 87u);
  EXPECT_EQ(unmap_view(again, nullptr, nullptr), 0u);

  int never = 0;
  // The address of a local variable was never registered as a view, so both unmapping and
  // remapping it are refused.
  EXPECT_EQ(unmap_view(&never, nullptr, nullptr), 87u);
  EXPECT_EQ(map_file(record, 0, &view, 0, 0, nullptr), 87u);
  EXPECT_EQ(remap_view(&never, map_read, &view, 0, 0, false, nullptr), 87u);

  view_record* vr = nullptr;
  ASSERT_EQ(map_file(record, map_read_write, &view, 0, 0, &vr), 0u);
  ASSERT_NE(vr, nullptr);
  // The change is made through the view and checked through read_at, which shows that it reached
  // the file. Unmapping also clears the caller's record pointer.
  static_cast<std::uint8_t*>(view)[5] = 0xEE;
  EXPECT_EQ(unmap_view(view, nullptr, &vr), 0u);
  EXPECT_EQ(vr, nullptr);
  std::uint8_t byte = 0;
  std::uint32_t got = 0;
  EXPECT_EQ(read_at(record, 5, &byte, 1, &got), 0u);
  EXPECT_EQ(byte, 0xEE);
  close_file(record);
}

// A file object over each window mode reads the same bytes.
TEST_F(RootFile, GenericFileWindowModes) {
  handle_record* writer = nullptr;
  ASSERT_EQ(open_file(L"C:\\windows.bin", open_read | open_write | open_create, &writer), 0u);
  std::vector<std::uint8_t> data(1000000);
  // The multiplier is odd and the byte comes from bits 13 to 20 of the product, so the pattern
  // repeats only after 2^21 bytes. That is longer than the file, so data taken from a wrong offset
  // shows up.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  std::uint64_t done = 0;
  ASSERT_EQ(write_at64(writer, 0, data.data(), data.size(), &done), 0u);
  close_file(writer);

  for (std::uint8_t mode : {std::uint8_t{0}, buffer_mode_heap, buffer_mode_whole}) {
    CGenericFile file;
    ASSERT_EQ(open_file(L"C:\\windows.bin", open_read | open_share_read, &file.handle), 0u);
    // The test fills in the object's fields by hand, so size, mode and capacity must be set before
    // the first window is mapped.
    file.size = data.size();
    file.buffer_mode = mode;
    // The capacity of 196608 bytes is less than the 250000 requested per read, so one read cannot
    // be served from a single window of that size.
    file.window_capacity = 3 * 65536;
    ASSERT_TRUE(file.MapWindow(-1)) << int(mode) << " " << file.last_error;
    // The order jumps forwards and backwards. 65535 is the last byte before a 64 KiB boundary, and
    // 999990 leaves just 10 bytes, so the count must come back as 10.
    for (std::uint64_t at : {0ull, 700001ull, 65535ull, 999990ull, 300000ull}) {
      ASSERT_TRUE(file.Seek(static_cast<std::int64_t>(at)));
      std::vector<std::uint8_t> out(250000);
      std::uint64_t n = out.size();
      ASSERT_TRUE(file.Read(out.data(), &n)) << int(mode) << " at " << at << " error " << file.last_error;
      ASSERT_EQ(n, std::min<std::uint64_t>(out.size(), data.size() - at));
      ASSERT_EQ(0, std::memcmp(out.data(), data.data() + at, n)) << int(mode) << " at " << at;
    }
    EXPECT_TRUE(file.UnmapWindow());
    EXPECT_EQ(file.map_count, 0);
  }
}

TEST_F(RootFile, GzipStreamOnAReadOnlyFileReportsTheFailure) {
  {
    // The file must exist before it can be opened for reading only, so an empty one is made first.
    handle_record* maker = nullptr;
    ASSERT_EQ(open_file(L"C:\\readonly.gz", open_write | open_create, &maker), 0u);
    close_file(maker);
  }
  CGenericFile file;
  ASSERT_EQ(open_file(L"C:\\readonly.gz", open_read, &file.handle), 0u);
  // Opening still returns a stream although its header could not be written; the failure shows
  // only in last_error.
  gz_state* s = gz_open(&file, "");
  ASSERT_NE(s, nullptr);
  EXPECT_NE(file.last_error, 0);  // the header could not be written
  std::vector<std::uint8_t> noise(200000);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>((i * 7919u) ^ (i >> 5));
  gz_write(s, noise.data(), static_cast<std::int64_t>(noise.size()));
  // The result of the write is not examined; closing is the call that must report the failure,
  // with the system code kept in the file object.
  EXPECT_EQ(gz_finish_close(s), -1);
  EXPECT_EQ(file.last_error, static_cast<std::int32_t>(ERROR_ACCESS_DENIED));
}

TEST_F(RootFile, DirectoriesPathsAndEnvironment) {
  EXPECT_EQ(create_directory(L"C:\\made", nullptr), 0u);
  EXPECT_EQ(create_directory(L"C:\\made", nullptr), 183u);
  std::wstring full;
  EXPECT_EQ(get_full_path(L"C:\\x\\..\\y", full), 0u);
  EXPECT_EQ(full, L"C:\\x\\..\\y");  // absolute paths are taken unchanged
  std::wstring current;
  ASSERT_EQ(get_current_directory(current), 0u);
  EXPECT_EQ(get_full_path(L"rel", full), 0u);
  EXPECT_EQ(full, current + (current.back() == L'\\' ? L"" : L"\\") + L"rel");
  std::wstring value;
  EXPECT_EQ(get_environment(L"", value), 87u);
  EXPECT_EQ(get_environment(L"SystemRoot", value), 0u);
  EXPECT_EQ(value, L"C:\\Windows");
  std::wstring long_value(1000, L'v');
  ASSERT_TRUE(SetEnvironmentVariableW(L"ROOT_TEST_LONG", long_value.c_str()));
  EXPECT_EQ(get_environment(L"ROOT_TEST_LONG", value), 0u);
  EXPECT_EQ(value, long_value);
  // Starts as a non-null value to show that the failing open clears it.
  HANDLE device = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(open_device(&device, L"kvnSP"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(self_protection_device(), nullptr);
}

// A heap window with a page cache: pages read once are served from the cache, writes
// keep the cache and the window equal to the file.
TEST_F(RootFile, HeapWindowWithPageCache) {
  handle_record* writer = nullptr;
  ASSERT_EQ(open_file(L"C:\\cached.bin", open_read | open_write | open_create | open_share_read, &writer), 0u);
  std::vector<std::uint8_t> data(600000);
  // 65536 leaves a remainder of 25 when divided by 251, so page 0 starts with 0 and page 1 with
  // 25. Swapped neighbouring pages would therefore be noticed.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
  std::uint64_t done = 0;
  ASSERT_EQ(write_at64(writer, 0, data.data(), data.size(), &done), 0u);

  CGenericFile file;
  // The writer's record serves as the file's handle, so reads, writes and the cache all work on
  // the same open file.
  file.handle = writer;
  file.size = data.size();
  file.buffer_mode = buffer_mode_heap;
  // Two pages of window against 600000 bytes of data force the window to move several times during
  // one full read.
  file.window_capacity = 2 * 65536;
  file.cache = new page_cache;
  file.cache->page_size = 65536;
  ASSERT_TRUE(file.MapWindow(0));
  std::vector<std::uint8_t> out(data.size());
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(file.Seek(0));
    std::uint64_t n = out.size();
    ASSERT_TRUE(file.Read(out.data(), &n));
    ASSERT_EQ(n, data.size());
    ASSERT_EQ(out, data);
  }
  // The data spans nine full pages and a tenth of 10176 bytes; the test asks for at least eight of
  // them to be held.
  EXPECT_GE(file.cache->pages_held, 8u);
  const std::uint8_t patch[3] = {7, 7, 7};
  // Three bytes from 65535 cover the last byte of page 0 and the first two of page 1, so the write
  // has to update both pages.
  ASSERT_TRUE(file.Seek(65535));
  std::uint64_t n = 3;
  ASSERT_TRUE(file.Write(patch, &n));
  EXPECT_EQ(n, 3u);
  std::copy(patch, patch + 3, data.begin() + 65535);
  ASSERT_TRUE(file.Seek(0));
  n = out.size();
  ASSERT_TRUE(file.Read(out.data(), &n));
  ASSERT_EQ(out, data);
  // Trimming frees a quarter of the pages when memory is short, or raises the limit.
  std::uint64_t held = file.cache->pages_held, limit = file.cache->byte_limit;
  // Which outcome occurs depends on the machine's free memory, so both are accepted. With 10 pages
  // held, integer division frees 2 and leaves 8; otherwise the limit grows by 16 MiB.
  file.cache->trim();
  EXPECT_TRUE(file.cache->pages_held == held - held / 4 || file.cache->byte_limit == limit + 0x1000000);
  file.Close();
}

}  // namespace
}  // namespace kvn::root
