/*
 * Checks the gzip writer and the header reader over CGenericFile. The compress helper opens a
 * stream on a memory file, feeds it pieces, empties the file after each one, then finishes the
 * stream and appends the CRC and length itself. Results are compared with fixed bytes, with zlib's
 * CRC-32 and with Python's gzip module. Tests that depend on the CRC routine run once per feature
 * word; they change the process-wide cpu_features and put it back. Failure tests skip the emptying
 * so that the file runs out of room.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "framework/root/cpu_features.h"
#include "framework/root/crc32.h"
#include "framework/root/file_open.h"
#include "framework/root/gzip_stream.h"
#include "framework/root/nt_table.h"

namespace kvn::root {
namespace {

using bytes = std::vector<std::uint8_t>;

// Drives a stream over a 64 KiB memory file the way the packer does: after each
// piece the compressed bytes are read out and the file is rewound.
class packer_sink {
 public:
  packer_sink() { EXPECT_EQ(file_.Init(), 0u); }
  CGenericFile& file() { return file_; }
  // Takes position as the number of bytes waiting, since each drain leaves the file rewound to 0.
  // The second rewind gives the next piece the full 64 KiB again; without it the file would fill
  // and writes would fail.
  void drain() {
    std::uint64_t n = file_.position;
    if (n == 0) return;
    ASSERT_TRUE(file_.Seek(0));
    std::size_t at = out_.size();
    out_.resize(at + n);
    std::uint64_t got = n;
    ASSERT_TRUE(file_.Read(out_.data() + at, &got));
    ASSERT_EQ(got, n);
    ASSERT_TRUE(file_.Seek(0));
  }
  const bytes& out() const { return out_; }

 private:
  CGenericFile file_;
  bytes out_;
};

// Returns the complete gzip stream. With a null generator the input goes in as one piece, so its
// output must fit in 64 KiB; the callers that do this pass 0 or 3 bytes.
bytes compress(const bytes& input, const char* name, std::mt19937_64* pieces) {
  packer_sink sink;
  gz_state* s = gz_open(&sink.file(), name);
  EXPECT_NE(s, nullptr);
  if (!s) return {};
  sink.drain();
  std::size_t at = 0;
  while (at < input.size()) {
    // Gives 1 to 32768, never 0, so the loop always advances; the next line cuts the last piece to
    // what remains.
    std::size_t piece = pieces ? 1 + (*pieces)() % 32768 : input.size() - at;
    piece = std::min(piece, input.size() - at);
    EXPECT_EQ(gz_write(s, input.data() + at, static_cast<std::int64_t>(piece)), static_cast<std::int32_t>(piece));
    at += piece;
    sink.drain();
  }
  EXPECT_EQ(gz_finish(s), 0);
  sink.drain();
  // gz_finish leaves the trailer to the caller, so both values are taken from the state before
  // gz_close. The cast keeps the low 32 bits of the length, as the gzip format asks.
  std::uint32_t crc = s->crc;
  std::uint32_t length = static_cast<std::uint32_t>(s->bytes_in);
  EXPECT_TRUE(sink.file().WriteUInt32LE(crc));
  EXPECT_TRUE(sink.file().WriteUInt32LE(length));
  EXPECT_EQ(gz_close(s), 0);
  sink.drain();
  return sink.out();
}

std::string hex(const bytes& b) {
  std::string s;
  // Two digits, a space and the terminator. The space follows the last byte too, so expected
  // strings end with one.
  char part[4];
  for (auto c : b) {
    std::snprintf(part, sizeof part, "%02X ", c);
    s += part;
  }
  return s;
}

// The writer's CRC-32 routine follows the installed feature word, so the streams are
// checked with a word of 0 (table slicing) and with this processor's own word
// (carry-less folding where the processor has it).
class GzipStreamOnEachCrc : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    saved_ = installed_cpu_features();
    const std::uint64_t word = GetParam() ? detect_cpu_features().features : 0;
    cpu_features.store(word);
    // If both words selected the same routine, the two runs would test one path twice. The check
    // is skipped on a processor without the bit.
    if (word & cpu_bit::pclmulqdq) {
      ASSERT_NE(select_crc32(word), select_crc32(0));
    }
  }
  // The word is shared by the whole process, so later tests would otherwise run with this one's
  // choice.
  void TearDown() override { cpu_features.store(saved_); }

 private:
  std::uint64_t saved_ = 0;
};

INSTANTIATE_TEST_SUITE_P(FeatureWord, GzipStreamOnEachCrc, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "processor" : "zero");
                         });

TEST(GzipStream, EmptyStreamIsTwentyBytes) {
  bytes out = compress({}, "", nullptr);
  // Ten header bytes, the two bytes 03 00 that deflate makes of no input, then a CRC and a length
  // of zero: 10 + 2 + 8 = 20.
  EXPECT_EQ(hex(out), "1F 8B 08 00 00 00 00 00 00 0A 03 00 00 00 00 00 00 00 00 00 ");
}

TEST_P(GzipStreamOnEachCrc, NameAndTrailerOfAbc) {
  bytes abc = {'a', 'b', 'c'};
  bytes out = compress(abc, "abc", nullptr);
  // 14 bytes of header with the name plus 8 of trailer make 22; checking first keeps the iterator
  // arithmetic below in range.
  ASSERT_GE(out.size(), 22u);
  EXPECT_EQ(hex(bytes(out.begin(), out.begin() + 14)), "1F 8B 08 08 00 00 00 00 00 0A 61 62 63 00 ");
  // The CRC 0x352441C2 and the length 3, both with the low byte first.
  EXPECT_EQ(hex(bytes(out.end() - 8, out.end())), "C2 41 24 35 03 00 00 00 ");
}

TEST(GzipStream, ZeroLengthWriteChangesNothingAndWrongModesAreRefused) {
  packer_sink sink;
  gz_state* s = gz_open(&sink.file(), "");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(gz_write(s, "x", 0), 0);
  EXPECT_EQ(s->crc, 0u);
  EXPECT_EQ(s->bytes_in, 0);
  EXPECT_EQ(s->bytes_out, 0);
  EXPECT_EQ(gz_close(s), 0);

  // A null state is answered with an error code, and a null file makes gz_open return null.
  EXPECT_EQ(gz_write(nullptr, "x", 1), Z_STREAM_ERROR);
  EXPECT_EQ(gz_finish(nullptr), Z_STREAM_ERROR);
  EXPECT_EQ(gz_close(nullptr), Z_STREAM_ERROR);
  EXPECT_EQ(gz_open(nullptr, ""), nullptr);
}

// A memory file holding exactly `content`, positioned at 0.
void load(CGenericFile& file, const bytes& content) {
  ASSERT_EQ(file.Init(), 0u);
  std::uint64_t n = content.size();
  if (n) {
    ASSERT_TRUE(file.Write(content.data(), &n));
  }
  // Init makes the file 65536 bytes long; shrinking it after the write makes the header reader
  // meet the end right after the content.
  file.size = content.size();
  ASSERT_TRUE(file.Seek(0));
}

TEST(GzipStream, ReadModeChecksTheHeader) {
  struct Case {
    const char* what;
    bytes content;
    bool not_gzip;
    std::int32_t last_result;
    // -1 means the start isn't checked, as for headers that are refused.
    std::int64_t data_start;
  };
  // data_start follows from the flags byte. 0x18 has a name and a comment: 10 + 2 + 3 = 15. 0x06
  // has an extra field and a header CRC: 10 + 2 for the field's length + 2 for its bytes + 2 = 16.
  // Content without the gzip signature is no error: it gets the gz_not_gzip bit and starts at 0,
  // while an empty file doesn't get the bit.
  const Case cases[] = {
      {"plain text", {'h', 'e', 'l', 'l', 'o'}, true, 0, 0},
      {"one byte", {0x1F}, true, 0, 0},
      {"empty", {}, false, 0, 0},
      {"minimal header", {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0x0A, 3, 0}, false, 0, 10},
      {"name and comment", {0x1F, 0x8B, 8, 0x18, 0, 0, 0, 0, 0, 3, 'n', 0, 'c', 'c', 0, 3, 0}, false, 0, 15},
      {"extra and header crc", {0x1F, 0x8B, 8, 0x06, 0, 0, 0, 0, 0, 3, 2, 0, 9, 9, 0xAA, 0xBB, 3}, false, 0, 16},
      {"reserved flag", {0x1F, 0x8B, 8, 0x20, 0, 0, 0, 0, 0, 3}, false, Z_DATA_ERROR, -1},
      {"other method", {0x1F, 0x8B, 7, 0, 0, 0, 0, 0, 0, 3}, false, Z_DATA_ERROR, -1},
      {"cut in the name", {0x1F, 0x8B, 8, 0x08, 0, 0, 0, 0, 0, 3, 'n', 'a'}, false, Z_DATA_ERROR, -1},
  };
  for (const auto& c : cases) {
    CGenericFile file;
    load(file, c.content);
    // A null name opens the stream for reading; an empty string, as used elsewhere, opens it for
    // writing without a name. Writing and finishing are therefore refused below.
    gz_state* s = gz_open(&file, nullptr);
    ASSERT_NE(s, nullptr) << c.what;
    EXPECT_EQ((s->status & gz_not_gzip) != 0, c.not_gzip) << c.what;
    EXPECT_EQ(s->last_result, c.last_result) << c.what;
    if (c.data_start >= 0) {
      EXPECT_EQ(s->data_start, c.data_start) << c.what;
    }
    EXPECT_EQ(gz_write(s, "x", 1), Z_STREAM_ERROR) << c.what;
    EXPECT_EQ(gz_finish(s), Z_STREAM_ERROR) << c.what;
    gz_close(s);
  }
}

TEST_P(GzipStreamOnEachCrc, FailedWriteStaysFailedAndGetsNoTrailer) {
  // The memory file is never drained: it fills after four output buffers.
  CGenericFile file;
  ASSERT_EQ(file.Init(), 0u);
  gz_state* s = gz_open(&file, "");
  ASSERT_NE(s, nullptr);
  // Random bytes don't compress, so 1 MiB of them is sure to overrun the 65536 bytes of the file.
  // The fixed seed keeps runs alike.
  std::mt19937_64 random(7);
  bytes noise(1 << 20);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  std::int32_t taken = gz_write(s, noise.data(), static_cast<std::int64_t>(noise.size()));
  EXPECT_LT(taken, static_cast<std::int32_t>(noise.size()));
  EXPECT_EQ(s->last_result, -1);
  EXPECT_EQ(file.last_error, 87);
  // The CRC covers exactly the bytes deflate took.
  EXPECT_EQ(s->crc, static_cast<std::uint32_t>(crc32_z(0, noise.data(), static_cast<std::size_t>(taken))));
  EXPECT_EQ(s->bytes_in, taken);
  // Nothing more is taken, and finishing reports the failure instead of deflate's result.
  EXPECT_EQ(gz_write(s, noise.data(), 100), 0);
  EXPECT_EQ(gz_finish(s), -1);
  // Remembered so that the full close can be shown to add no trailer after the failure.
  std::uint64_t written = file.position;
  EXPECT_EQ(gz_finish_close(s), -1);
  EXPECT_EQ(file.position, written);
}

TEST(GzipStream, FailureWhileFinishingIsReportedByTheFullClose) {
  CGenericFile file;
  ASSERT_EQ(file.Init(), 0u);
  gz_state* s = gz_open(&file, "");
  ASSERT_NE(s, nullptr);
  // Leave too little room for the final block.
  ASSERT_TRUE(file.Seek(65536 - 12));
  bytes text(5000, 'a');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>('a' + (i * i) % 26);
  // The write succeeds because the small output is still held back in the stream; the lack of room
  // shows up when finishing pushes it out.
  ASSERT_EQ(gz_write(s, text.data(), static_cast<std::int64_t>(text.size())), 5000);
  EXPECT_EQ(gz_finish_close(s), -1);
  EXPECT_EQ(file.last_error, 87);
}

// Inputs of many sizes and kinds, compressed in random pieces; Python's gzip module
// decompresses each and checks the trailer against zlib's CRC-32 and the length.
TEST_P(GzipStreamOnEachCrc, PythonReadsWhatWeWrite) {
  // One fixed seed drives both the contents and the piece sizes, so a failure can be repeated.
  std::mt19937_64 random(20240607);
  auto random_bytes = [&](std::size_t n) {
    bytes b(n);
    for (auto& c : b) c = static_cast<std::uint8_t>(random());
    return b;
  };
  auto text = [&](std::size_t n) {
    static const char* words[] = {"error ", "info ", "thread ", "0x7ffe0000 ", "upload ", "\n", "dump ", "42 "};
    bytes b;
    b.reserve(n);
    while (b.size() < n) {
      const char* w = words[random() % 8];
      // Stops in the middle of a word if need be, so the result has exactly n bytes.
      for (const char* p = w; *p && b.size() < n; ++p) b.push_back(static_cast<std::uint8_t>(*p));
    }
    return b;
  };
  // Covers the empty input, a single byte, 65537 (one more than the memory file holds), and both
  // compressible and incompressible data up to 64 MiB.
  std::vector<bytes> inputs = {{},
                               random_bytes(1),
                               text(100),
                               random_bytes(16384),
                               random_bytes(65537),
                               text(1 << 20),
                               random_bytes(3 << 20),
                               text(64u << 20)};
  // The environment has to name an existing or creatable folder here. Each feature word gets its
  // own subfolder, so the two runs don't overwrite each other's files.
  const char* machine = std::getenv("KVN_MACHINE");
  ASSERT_NE(machine, nullptr);
  std::string folder = std::string(machine) + "/gzip_check_" + (GetParam() ? "processor" : "zero");
  ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // Odd entries carry a file name in the header and even ones don't, so Python parses both
    // forms.
    bytes out = compress(inputs[i], i % 2 ? "payload.bin" : "", &random);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // Python opens it.
    std::ofstream(folder + "/" + std::to_string(i) + ".gz", std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    std::ofstream(folder + "/" + std::to_string(i) + ".raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(inputs[i].data()), static_cast<std::streamsize>(inputs[i].size()));
  }
  std::string script =
      "import gzip, zlib, struct, sys\n"
      "d = sys.argv[1]\n"
      "for i in range(int(sys.argv[2])):\n"
      "    gz = open(f'{d}/{i}.gz', 'rb').read()\n"
      "    raw = open(f'{d}/{i}.raw', 'rb').read()\n"
      "    assert gzip.decompress(gz) == raw, i\n"
      "    assert struct.unpack('<II', gz[-8:]) == (zlib.crc32(raw), len(raw) % 2**32), i\n"
      "print('ok')\n";
  std::ofstream(folder + "/check.py") << script;
  std::string command = "python3 '" + folder + "/check.py' '" + folder + "' " + std::to_string(inputs.size());
  // A failed assert ends the script with a nonzero status, which arrives here as a nonzero result.
  EXPECT_EQ(std::system(command.c_str()), 0);
}

// A piece of exactly 2 GiB goes to deflate in one call and reports 0x7FFFFFFF; the
// CRC-32 and the length cover it whole. The input is untouched anonymous memory (zero
// pages), the output a file.
TEST(GzipStream, PieceOfTwoGiB) {
  const std::uint64_t saved = installed_cpu_features();
  cpu_features.store(detect_cpu_features().features);
  ASSERT_EQ(nt_table_start(), 0u);
  constexpr std::size_t piece = 0x80000000u;
  // Reading private pages that were never written doesn't need 2 GiB of memory, and MAP_NORESERVE
  // asks for no swap to be set aside.
  void* zeros = mmap(nullptr, piece, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(zeros, MAP_FAILED);
  CGenericFile file;
  ASSERT_EQ(open_file(L"C:\\piece.gz", open_read | open_write | open_create, &file.handle), 0u);
  gz_state* s = gz_open(&file, "");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(gz_write(s, zeros, static_cast<std::int64_t>(piece)), 0x7FFFFFFF);
  // A small write after the big one shows that the stream carries on with its CRC and counter
  // intact.
  EXPECT_EQ(gz_write(s, "abc", 3), 3);
  EXPECT_EQ(s->bytes_in, static_cast<std::int64_t>(piece) + 3);
  std::uint32_t expected_crc = static_cast<std::uint32_t>(crc32_z(0, static_cast<const Bytef*>(zeros), piece));
  // Passing the first result as the start value continues the CRC, as if both pieces were one.
  expected_crc = static_cast<std::uint32_t>(crc32_z(expected_crc, reinterpret_cast<const Bytef*>("abc"), 3));
  EXPECT_EQ(s->crc, expected_crc);
  // Unlike gz_finish in compress, this call writes the trailer too, which is read back below.
  EXPECT_EQ(gz_finish_close(s), 0);
  munmap(zeros, piece);

  ASSERT_GE(file.size, 28u);
  ASSERT_TRUE(file.Seek(static_cast<std::int64_t>(file.size - 8)));
  std::uint8_t trailer[8];
  std::uint64_t n = sizeof trailer;
  ASSERT_TRUE(file.Read(trailer, &n));
  ASSERT_EQ(n, 8u);
  std::uint32_t crc = 0, length = 0;
  std::memcpy(&crc, trailer, 4);
  std::memcpy(&length, trailer + 4, 4);
  EXPECT_EQ(crc, expected_crc);
  // 0x80000000 + 3; the length still fits in 32 bits, so nothing wraps.
  EXPECT_EQ(length, 0x80000003u);
  file.Close();
  nt_table_stop();
  cpu_features.store(saved);
}

}  // namespace
}  // namespace kvn::root
