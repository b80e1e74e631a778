// The tar writer: entries (name, size, time and a stream with the bytes) written
// as a tar archive to a narrow output stream. Headers are the old pre-POSIX form
// (no magic, no version, mode always 0644); a name longer than 99 bytes in UTF-8 is
// carried by a preceding "././@LongLink" entry of type 'L'; the archive ends with
// one block of zeros.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace kvn::packers {

// An archive that entries are written to. This program only writes archives.
class basic_archiver {
 public:
  struct basic_file_info {
    std::wstring name;
    // Bytes; -1: not given.
    std::int64_t size = -1;
    // Seconds since 1970-01-01 UTC; -1: not given.
    std::int64_t mtime = -1;
  };

  virtual ~basic_archiver() = default;
  // Ends the archive.
  virtual void finish() = 0;
  // Writes one entry whose bytes come from `in`.
  virtual void add_file(std::istream& in, const basic_file_info& info) = 0;
};

class tar_archiver : public basic_archiver {
 public:
  static constexpr std::size_t block_size = 512;
  // A name of more UTF-8 bytes than this gets a long-name entry before its header.
  static constexpr std::size_t max_header_name = 99;

  // Writes nothing without an output stream.
  explicit tar_archiver(std::ostream* out) : out_(out) {}

  // Writes 512 zero bytes. Throws kvn::exceptions::error 232 "Output stream was
  // already closed" when the stream has gone bad.
  void finish() override;
  // Writes the entry: its long-name entry when needed, the header, `size` bytes (an
  // input that ends early is followed by zeros up to `size`) and zeros to the next
  // 512. An input that fails (badbit, not its end) is filled and padded the same
  // way, so the archive stays whole, and then throws kvn::exceptions::error with
  // the thread's last error. Other errors: "output stream not set", 232 "Output
  // stream was already closed", "File size overflows tar buffer" for a size or time
  // of 8^11 or more.
  void add_file(std::istream& in, const basic_file_info& info) override;

 private:
  void add_entry(std::istream& in, const basic_file_info& info, char type);
  void check_output();
  void write_zeros(std::int64_t count);
  std::ostream* out_;
};

}  // namespace kvn::packers

namespace kvn::kestrox {

// The reporter's tar archive over an output stream.
class Tar : public kvn::packers::tar_archiver {
 public:
  explicit Tar(std::ostream* out) : tar_archiver(out) {}
};

}  // namespace kvn::kestrox
