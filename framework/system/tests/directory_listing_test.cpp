/*
 * Exercises folder enumeration, file mapping, the redirection guard and reparse targets against
 * real files that the tests write under drive C:. The fixture builds one small tree for each
 * listing test, and the tests then add links or further folders to it. Results are sorted before
 * comparison unless the order itself is under test. Expected failures are compared as a pair of
 * error code and message, mostly through caught(). Symbolic links are made with the POSIX call on
 * the host folder behind the drive, then looked at through Windows paths.
 */
#include "framework/system/directory_listing.h"

#include <gtest/gtest.h>

#include "framework/system/tests/caught.h"
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "framework/system/file_mapping.h"
#include "framework/system/reparse_points.h"
#include "platform/base/machine.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/tests/pe_image_builder.h"

namespace kvn::files {
namespace {

// Callers rely on missing parent folders being made along the way: nothing creates C:\tree\sub
// before c.log is written into it.
void write_bytes(const std::wstring& path, const std::vector<std::uint8_t>& data) {
  set_file_content(path, data.data(), data.size());
}

// Takes its argument by value, so the caller's list keeps its order. Strings compare by character
// code, and expected lists must be written in that order.
std::vector<std::wstring> sorted(std::vector<std::wstring> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

class DirectoryListing : public ::testing::Test {
 protected:
  void SetUp() override {
    write_bytes(L"C:\\tree\\a.log", {1});
    write_bytes(L"C:\\tree\\b.txt", {1});
    write_bytes(L"C:\\tree\\sub\\c.log", {1, 2});
    // The upper-case extension checks that masks ignore case, and the extra level checks that
    // recursion goes deeper than one folder.
    write_bytes(L"C:\\tree\\sub\\deeper\\d.LOG", {1, 2, 3});
    // A folder whose name matches *.log, so that the files_only flag makes a visible difference.
    ASSERT_TRUE(create_directories(L"C:\\tree\\dir.log"));
    ASSERT_TRUE(create_directories(L"C:\\empty"));
  }
};

TEST_F(DirectoryListing, MasksRecursionAndFilesOnly) {
  using list = std::vector<std::wstring>;
  struct Case {
    const wchar_t* mask;
    bool recursive;
    bool files_only;
    list expected;
  };
  // A mask filters what is listed, not what is entered: "sub" does not match *.log, yet the
  // recursive rows expect sub\c.log. A mask without matches gives an empty list, not an error.
  const Case cases[] = {
      {L"*.log", false, true, {L"C:\\tree\\a.log"}},
      {L"*.log", false, false, {L"C:\\tree\\a.log", L"C:\\tree\\dir.log"}},
      {L"*.log", true, true, {L"C:\\tree\\a.log", L"C:\\tree\\sub\\c.log", L"C:\\tree\\sub\\deeper\\d.LOG"}},
      {L"*.log", true, false,
       {L"C:\\tree\\a.log", L"C:\\tree\\dir.log", L"C:\\tree\\sub\\c.log", L"C:\\tree\\sub\\deeper\\d.LOG"}},
      {L"*", true, true,
       {L"C:\\tree\\a.log", L"C:\\tree\\b.txt", L"C:\\tree\\sub\\c.log", L"C:\\tree\\sub\\deeper\\d.LOG"}},
      {L"*.none", true, false, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sorted(enum_directory(L"C:\\tree", c.mask, c.recursive, c.files_only)), c.expected)
        << to_narrow(c.mask) << " recursive " << c.recursive << " files only " << c.files_only;
  // Depth first: a subdirectory's entries follow it directly.
  const list walk = enum_directory(L"C:\\tree", L"*", true, false);
  // The walk is left unsorted because its order is what counts here. The assertion must come
  // before sub + 1, since stepping past end() is undefined.
  const auto sub = std::find(walk.begin(), walk.end(), L"C:\\tree\\sub");
  ASSERT_NE(sub, walk.end());
  EXPECT_EQ(*(sub + 1), L"C:\\tree\\sub\\c.log");
}

// Links inside the walked folder are listed as what they are, never entered: a link to
// the folder itself would otherwise walk until the path is too long, and a link to a
// folder elsewhere would list files that are not in the folder.
TEST_F(DirectoryListing, FolderLinksInsideTheFolderAreNotEntered) {
  write_bytes(L"C:\\elsewhere\\secret.log", {1});
  const std::string drive = platform::machine::current().drive_folder('C');
  // symlink() knows host paths only, so both ends are built from the drive's host folder. This
  // first link points back to its own ancestor.
  ASSERT_EQ(symlink((drive + "/tree").c_str(), (drive + "/tree/sub/loop").c_str()), 0);
  ASSERT_EQ(symlink((drive + "/elsewhere").c_str(), (drive + "/tree/outside").c_str()), 0);
  // A relative target is resolved from the link's own folder, so this one leads to the file a.log
  // and is listed as a file.
  ASSERT_EQ(symlink("a.log", (drive + "/tree/a_link.log").c_str()), 0);
  // In sorted order a.log precedes a_link.log because '.' (0x2E) is less than '_' (0x5F).
  const std::vector<std::wstring> files = {L"C:\\tree\\a.log", L"C:\\tree\\a_link.log", L"C:\\tree\\b.txt",
                                           L"C:\\tree\\sub\\c.log", L"C:\\tree\\sub\\deeper\\d.LOG"};
  EXPECT_EQ(sorted(enum_directory(L"C:\\tree", L"*", true, true)), files);
  std::vector<std::wstring> detailed;
  for (const auto& entry : enum_directory_detailed(L"C:\\tree", L"*", true)) {
    detailed.push_back(entry.path);
    // The attributes describe the link itself, not its target: a_link.log carries the reparse flag
    // and a.log does not.
    EXPECT_EQ((entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0, entry.path == L"C:\\tree\\a_link.log")
        << to_narrow(entry.path);
  }
  EXPECT_EQ(sorted(detailed), files);
  // The links themselves are entries of their folders.
  const auto all = enum_directory(L"C:\\tree", L"*", true, false);
  // The files-only lists above leave these two out because they count as folders; without that
  // filter they must appear.
  for (const wchar_t* link : {L"C:\\tree\\sub\\loop", L"C:\\tree\\outside"})
    EXPECT_NE(std::find(all.begin(), all.end(), link), all.end()) << to_narrow(link);
}

TEST_F(DirectoryListing, EmptyAndMissingDirectories) {
  EXPECT_TRUE(enum_directory(L"C:\\empty", L"*", true, false).empty());
  EXPECT_TRUE(enum_directory_detailed(L"C:\\empty", L"*", true).empty());
  // For a missing folder the plain listing returns nothing, while the detailed one below throws.
  EXPECT_TRUE(enum_directory(L"C:\\missing", L"*.log", false, true).empty());
  EXPECT_TRUE(enum_directory(L"C:\\missing", L"*.log", true, true).empty());
  EXPECT_TRUE(enum_directory_detailed(L"", L"*", true).empty());
  try {
    // The trailing backslash must not be doubled when the mask is added, as the expected message
    // shows.
    enum_directory_detailed(L"C:\\missing\\", L"*.log", false);
    ADD_FAILURE();
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), static_cast<int>(ERROR_PATH_NOT_FOUND));
    EXPECT_STREQ(e.what(), "Unable to enumerate directory 'C:\\missing\\*.log'!");
  }
}

TEST_F(DirectoryListing, DetailsOfImagesAndOtherFiles) {
  // Each half of the version packs two 16-bit numbers, high word first: 0x00010002 and 0x00030004
  // give 1.2.3.4.
  write_bytes(L"C:\\images\\x.dll", testing::pe_image_builder::build(0x8664, testing::pe_version{0x00010002, 0x00030004}));
  write_bytes(L"C:\\images\\x86.exe", testing::pe_image_builder::build(0x14C, testing::pe_version{0x00050000, 0}, true));
  write_bytes(L"C:\\images\\upper.DLL", testing::pe_image_builder::build(0x8664, testing::pe_version{1, 1}));
  write_bytes(L"C:\\images\\text.dll", {'n', 'o', 't'});
  write_bytes(L"C:\\images\\notes.txt", {'a', 'b'});
  struct Expected {
    std::uint64_t size;
    file_version version;
    std::uint32_t platform;
  };
  const auto entries = enum_directory_detailed(L"C:\\images\\", L"*", false);
  ASSERT_EQ(entries.size(), 5u);
  for (const FileEntry& entry : entries) {
    const std::wstring name = entry.path.substr(entry.path.rfind(L'\\') + 1);
    EXPECT_EQ(entry.path, L"C:\\images\\" + name);
    EXPECT_EQ(entry.attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    Expected expected{};
    if (name == L"x.dll") expected = {entry.size, {1, 2, 3, 4}, 2};
    if (name == L"x86.exe") expected = {entry.size, {5, 0, 0, 0}, 1};
    // A real image with a version, yet none is expected: version and platform are filled in only
    // for extensions in lower case. text.dll passes the extension check but is no image, and it
    // gives empty details instead of an error.
    if (name == L"upper.DLL") expected = {entry.size, {}, 0};
    if (name == L"text.dll") expected = {3, {}, 0};
    if (name == L"notes.txt") expected = {2, {}, 0};
    EXPECT_EQ(entry.size, expected.size) << to_narrow(name);
    EXPECT_EQ(entry.version, expected.version) << to_narrow(name);
    EXPECT_EQ(entry.platform, expected.platform) << to_narrow(name);
  }
}

using system_tests::caught;

TEST(MappedFileView, ViewsOfWholeFilesPartsAndEmptyFiles) {
  std::vector<std::uint8_t> data(200000);
  // The period 251 does not divide 65536, so a view that ignored its offset would show: byte 65536
  // is 25, while byte 0 is 0.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
  write_bytes(L"C:\\mapped.bin", data);
  write_bytes(L"C:\\empty.bin", {});
  const file_handle_holder file = open_file_with_retry(L"C:\\mapped.bin", GENERIC_READ, OPEN_EXISTING,
                                                       std::chrono::milliseconds(5000));
  file_mapping mapping;
  EXPECT_EQ(caught([&] { mapping.map_view(0, 0); }),
            std::make_pair(-1, std::string("Unable to map a view of uninitialized mapping!")));
  mapping.create(file.get());
  EXPECT_EQ(caught([&] { mapping.pointer_at(0, 1); }),
            std::make_pair(-1, std::string("Unable to retrieve pointer of the unmapped view!")));
  EXPECT_EQ(mapping.map_view(0, 0), 200000);
  EXPECT_EQ(std::memcmp(mapping.pointer_at(0, 200000), data.data(), data.size()), 0);
  // Length 0 means up to the end of the file, here 134464 bytes.
  EXPECT_EQ(mapping.map_view(65536, 0), 200000 - 65536);
  EXPECT_EQ(*mapping.pointer_at(0, 1), data[65536]);
  EXPECT_EQ(mapping.map_view(65536, 100), 100);
  EXPECT_EQ(*mapping.pointer_at(99, 1), data[65536 + 99]);
  // Offset 99 plus 2 bytes ends at 101, one past the 100-byte view. An offset of 101 is refused
  // even for a length of 0.
  EXPECT_EQ(caught([&] { mapping.pointer_at(99, 2); }),
            std::make_pair(5, std::string("Unable to read outside of the mapped view!")));
  EXPECT_EQ(caught([&] { mapping.pointer_at(101, 0); }).first, 5);
  // A length beyond the end is cut to what remains, and an offset equal to the file size gives an
  // empty view. Only an offset past the end or below zero throws.
  EXPECT_EQ(mapping.map_view(65536, 1000000), 200000 - 65536);
  EXPECT_EQ(mapping.map_view(200000, 0), 0);
  EXPECT_EQ(caught([&] { mapping.map_view(200001, 0); }),
            std::make_pair(5, std::string("Unable to map a view outside of the file mapping!")));
  EXPECT_EQ(caught([&] { mapping.map_view(-1, 0); }).first, 5);
  mapping.close();
  // After close() the object is back in its uninitialized state and gives the same code, -1, as
  // before create().
  EXPECT_EQ(caught([&] { mapping.map_view(0, 0); }).first, -1);

  const file_handle_holder empty = open_file_with_retry(L"C:\\empty.bin", GENERIC_READ, OPEN_EXISTING,
                                                        std::chrono::milliseconds(5000));
  file_mapping empty_mapping;
  // Windows itself refuses to create a mapping of an empty file, so this case needs its own
  // handling. The view counts as mapped with size 0: reading gives code 5, not the -1 of an
  // unmapped view.
  empty_mapping.create(empty.get());
  EXPECT_EQ(empty_mapping.map_view(0, 0), 0);
  EXPECT_EQ(caught([&] { empty_mapping.pointer_at(0, 1); }),
            std::make_pair(5, std::string("Unable to read outside of the mapped view!")));
  // The caller's handle stays open.
  EXPECT_EQ(get_handle_file_size(empty.get()), 0);
}

TEST(FsRedirection, RedirectionGuardChangesNothingInA64BitProcess) {
  write_bytes(L"C:\\redirected.txt", {1});
  {
    fs_redirection_auto guard;
    EXPECT_EQ(get_file_size(L"C:\\redirected.txt"), 1u);
  }
  EXPECT_EQ(get_file_size(L"C:\\redirected.txt"), 1u);
}

}  // namespace
}  // namespace kvn::files

namespace kvn::files {
namespace {

TEST(ReparseTargets, JunctionsAndLinksGiveTheirTargets) {
  write_bytes(L"C:\\linked\\f.txt", {1});
  const std::string drive = platform::machine::current().drive_folder('C');
  ASSERT_EQ(symlink((drive + "/linked").c_str(), (drive + "/junction").c_str()), 0);
  // The target comes back as stored, not resolved against the link's folder; only the slash is
  // turned into a backslash. The absolute host path of the other link is translated back to a C:
  // path.
  ASSERT_EQ(symlink("linked/f.txt", (drive + "/relative").c_str()), 0);
  struct Case {
    const wchar_t* link;
    const wchar_t* target;
  };
  for (const Case& c : {Case{L"C:\\junction", L"C:\\linked"}, Case{L"C:\\relative", L"linked\\f.txt"}})
    EXPECT_EQ(get_reparse_target(c.link), c.target) << to_narrow(c.link);
  // An ordinary file can be opened and fails only at the reparse query, whereas a missing one
  // fails at the open, with the path in the message.
  EXPECT_EQ(caught([] { get_reparse_target(L"C:\\linked\\f.txt"); }),
            std::make_pair(static_cast<int>(ERROR_NOT_A_REPARSE_POINT), std::string("Unable to retrieve reparse data buffer!")));
  EXPECT_EQ(caught([] { get_reparse_target(L"C:\\missing"); }),
            std::make_pair(static_cast<int>(ERROR_FILE_NOT_FOUND), std::string("Unable to open file 'C:\\missing'!")));
}

}  // namespace
}  // namespace kvn::files
