/*
 * Writes gzip streams with zlib's raw deflate and parses the gzip header when a stream is opened
 * for reading. gz_open writes or checks the header, gz_write feeds data through gz_write_chunk
 * into a fixed output buffer, and gz_finish_close drains the buffer, adds the trailer and frees
 * the state. last_result carries the outcome between calls: once it is negative, writing takes
 * nothing more. The CGenericFile is used but never closed here.
 */
#include "framework/root/gzip_stream.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "framework/root/gzip_crc.h"

namespace kvn::root {
namespace {

constexpr std::uint32_t kWriteFault = 29;
constexpr int kEndOfInput = -1;

// Works on a half-built state: zlib_ready tells whether zlib has anything to end, and free accepts
// null buffers. The state comes from calloc, so it goes back through free.
void release(gz_state* s) {
  if (s->zlib_ready) {
    if (s->mode == 'w') deflateEnd(&s->zs);
    else inflateEnd(&s->zs);
  }
  std::free(s->in_buffer);
  std::free(s->out_buffer);
  std::free(s);
}

// Writes through the file: true when every byte was taken. A short write sets 29.
bool write_all(CGenericFile* file, const void* data, std::uint64_t length) {
  std::uint64_t n = length;
  if (!file->Write(data, &n)) return false;
  if (n != length) {
    file->last_error = static_cast<std::int32_t>(kWriteFault);
    return false;
  }
  return true;
}

// Refills the input buffer behind `keep` leftover bytes. False when the file gave nothing.
bool fill_input(gz_state* s, std::uint32_t keep) {
  std::uint64_t n = gz_buffer_size - keep;
  bool ok = s->file->Read(s->in_buffer + keep, &n);
  if (!ok || n == 0) {
    s->input_ended = 1;
    // Running dry before the file's size is a failure; reaching the real end just sets
    // input_ended. avail_in stays as it was, which check_header uses to see a single leftover
    // byte.
    if (s->file->position < s->file->size) s->last_result = -1;
    return false;
  }
  s->zs.next_in = s->in_buffer;
  s->zs.avail_in = keep + static_cast<uInt>(n);
  return true;
}

int next_byte(gz_state* s) {
  if (s->input_ended) return kEndOfInput;
  if (s->zs.avail_in == 0 && !fill_input(s, 0)) return kEndOfInput;
  --s->zs.avail_in;
  return *s->zs.next_in++;
}

void check_header(gz_state* s) {
  if (s->zs.avail_in < 2) {
    std::uint32_t keep = s->zs.avail_in;
    // Moves a lone unread byte to the front so the refill lands right behind it and both signature
    // bytes are adjacent.
    if (keep == 1) s->in_buffer[0] = *s->zs.next_in;
    s->zs.next_in = s->in_buffer;
    if (!s->input_ended) fill_input(s, keep);
    if (s->zs.avail_in < 2) {
      // One byte can't be a gzip signature, so the input is marked as not gzip. Empty input is not
      // marked.
      if (s->zs.avail_in == 1) s->status |= gz_not_gzip;
      else s->status &= ~gz_not_gzip;
      return;
    }
  }
  // Nothing has been consumed at this point, so input without the signature stays in the buffer
  // from its first byte.
  if (s->zs.next_in[0] != 0x1F || s->zs.next_in[1] != 0x8B) {
    s->status |= gz_not_gzip;
    return;
  }
  s->zs.next_in += 2;
  s->zs.avail_in -= 2;
  int method = next_byte(s);
  int flags = next_byte(s);
  if (method != 8 || (flags != kEndOfInput && (flags & 0xE0) && !(s->status & gz_allow_reserved_flags))) {
    s->last_result = Z_DATA_ERROR;
    return;
  }
  bool ended = flags == kEndOfInput;
  // Skips the six fixed bytes after the flags: modification time, extra flags and operating
  // system.
  for (int i = 0; i < 6 && !ended; ++i) ended = next_byte(s) == kEndOfInput;
  if (!ended && (flags & 0x04)) {
    int lo = next_byte(s);
    int hi = next_byte(s);
    ended = lo == kEndOfInput || hi == kEndOfInput;
    // The extra field's length is little-endian: bytes 0x34 and 0x02 mean 564 bytes to skip.
    for (int n = ended ? 0 : lo | (hi << 8); n > 0 && !ended; --n) ended = next_byte(s) == kEndOfInput;
  }
  // The name and then the comment, each present if its flag is set and ended by a zero byte.
  for (int bit : {0x08, 0x10}) {
    if (ended || !(flags & bit)) continue;
    for (;;) {
      int c = next_byte(s);
      if (c == kEndOfInput) {
        ended = true;
        break;
      }
      if (c == 0) break;
    }
  }
  if (!ended && (flags & 0x02)) ended = next_byte(s) == kEndOfInput || next_byte(s) == kEndOfInput;
  // Input that ends inside the header is a data error, even when the file itself reported no
  // failure.
  s->last_result = ended ? Z_DATA_ERROR : 0;
}

}  // namespace

// A non-null name opens for writing, null for reading; an empty name writes a header without a
// name field. Null is returned for a missing file or a failed set-up. calloc also leaves zlib's
// allocator fields null, which selects its default allocator.
gz_state* gz_open(CGenericFile* file, const char* name) {
  if (!file) return nullptr;
  auto* s = static_cast<gz_state*>(std::calloc(1, sizeof(gz_state)));
  if (!s) return nullptr;
  s->mode = name ? 'w' : 'r';
  bool ok;
  if (s->mode == 'w') {
    // Negative window bits select raw deflate, because the gzip header and trailer are written by
    // this code.
    ok = deflateInit2(&s->zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    s->zlib_ready = ok;
    s->out_buffer = static_cast<std::uint8_t*>(std::malloc(gz_buffer_size));
    s->zs.next_out = s->out_buffer;
    ok = ok && s->out_buffer;
  } else {
    s->in_buffer = static_cast<std::uint8_t*>(std::malloc(gz_buffer_size));
    s->zs.next_in = s->in_buffer;
    s->zs.avail_in = 0;
    ok = inflateInit2(&s->zs, -15) == Z_OK;
    s->zlib_ready = ok;
    ok = ok && s->in_buffer;
  }
  if (!ok) {
    release(s);
    return nullptr;
  }
  s->zs.avail_out = gz_buffer_size;
  s->file = file;
  if (s->mode == 'w') {
    std::size_t n = std::strlen(name);
    const std::uint8_t header[10] = {0x1F, 0x8B, 8, static_cast<std::uint8_t>(n ? 0x08 : 0), 0, 0, 0, 0, 0, 0x0A};
    // A failed header write stays in the file's last_error for the caller to see.
    if (write_all(file, header, sizeof header) && n > 0) write_all(file, name, n + 1);
  } else {
    check_header(s);
    // The file has been read ahead, so the unread bytes are subtracted: a position of 1000 with
    // 990 left gives 10.
    s->data_start = static_cast<std::int64_t>(file->position) - static_cast<std::int64_t>(s->zs.avail_in);
  }
  return s;
}

std::int32_t gz_write_chunk(gz_state* s, const void* data, std::uint32_t length, std::int64_t* consumed) {
  if (!s || s->mode != 'w') return Z_STREAM_ERROR;
  if (consumed) *consumed = 0;
  // After a failure nothing more is taken, so the output never skips or repeats bytes.
  if (s->last_result < 0) return 0;
  s->zs.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  s->zs.avail_in = length;
  while (s->zs.avail_in > 0) {
    if (s->zs.avail_out > 0) {
      // Adding the amount available before the call and subtracting what remains after it leaves
      // just the bytes deflate used or produced.
      s->bytes_in += s->zs.avail_in;
      s->bytes_out += s->zs.avail_out;
      int r = deflate(&s->zs, Z_NO_FLUSH);
      s->bytes_in -= s->zs.avail_in;
      s->bytes_out -= s->zs.avail_out;
      s->last_result = r;
      if (r != Z_OK) break;
      continue;
    }
    // The buffer is written just when full; a partly filled one waits for the next chunk or
    // gz_finish.
    if (!write_all(s->file, s->out_buffer, gz_buffer_size)) {
      s->last_result = -1;
      break;
    }
    s->zs.next_out = s->out_buffer;
    s->zs.avail_out = gz_buffer_size;
  }
  std::uint32_t taken = length - s->zs.avail_in;
  // Covers just the bytes deflate accepted, so the checksum matches the stream after an early stop
  // too.
  s->crc = gzip_crc32(s->crc, data, taken);
  s->zs.next_in = nullptr;
  s->zs.avail_in = 0;
  if (consumed) *consumed = taken;
  return taken > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<std::int32_t>(taken);
}

// Splits lengths beyond zlib's 32-bit counter into pieces and stops at the first one not fully
// taken. The return value is that of the last piece, not a total.
std::int32_t gz_write(gz_state* s, const void* data, std::int64_t length) {
  if (!s || s->mode != 'w') return Z_STREAM_ERROR;
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint64_t left = length > 0 ? static_cast<std::uint64_t>(length) : 0;
  std::int32_t result = 0;
  while (left > 0) {
    std::uint64_t piece = left < gz_largest_piece ? left : gz_largest_piece;
    std::int64_t took = 0;
    result = gz_write_chunk(s, p, static_cast<std::uint32_t>(piece), &took);
    if (result < 1 || static_cast<std::uint64_t>(took) < piece || static_cast<std::uint64_t>(took) == left) {
      return result;
    }
    p += took;
    left -= static_cast<std::uint64_t>(took);
  }
  return result;
}

std::int32_t gz_finish(gz_state* s) {
  if (!s || s->mode != 'w') return Z_STREAM_ERROR;
  if (s->last_result < 0) return s->last_result;
  s->zs.next_in = nullptr;
  s->zs.avail_in = 0;
  bool done = false;
  for (;;) {
    std::uint32_t pending = gz_buffer_size - s->zs.avail_out;
    if (pending) {
      if (!write_all(s->file, s->out_buffer, pending)) {
        s->last_result = -1;
        return -1;
      }
      s->zs.next_out = s->out_buffer;
      s->zs.avail_out = gz_buffer_size;
    }
    // done is set before the last output is written, so the loop makes one more pass to flush it
    // and then leaves here.
    if (done) break;
    s->bytes_out += s->zs.avail_out;
    int r = deflate(&s->zs, Z_FINISH);
    s->bytes_out -= s->zs.avail_out;
    // With nothing pending, Z_BUF_ERROR just means deflate had no more to do.
    if (pending == 0 && r == Z_BUF_ERROR) r = Z_OK;
    s->last_result = r;
    done = s->zs.avail_out != 0 || r == Z_STREAM_END;
    if (r != Z_OK && r != Z_STREAM_END) break;
  }
  return s->last_result == Z_STREAM_END ? 0 : s->last_result;
}

std::int32_t gz_close(gz_state* s) {
  if (!s) return Z_STREAM_ERROR;
  int ending = 0;
  if (s->zlib_ready) {
    ending = s->mode == 'w' ? deflateEnd(&s->zs) : inflateEnd(&s->zs);
    // Cleared so that release doesn't end the zlib stream a second time.
    s->zlib_ready = false;
  }
  std::int32_t last = s->last_result;
  release(s);
  return last < 0 ? last : ending;
}

std::int32_t gz_finish_close(gz_state* s) {
  if (!s) return Z_STREAM_ERROR;
  std::int32_t result = gz_finish(s);
  if (result == 0) {
    CGenericFile* file = s->file;
    // The trailer is the CRC followed by the uncompressed length modulo 2^32. last_error is
    // checked as well, because WriteUInt32LE can return true after a byte was not taken.
    bool ok = file->WriteUInt32LE(s->crc) && file->last_error == 0;
    ok = ok && file->WriteUInt32LE(static_cast<std::uint32_t>(s->bytes_in)) && file->last_error == 0;
    if (!ok) {
      s->last_result = -1;
      result = -1;
    }
  }
  // The state is freed whatever happened before, so s must not be used afterwards. The first
  // failure is the one returned.
  std::int32_t closed = gz_close(s);
  return result != 0 ? result : closed;
}

}  // namespace kvn::root
