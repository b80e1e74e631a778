// A one-member gzip stream over a CGenericFile. Write mode writes the header, feeds
// the data through raw deflate into a 16 KiB buffer that goes to the file whenever it
// fills, and keeps the CRC-32 and the length of the data deflate consumed; read mode
// sets up raw inflate and parses the header. Results are zlib codes; a failure of the
// file is -1 with the file's Win32 code in its last_error. A failure stays: later
// writes take nothing, finishing returns it, and no trailer follows it.
#pragma once

#include <cstdint>

#include <zlib.h>

#include "framework/root/generic_file.h"

namespace kvn::root {

inline constexpr std::uint32_t gz_buffer_size = 0x4000;
inline constexpr std::uint64_t gz_largest_piece = 0x80000000ull;

// gz_state::status bits.
inline constexpr std::uint32_t gz_not_gzip = 0x1;
inline constexpr std::uint32_t gz_allow_reserved_flags = 0x2;

struct gz_state {
  z_stream zs;
  std::int32_t last_result;
  std::int32_t input_ended;
  CGenericFile* file;  // borrowed
  std::uint8_t* in_buffer;
  std::uint8_t* out_buffer;
  std::uint32_t crc;
  std::uint32_t status;
  char mode;
  std::int64_t data_start;
  std::int64_t bytes_in;
  std::int64_t bytes_out;
  bool zlib_ready;
};

// A non-null name opens for writing (an empty one writes no name), null for reading.
// Null when `file` is null or memory or zlib fails. A failed header write is left in
// the file's last_error.
gz_state* gz_open(CGenericFile* file, const char* name);
// Writes `length` bytes in pieces of at most 2 GiB: the last piece's result.
std::int32_t gz_write(gz_state* stream, const void* data, std::int64_t length);
// One piece: the bytes deflate took (0x7FFFFFFF for a full 2 GiB piece), -2 for a null
// or read-mode stream.
std::int32_t gz_write_chunk(gz_state* stream, const void* data, std::uint32_t length, std::int64_t* consumed);
// Flushes deflate into the file: 0 when all output is there, -2 for a null or
// read-mode stream, -1 after a file failure, else the zlib error.
std::int32_t gz_finish(gz_state* stream);
// Releases the stream (not the file): a negative last result first, else the result
// of ending deflate or inflate.
std::int32_t gz_close(gz_state* stream);
// The full close of a write-mode stream: gz_finish, the trailer only when that
// succeeded, then gz_close. 0 on success; the first failure otherwise (-1 when the
// trailer could not be written).
std::int32_t gz_finish_close(gz_state* stream);

}  // namespace kvn::root
