#include "kestrox/tar_writer.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "platform/base/errors.h"

namespace kvn::packers {

namespace {

constexpr int output_closed = 232;  // ERROR_NO_DATA
constexpr std::size_t copy_piece = 4096;

// `value` as `width - 1` octal digits with leading zeros into `field`; the byte
// after them is the caller's.
void put_octal(char* field, std::size_t width, std::uint64_t value) {
  const std::size_t digits = width - 1;
  if (digits < 22 && value >> (3 * digits) != 0) throw kvn::exceptions::error("File size overflows tar buffer");
  char text[32];
  std::snprintf(text, sizeof text, "%0*" PRIo64, static_cast<int>(digits), value);
  std::memcpy(field, text, digits);
}

// The first bytes of the UTF-8 name that fit the header's name field, cut before a
// character that would not fit whole.
std::size_t header_name_length(const std::string& utf8) {
  if (utf8.size() <= tar_archiver::max_header_name) return utf8.size();
  std::size_t length = tar_archiver::max_header_name;
  while (length > 0 && (static_cast<unsigned char>(utf8[length]) & 0xC0) == 0x80) --length;
  return length;
}

std::array<char, tar_archiver::block_size> make_header(const std::string& utf8_name, std::int64_t size,
                                                       std::int64_t mtime, char type) {
  std::array<char, tar_archiver::block_size> header{};
  std::memcpy(header.data(), utf8_name.data(), header_name_length(utf8_name));
  std::memcpy(header.data() + 100, "000644 ", 7);
  if (size != -1) put_octal(header.data() + 124, 12, static_cast<std::uint64_t>(size));
  if (mtime != -1) put_octal(header.data() + 136, 12, static_cast<std::uint64_t>(mtime));
  header[156] = type;
  // The checksum counts its own field as eight blanks.
  std::uint32_t sum = 8 * ' ';
  for (char c : header) sum += static_cast<unsigned char>(c);
  put_octal(header.data() + 148, 8, sum);
  return header;
}

}  // namespace

void tar_archiver::check_output() {
  if (!out_->good()) throw kvn::exceptions::error(output_closed, "Output stream was already closed");
}

void tar_archiver::write_zeros(std::int64_t count) {
  static const char zeros[copy_piece] = {};
  while (count > 0) {
    const auto piece = static_cast<std::streamsize>(std::min<std::int64_t>(count, copy_piece));
    out_->write(zeros, piece);
    count -= piece;
  }
}

void tar_archiver::finish() {
  if (!out_) return;
  write_zeros(block_size);
  check_output();
}

void tar_archiver::add_file(std::istream& in, const basic_file_info& info) {
  if (!out_) throw kvn::exceptions::error("output stream not set");
  // The long-name entry is decided, and its size counted, in UTF-8 bytes: the
  // name is written in UTF-8, and a count of UTF-16 units would cut a name with
  // characters beyond ASCII.
  const std::string utf8 = kvn::to_narrow(info.name);
  if (utf8.size() > max_header_name) {
    std::istringstream name(utf8);
    add_entry(name, {L"././@LongLink", static_cast<std::int64_t>(utf8.size()), 0}, 'L');
  }
  add_entry(in, info, '0');
}

void tar_archiver::add_entry(std::istream& in, const basic_file_info& info, char type) {
  const auto header = make_header(kvn::to_narrow(info.name), info.size, info.mtime, type);
  out_->write(header.data(), static_cast<std::streamsize>(header.size()));
  check_output();
  if (info.size < 1) return;

  std::int64_t missing = info.size;
  char piece[copy_piece];
  while (missing > 0) {
    const auto want = static_cast<std::streamsize>(std::min<std::int64_t>(missing, copy_piece));
    in.read(piece, want);
    const std::streamsize got = in.gcount();
    out_->write(piece, got);
    missing -= got;
    if (got < want) break;
  }
  const bool read_failed = in.bad();
  const DWORD read_error = read_failed ? GetLastError() : 0;
  // An input that ended or failed early still fills its entry to the size in the
  // header, so that the entries after it stay where a reader expects them.
  write_zeros(missing);
  check_output();
  write_zeros(static_cast<std::int64_t>((block_size - info.size % block_size) % block_size));
  check_output();
  if (read_failed) throw kvn::exceptions::error(static_cast<int>(read_error), "Failed to read the input of a tar entry");
}

}  // namespace kvn::packers
