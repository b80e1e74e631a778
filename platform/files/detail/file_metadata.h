// Windows attributes and times of host files: the read-only attribute is the
// owner's write permission, other attributes and a set creation time live in
// extended attributes, and an unset creation time is the host's birth time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/base/win_types.h"

namespace kvn::platform::detail {

struct file_metadata {
  DWORD attributes = 0;
  std::uint64_t creation = 0;
  std::uint64_t last_access = 0;
  std::uint64_t last_write = 0;
  std::uint64_t size = 0;
  std::uint64_t links = 0;
  std::uint64_t index = 0;
  std::uint32_t volume = 0;
  bool is_directory = false;
};

// Reads a file's metadata through a descriptor or a path (links are followed;
// a dangling link reports the link). Return an errno value, 0 on success.
int read_metadata(int fd, file_metadata& out);
int read_metadata(const std::string& host_path, file_metadata& out);
// The metadata of the symbolic link at `host_path` itself (never followed).
int read_link_metadata(const std::string& host_path, file_metadata& out);

// Attributes from a stat result and the stored extra attributes.
DWORD attributes_from(const struct stat& st, DWORD stored, bool has_stored, bool is_link);

// Stores attributes: the read-only bit as the write permission, the rest in an
// extended attribute. Returns an errno value, 0 on success.
int store_attributes(const std::string& host_path, DWORD attributes);

// Stores a creation time (FILETIME value). Returns an errno value, 0 on success.
int store_creation_time(const std::string& host_path, std::uint64_t value);

// True when the host file is read-only in the Windows sense.
bool is_read_only(const struct stat& st);

}  // namespace kvn::platform::detail
