#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "framework/root/generic_file.h"

namespace kvn::root {
namespace {

TEST(GenericFileMemoryMode, HoldsExactlyItsBuffer) {
  CGenericFile file;
  ASSERT_EQ(file.Init(), 0u);
  EXPECT_EQ(file.size, 65536u);
  std::vector<std::uint8_t> data(65536);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  std::uint64_t n = data.size();
  ASSERT_TRUE(file.Write(data.data(), &n));
  EXPECT_EQ(n, 65536u);
  EXPECT_EQ(file.position, 65536u);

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
  ASSERT_TRUE(file.Seek(65000));
  n = back.size();
  ASSERT_TRUE(file.Read(back.data(), &n));
  EXPECT_EQ(n, 536u);
}

TEST(GenericFileMemoryMode, SeekRules) {
  CGenericFile file;
  ASSERT_EQ(file.Init(), 0u);
  ASSERT_TRUE(file.Seek(10));
  EXPECT_FALSE(file.Seek(-1));
  EXPECT_EQ(file.last_error, 131);
  EXPECT_EQ(file.position, 10u);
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
  EXPECT_EQ(n, 100000u);
  for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(buffer[i], static_cast<std::uint8_t>(200000 + i)) << i;
  n = 1;
  EXPECT_FALSE(view.Read(buffer.data(), &n));
  EXPECT_EQ(view.last_error, 132);
  EXPECT_TRUE(view.UnmapWindow());
}

}  // namespace
}  // namespace kvn::root
