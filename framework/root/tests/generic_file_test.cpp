/*
 * Drives CGenericFile through its backings: its own 64 KiB memory buffer, a file handle (plain or
 * with a mapped window), a range of a parent object, and a reader callback. The tests choose a
 * backing by calling Init or by filling in public fields such as parent, reader or handle, then
 * check the returned bool, the in-out byte count, position and last_error together. Across these
 * backings a refused call sets the count to 0 or leaves position alone, and the tests rely on
 * both.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "framework/root/file_open.h"
#include "framework/root/generic_file.h"
#include "framework/root/nt_table.h"

namespace kvn::root {
namespace {

TEST(GenericFileMemoryMode, HoldsExactlyItsBuffer) {
  CGenericFile file;
  ASSERT_EQ(file.Init(), 0u);
  EXPECT_EQ(file.size, 65536u);
  std::vector<std::uint8_t> data(65536);
  // Neighbouring bytes differ by 7, so a read that starts one byte off fails the comparison
  // further down.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  std::uint64_t n = data.size();
  ASSERT_TRUE(file.Write(data.data(), &n));
  EXPECT_EQ(n, 65536u);
  EXPECT_EQ(file.position, 65536u);

  // The buffer is full and doesn't grow: one more byte is refused with 87, the count comes back as
  // 0 and position stays at the end.
  std::uint8_t extra = 1;
  n = 1;
  EXPECT_FALSE(file.Write(&extra, &n));
  EXPECT_EQ(file.last_error, 87);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(file.position, 65536u);

  // Reading at the end gives nothing and succeeds; beyond the end is an error.
  std::uint8_t byte = 0;
  n = 1;
  EXPECT_TRUE(file.Read(&byte, &n));
  EXPECT_EQ(n, 0u);
  // Seek itself accepts 70000, past the size of 65536; the error comes from the read that follows.
  ASSERT_TRUE(file.Seek(70000));
  n = 1;
  EXPECT_FALSE(file.Read(&byte, &n));
  EXPECT_EQ(file.last_error, 38);

  ASSERT_TRUE(file.Seek(100));
  std::vector<std::uint8_t> back(1000);
  n = back.size();
  ASSERT_TRUE(file.Read(back.data(), &n));
  EXPECT_EQ(n, 1000u);
  EXPECT_EQ(0, std::memcmp(back.data(), data.data() + 100, 1000));
  // 65536 - 65000 leaves 536 bytes, so the request for 1000 is cut short and still succeeds.
  ASSERT_TRUE(file.Seek(65000));
  n = back.size();
  ASSERT_TRUE(file.Read(back.data(), &n));
  EXPECT_EQ(n, 536u);
}

TEST(GenericFileMemoryMode, SeekRules) {
  CGenericFile file;
  ASSERT_EQ(file.Init(), 0u);
  ASSERT_TRUE(file.Seek(10));
  // A refused seek must keep the old position, hence the seek to 10 beforehand.
  EXPECT_FALSE(file.Seek(-1));
  EXPECT_EQ(file.last_error, 131);
  EXPECT_EQ(file.position, 10u);
  // SeekStrict accepts offsets below the size: 65536 is refused and 65535 is the last one taken,
  // while plain Seek goes beyond the end.
  EXPECT_FALSE(file.SeekStrict(65536));
  EXPECT_EQ(file.last_error, 132);
  EXPECT_EQ(file.position, 10u);
  EXPECT_TRUE(file.SeekStrict(65535));
  EXPECT_TRUE(file.Seek(1 << 20));
  EXPECT_EQ(file.last_error, 0);
}

TEST(GenericFileMemoryMode, CloseKeepsPositionAndSizeAndRepeats) {
  CGenericFile file;
  ASSERT_EQ(file.Init(), 0u);
  ASSERT_TRUE(file.Seek(1234));
  // A second Close has nothing left to release and must still return 0.
  EXPECT_EQ(file.Close(0), 0u);
  EXPECT_EQ(file.Close(0), 0u);
  EXPECT_EQ(file.position, 1234u);
  EXPECT_EQ(file.size, 65536u);
  EXPECT_EQ(file.window, nullptr);
}

TEST(GenericFileChainedView, ReadsItsRangeOfTheParentAndRefusesWrites) {
  CGenericFile parent;
  ASSERT_EQ(parent.Init(), 0u);
  std::vector<std::uint8_t> data(4096);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  std::uint64_t n = data.size();
  ASSERT_TRUE(parent.Write(data.data(), &n));

  CGenericFile view;
  // The view needs no Init: these three fields attach it to bytes 1000 to 1099 of the parent. The
  // parent's own position stands at 4096 after its write, so the view has to read by parent_offset
  // plus its own position.
  view.parent = &parent;
  view.parent_offset = 1000;
  view.size = 100;
  std::uint8_t buffer[200];
  n = sizeof buffer;
  ASSERT_TRUE(view.Read(buffer, &n));
  EXPECT_EQ(n, 100u);
  EXPECT_EQ(0, std::memcmp(buffer, data.data() + 1000, 100));
  EXPECT_EQ(view.position, 100u);

  n = 1;
  EXPECT_FALSE(view.Write(buffer, &n));
  EXPECT_EQ(view.last_error, 120);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(view.SyncWithParent(0x40), 0u);
}

TEST(GenericFileReaderView, DeliversTheReadersBytes) {
  struct source {
    // Each byte is the low byte of its offset, so any range can be checked without keeping 300000
    // bytes.
    static std::uint64_t read(void* buffer, std::uint64_t offset, std::uint64_t count, std::uint32_t*, void*) {
      auto* out = static_cast<std::uint8_t*>(buffer);
      for (std::uint64_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(offset + i);
      return count;
    }
  };
  CGenericFile view;
  view.reader = &source::read;
  view.size = 300000;
  ASSERT_TRUE(view.MapWindow(-1));
  EXPECT_EQ(view.buffer_mode, buffer_mode_heap);
  ASSERT_TRUE(view.Seek(200000));
  std::vector<std::uint8_t> buffer(150000);
  std::uint64_t n = buffer.size();
  ASSERT_TRUE(view.Read(buffer.data(), &n));
  // From 200000 to the size of 300000 there are 100000 bytes, fewer than the 150000 asked for.
  EXPECT_EQ(n, 100000u);
  for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(buffer[i], static_cast<std::uint8_t>(200000 + i)) << i;
  // With a window mapped, a read at the very end fails with 132, whereas the memory file above
  // succeeds there with a count of 0.
  n = 1;
  EXPECT_FALSE(view.Read(buffer.data(), &n));
  EXPECT_EQ(view.last_error, 132);
  EXPECT_TRUE(view.UnmapWindow());
}

// A write of nothing, with or without a buffer, takes nothing and succeeds whatever the
// object is attached to, and leaves the position where it was.
TEST(GenericFileWrite, NothingFromNoBufferSucceedsInEveryMode) {
  // The table has to be running before open_file is used, and it is stopped after the last handle
  // is closed.
  ASSERT_EQ(nt_table_start(), 0u);
  handle_record* maker = nullptr;
  ASSERT_EQ(open_file(L"C:\\empty_write.bin", open_read | open_write | open_create, &maker), 0u);
  std::vector<std::uint8_t> data(200000, 0x5A);
  std::uint64_t n = data.size();
  {
    CGenericFile writer;  // closes the handle
    writer.handle = maker;
    ASSERT_TRUE(writer.Write(data.data(), &n));
  }

  struct source {
    // Claims success without filling the buffer, which is enough here because no bytes are
    // compared.
    static std::uint64_t read(void*, std::uint64_t, std::uint64_t count, std::uint32_t*, void*) { return count; }
  };
  CGenericFile memory;
  ASSERT_EQ(memory.Init(), 0u);
  enum class attach { memory, handle, mapped, heap, whole, chained, reader };
  for (attach how : {attach::memory, attach::handle, attach::mapped, attach::heap, attach::whole, attach::chained,
                     attach::reader}) {
    SCOPED_TRACE(static_cast<int>(how));
    CGenericFile file;
    if (how == attach::memory) {
      ASSERT_EQ(file.Init(), 0u);
    } else if (how == attach::chained) {
      file.parent = &memory;
      file.size = 100;
    } else if (how == attach::reader) {
      file.reader = &source::read;
      file.size = 1000;
    } else {
      ASSERT_EQ(open_file(L"C:\\empty_write.bin", open_read | open_write | open_share_read, &file.handle), 0u);
      file.size = data.size();
      if (how != attach::handle) {
        file.buffer_mode = how == attach::mapped ? std::uint8_t{0}
                           : how == attach::heap ? buffer_mode_heap
                                                 : buffer_mode_whole;
        ASSERT_TRUE(file.MapWindow(-1)) << file.last_error;
      }
    }
    // 70 lies inside every variant, the smallest being the chained view of 100 bytes.
    ASSERT_TRUE(file.Seek(70));
    for (const void* buffer : {static_cast<const void*>(nullptr), static_cast<const void*>(data.data())}) {
      n = 0;
      EXPECT_TRUE(file.Write(buffer, &n)) << file.last_error;
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(file.last_error, 0);
      EXPECT_EQ(file.position, 70u);
    }
    // Just the variants that called MapWindow hold a mapping, and it is given back before Close.
    if (file.map_count > 0) { EXPECT_TRUE(file.UnmapWindow()); }
    file.Close();
  }
  nt_table_stop();
}

}  // namespace
}  // namespace kvn::root
