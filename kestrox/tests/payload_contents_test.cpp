// Payload contents: file contents (size and time at construction, one stream read
// once, opening errors with their cause), generated texts, entry names and the file
// listing.
#include "kestrox/payload_contents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "framework/core/exceptions.h"
#include "framework/core/fatal.h"
#include "framework/system/files.h"
#include "platform/base/handle_table.h"
#include "platform/files/files.h"

namespace kvn::kestrox {
namespace {

class PayloadContents : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::string(std::getenv("KVN_MACHINE")) + "/drive_c/ProgramData/contents";
    std::filesystem::create_directories(host_);
  }
  // Writes a file of the machine's C:\ProgramData\contents folder; its Windows path.
  std::wstring write(const std::string& name, const std::string& text) {
    const std::filesystem::path host = host_ + "/" + name;
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << text;
    std::wstring path = L"C:\\ProgramData\\contents\\" + std::wstring(name.begin(), name.end());
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path;
  }
  static std::string read_all(std::istream& in) {
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::string host_;
};

TEST_F(PayloadContents, FileHasItsSizeAndSecondTimeAndOneStreamReadOnce) {
  const std::wstring path = write("a.log", "0123456789");
  PayloadFile file(2, path);
  EXPECT_EQ(file.kind, 2);
  EXPECT_EQ(file.path, path);
  EXPECT_EQ(file.size, 10);
  EXPECT_TRUE(file.IsFile());
  const auto ticks = static_cast<std::int64_t>(kvn::files::get_file_write_time(path) - 116444736000000000ull);
  EXPECT_EQ(file.time, ticks / 10000000 * 10000000);

  const auto stream = file.GetReadStream();
  ASSERT_EQ(stream, file.GetReadStream());
  char first[4] = {};
  stream->GetStream().read(first, 4);
  EXPECT_EQ(std::string(first, 4), "0123");
  EXPECT_EQ(read_all(file.GetReadStream()->GetStream()), "456789");
}

TEST_F(PayloadContents, FileOpenedForWritingElsewhereCanBeRead) {
  const std::wstring path = write("busy.log", "busy");
  const HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  PayloadFile file(2, path);
  EXPECT_EQ(read_all(file.GetReadStream()->GetStream()), "busy");
  CloseHandle(writer);
}

TEST_F(PayloadContents, VanishedFileFailsItsReaderWithTheCause) {
  const std::wstring path = write("gone.log", "x");
  PayloadFile file(2, path);
  std::filesystem::remove(host_ + "/gone.log");
  try {
    file.GetReadStream();
    FAIL() << "a missing file must not open";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_EQ(e.code(), 2);
    EXPECT_STREQ(e.what(), "Failed to open input file 'C:\\ProgramData\\contents\\gone.log'");
    try {
      std::rethrow_if_nested(e);
      FAIL() << "the cause must be nested";
    } catch (const kvn::exceptions::error& cause) {
      EXPECT_EQ(cause.code(), 2);
      EXPECT_STREQ(cause.what(), "CreateFile failed");
    }
  }
  // A file whose size can't be read is no content at all.
  EXPECT_THROW(PayloadFile(2, path), kvn::exceptions::error);
}

TEST_F(PayloadContents, GeneratedTextHasItsWholeLengthWhereverItsStreamStands) {
  auto text = std::make_unique<std::istringstream>("header:body");
  text->seekg(7);
  PayloadString report(4, L"DriverList.txt", std::move(text));
  EXPECT_EQ(report.size, 11);
  EXPECT_FALSE(report.IsFile());
  EXPECT_GT(report.time, 0);
  EXPECT_EQ(read_all(report.GetReadStream()->GetStream()), "body");

  EXPECT_THROW(PayloadString(4, L"none", nullptr), kvn::exceptions::fatal);
  try {
    ReadStreamAdaptor().GetStream();
    FAIL();
  } catch (const kvn::exceptions::fatal& e) {
    EXPECT_EQ(e.code(), 4317);
    EXPECT_STREQ(e.what(), "All streams are empty");
  }
}

TEST_F(PayloadContents, RawDataIsTheWholeFile) {
  const std::wstring path = write("raw.bin", "raw bytes");
  PayloadFile file(1, path);
  const auto raw = file.GetRawData();
  ASSERT_EQ(raw, file.GetRawData());
  ASSERT_EQ(raw->Size(), 9);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw->Data()), 9), "raw bytes");
}

TEST(PayloadEntryName, FolderAndFileNameWhenThePathHasABackslash) {
  struct Case {
    const wchar_t* path;
    const wchar_t* name;
  };
  for (const Case& c : {Case{L"C:\\a\\b\\log.txt", L"b\\log.txt"}, Case{L"D:\\x.txt", L"D:\\x.txt"},
                        Case{L"DriverList.txt", L"DriverList.txt"}, Case{L"a/b/c.txt", L"c.txt"},
                        Case{L"Registry\\export.reg", L"Registry\\export.reg"}, Case{L"C:\\a/b\\c.txt", L"b\\c.txt"}}) {
    EXPECT_EQ(MakeEntryName(c.path), c.name) << c.path;
  }
}

TEST_F(PayloadContents, FileListingOfSeveralFoldersOrNothing) {
  write("listing/one.log", "1");
  write("listing/two.txt", "2");
  write("listing/sub/three.log", "3");
  write("other/four.log", "4");
  const std::wstring folder = L"C:\\ProgramData\\contents\\listing";
  EXPECT_EQ(collect_files_info_without_redirection({folder}, L"*.log", false).size(), 1u);
  EXPECT_EQ(collect_files_info_without_redirection({folder}, L"*.log", true).size(), 2u);
  EXPECT_EQ(collect_files_info_without_redirection({folder, L"C:\\ProgramData\\contents\\other"}, L"*.log", true).size(), 3u);
  // A folder that can't be listed gives nothing at all, as the listing fails.
  EXPECT_TRUE(collect_files_info_without_redirection({folder, L"C:\\ProgramData\\missing"}, L"*", true).empty());
}

}  // namespace
}  // namespace kvn::kestrox
