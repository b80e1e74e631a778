// Test helpers that read what the packer makes: a gzip member decoded with zlib
// (header fields and trailer checked by zlib itself), and the entries of a tar
// archive read by the format's rules, independently of the writer.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvn::kestrox::testing {

struct gunzipped {
  std::string data;
  std::string name;  // the header's file name
  bool complete = false;  // the member ended with its trailer
};

inline gunzipped gunzip(const std::string& gz) {
  gunzipped out;
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2");
  char name[1024] = {};
  gz_header header{};
  header.name = reinterpret_cast<Bytef*>(name);
  header.name_max = sizeof name - 1;
  inflateGetHeader(&zs, &header);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  char buffer[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.data.append(buffer, sizeof buffer - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  out.complete = rc == Z_STREAM_END && zs.avail_in == 0;
  out.name = name;
  inflateEnd(&zs);
  return out;
}

struct tar_entry {
  std::string header;  // the 512 header bytes
  std::string name;    // the header's name field up to its first zero byte
  char type = 0;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  std::string data;
};

struct tar_listing {
  std::vector<tar_entry> entries;
  std::size_t end_blocks = 0;  // zero blocks after the last entry
  bool aligned = true;         // the archive is a whole number of blocks
};

inline std::uint64_t octal_field(const std::string& header, std::size_t offset, std::size_t length) {
  return std::strtoull(header.substr(offset, length).c_str(), nullptr, 8);
}

// Reads entries until the first zero block; a truncated archive throws.
inline tar_listing read_tar(const std::string& archive) {
  tar_listing out;
  out.aligned = archive.size() % 512 == 0;
  std::size_t at = 0;
  while (at + 512 <= archive.size()) {
    const std::string header = archive.substr(at, 512);
    if (header == std::string(512, '\0')) break;
    tar_entry entry;
    entry.header = header;
    entry.name = header.substr(0, header.find('\0') < 100 ? header.find('\0') : 100);
    entry.type = header[156];
    entry.size = octal_field(header, 124, 12);
    entry.mtime = octal_field(header, 136, 12);
    at += 512;
    if (at + entry.size > archive.size()) throw std::runtime_error("tar entry runs past the archive");
    entry.data = archive.substr(at, entry.size);
    at += (entry.size + 511) / 512 * 512;
    out.entries.push_back(std::move(entry));
  }
  for (; at + 512 <= archive.size(); at += 512) {
    if (archive.compare(at, 512, std::string(512, '\0')) != 0) throw std::runtime_error("data after the end block");
    ++out.end_blocks;
  }
  return out;
}

}  // namespace kvn::kestrox::testing
