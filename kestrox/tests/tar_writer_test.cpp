// The tar writer: header fields byte for byte, entry sizes and padding, long names
// (counted in UTF-8 bytes), the end block, and inputs that end or fail early.
#include "kestrox/tar_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <streambuf>

#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "kestrox/tests/archive_reading.h"
#include "platform/base/errors.h"

namespace kvn::kestrox {
namespace {

using info = kvn::packers::basic_archiver::basic_file_info;
using kvn::kestrox::testing::read_tar;

// Serves `good` bytes of 'x', then fails the way a file read fails (the stream
// catches the exception and sets badbit), with `code` as the last error.
class failing_buffer : public std::streambuf {
 public:
  failing_buffer(std::size_t good, DWORD code) : left_(good), code_(code) {}

 protected:
  // Each call offers at most 100 bytes and takes them off left_, so 4096 good bytes come as 40
  // full pieces and one of 96; the call after that throws. The last error is set before the throw,
  // so it is in place when the reader sees the bad stream and asks for the reason.
  int_type underflow() override {
    if (left_ == 0) {
      SetLastError(code_);
      throw std::runtime_error("read failed");
    }
    const std::size_t n = std::min(left_, sizeof piece_);
    std::fill(piece_, piece_ + n, 'x');
    left_ -= n;
    setg(piece_, piece_, piece_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::size_t left_;
  DWORD code_;
  char piece_[100];
};

// Writes the entries in order through one Tar into memory and closes the archive. An entry's
// stated size is passed on apart from its data, so a case can let the two disagree.
std::string archive_of(const std::vector<std::pair<info, std::string>>& entries) {
  std::ostringstream out;
  Tar tar(&out);
  for (const auto& [entry, data] : entries) {
    std::istringstream in(data);
    tar.add_file(in, entry);
  }
  tar.finish();
  return out.str();
}

// A tar checksum is summed with its own eight bytes, at offset 148, read as blanks. The header is
// taken by value because those bytes are overwritten here, and summed as unsigned char so that
// bytes above 127 add rather than subtract.
unsigned checksum_of(std::string header) {
  header.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  return sum;
}

TEST(TarWriter, HeaderOfAFiveByteEntryByteForByte) {
  const std::string archive = archive_of({{{L"a.txt", 5, 1700000000}, "hello"}});
  // One block of header, one of data (5 bytes and 507 zeros) and one end block.
  ASSERT_EQ(archive.size(), 3u * 512);
  const std::string header = archive.substr(0, 512);
  // The explicit lengths in these comparisons keep the zero byte inside the expected string;
  // without them it would end at the first zero.
  EXPECT_EQ(header.substr(0, 6), std::string("a.txt\0", 6));
  EXPECT_EQ(header.substr(100, 8), std::string("000644 \0", 8));
  EXPECT_EQ(header.substr(108, 16), std::string(16, '\0'));  // owner and group ids
  EXPECT_EQ(header.substr(124, 12), std::string("00000000005\0", 12));
  // The time in octal: 1700000000 is 14524770400, which fills all eleven digits before the closing
  // zero.
  EXPECT_EQ(header.substr(136, 12), std::string("14524770400\0", 12));
  char digits[16];
  // The checksum field is expected as seven octal digits and a zero byte, computed from the header
  // just written, so it follows any change in the other fields.
  std::snprintf(digits, sizeof digits, "%07o", checksum_of(header));
  EXPECT_EQ(header.substr(148, 8), std::string(digits) + '\0');
  EXPECT_EQ(header[156], '0');
  EXPECT_EQ(header.substr(157), std::string(355, '\0'));  // no link name, magic or owner names
  EXPECT_EQ(archive.find("ustar"), std::string::npos);
  EXPECT_EQ(archive.substr(512, 5), "hello");
  EXPECT_EQ(archive.substr(517, 507), std::string(507, '\0'));
  EXPECT_EQ(archive.substr(1024), std::string(512, '\0'));  // one end block, not two
}

// The stated size, not the length of the input, decides how much an entry takes: a short input is
// filled with zeros, a long one is cut. Either way the next header starts where the size says it
// does.
TEST(TarWriter, SizesPaddingAndTheEndBlock) {
  struct Case {
    const char* what;
    std::int64_t size;
    std::string input;
    std::size_t entry_bytes;  // header, data and padding
    std::string data;         // the entry's data as written
  };
  const std::string block(512, 'b');
  for (const Case& c : {Case{"empty entry: header only", 0, "", 512, ""},
                        Case{"one full block: no fill", 512, block, 1024, block},
                        Case{"input ends after 3 of 10 bytes: zeros to the size", 10, "abc", 1024,
                             std::string("abc") + std::string(7, '\0')},
                        Case{"longer input: only the size is taken", 2, "abcdef", 1024, "ab"},
                        Case{"no size given: header only", -1, "abc", 512, ""}}) {
    const std::string archive = archive_of({{{L"f", c.size, 0}, c.input}});
    ASSERT_EQ(archive.size(), c.entry_bytes + 512) << c.what;
    const auto listing = read_tar(archive);
    ASSERT_EQ(listing.entries.size(), 1u) << c.what;
    // Compared inside EXPECT_TRUE so that a failure names the case instead of printing whole
    // blocks.
    EXPECT_TRUE(listing.entries[0].data == c.data) << c.what;
    EXPECT_EQ(listing.end_blocks, 1u) << c.what;
    // A size of -1 leaves the size field as twelve zero bytes, unlike a size of 0, which would be
    // indistinguishable in the listing because both give a header without data.
    if (c.size == -1) { EXPECT_TRUE(archive.substr(124, 12) == std::string(12, '\0')) << c.what; }
  }
  // An archive without entries is still closed by its end block.
  std::ostringstream out;
  Tar(&out).finish();
  EXPECT_EQ(out.str(), std::string(512, '\0'));
}

TEST(TarWriter, LongNamesAreCountedInUtf8Bytes) {
  struct Case {
    const char* what;
    std::wstring name;
  };
  // The cases lie on both sides of the 99-byte limit. 49 two-byte characters and a blank make 99
  // bytes and fit; 33 three-byte characters and a blank are only 34 characters but make 100 bytes
  // and don't.
  for (const Case& c : {Case{"99 ASCII characters", std::wstring(99, L'n')},
                        Case{"100 ASCII characters", std::wstring(100, L'n')},
                        Case{"60 two-byte characters (120 bytes)", std::wstring(60, L'\u00e9')},
                        Case{"49 two-byte characters and a blank (99 bytes)", std::wstring(49, L'\u00e9') + L" "},
                        Case{"33 three-byte characters and a blank (100 bytes)", std::wstring(33, L'\u20ac') + L" "}}) {
    const std::string utf8 = kvn::to_narrow(c.name);
    const auto listing = read_tar(archive_of({{{c.name, 1, 0}, "x"}}));
    const bool long_name = utf8.size() > 99;
    // A long name adds an entry in front of the file's own, so the file is the last entry in both
    // cases and the first one is the name entry only when the name is long.
    ASSERT_EQ(listing.entries.size(), long_name ? 2u : 1u) << c.what;
    const auto& file = listing.entries.back();
    EXPECT_EQ(file.type, '0') << c.what;
    EXPECT_EQ(file.data, "x") << c.what;
    if (!long_name) {
      EXPECT_EQ(file.name, utf8) << c.what;
      continue;
    }
    const auto& link = listing.entries[0];
    EXPECT_EQ(link.name, "././@LongLink") << c.what;
    EXPECT_EQ(link.type, 'L') << c.what;
    EXPECT_EQ(link.size, utf8.size()) << c.what;  // no terminating zero counted
    EXPECT_EQ(link.mtime, 0u) << c.what;
    EXPECT_EQ(link.data, utf8) << c.what;
    // The header keeps what fits of the name, whole characters only.
    EXPECT_LE(file.name.size(), 99u) << c.what;
    // The shortened name must be a prefix of the full one.
    EXPECT_EQ(utf8.compare(0, file.name.size(), file.name), 0) << c.what;
    // A character cut in half would turn into U+FFFD in the conversion. For 60 two-byte characters
    // this allows at most 98 bytes, as the 99th would be half a character.
    EXPECT_EQ(kvn::to_wide(file.name).find(L'\ufffd'), std::wstring::npos) << c.what;
  }
  // A 100-character name keeps its first 99 characters in the header.
  const auto listing = read_tar(archive_of({{{std::wstring(100, L'n'), 0, 0}, ""}}));
  EXPECT_EQ(listing.entries.back().name, std::string(99, 'n'));
}

TEST(TarWriter, AnInputThatFailsMidwayStillFillsItsEntry) {
  std::ostringstream out;
  Tar tar(&out);
  failing_buffer broken(4096, 1117);  // ERROR_IO_DEVICE, after one piece of the copy
  std::istream in(&broken);
  // The error must carry the last error set by the buffer, and it must come only after the entry
  // has been filled up to its stated size; the entries read back below prove the second part.
  try {
    tar.add_file(in, {L"broken.log", 10000, 0});
    FAIL() << "a failing input must be reported";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_EQ(e.code(), 1117);
  }
  // The same Tar goes on after the failure. The next header can be found only if the broken entry
  // was filled to 10000 bytes and padded to a full block.
  std::istringstream next("after");
  tar.add_file(next, {L"next.log", 5, 0});
  tar.finish();
  const auto listing = read_tar(out.str());
  EXPECT_TRUE(listing.aligned);
  ASSERT_EQ(listing.entries.size(), 2u);
  // The 4096 bytes that were read are kept and the remaining 5904 are zeros.
  EXPECT_TRUE(listing.entries[0].data == std::string(4096, 'x') + std::string(10000 - 4096, '\0'));
  EXPECT_EQ(listing.entries[1].name, "next.log");
  EXPECT_EQ(listing.entries[1].data, "after");
  EXPECT_EQ(listing.end_blocks, 1u);
}

TEST(TarWriter, Errors) {
  std::istringstream in("x");
  {
    std::ostringstream out;
    try {
      // The size field holds eleven octal digits, so its largest value is 8^11 - 1, which is 2^33
      // - 1. 2^33 is the first value that needs a twelfth digit.
      Tar(&out).add_file(in, {L"big", std::int64_t{1} << 33, 0});
      FAIL();
    } catch (const kvn::exceptions::error& e) {
      EXPECT_STREQ(e.what(), "File size overflows tar buffer");
    }
    // The same limit holds for the time; the largest value fits.
    EXPECT_THROW(Tar(&out).add_file(in, {L"late", 0, std::int64_t{1} << 33}), kvn::exceptions::error);
    EXPECT_NO_THROW(Tar(&out).add_file(in, {L"latest", 0, (std::int64_t{1} << 33) - 1}));
  }
  try {
    Tar(nullptr).add_file(in, {L"a", 1, 0});
    FAIL();
  } catch (const kvn::exceptions::error& e) {
    EXPECT_STREQ(e.what(), "output stream not set");
  }
  std::ostringstream bad;
  bad.setstate(std::ios::badbit);
  // Both ways of writing must refuse a stream that is already bad: step 0 adds an entry, step 1
  // only closes the archive. Each step uses a new Tar, so neither depends on the other.
  for (int step = 0; step < 2; ++step) {
    try {
      Tar tar(&bad);
      step == 0 ? tar.add_file(in, {L"a", 1, 0}) : tar.finish();
      FAIL();
    } catch (const kvn::exceptions::error& e) {
      EXPECT_EQ(e.code(), 232);
      EXPECT_STREQ(e.what(), "Output stream was already closed");
    }
  }
}

}  // namespace
}  // namespace kvn::kestrox
