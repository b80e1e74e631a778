/*
 * Reads and stores Windows-style file metadata on a Linux host. What the host's stat data can
 * express comes from statx; the other attribute bits and a set creation time live in two extended
 * attributes. Reads by path or by descriptor both end in fill, which merges the two sources, and
 * the store functions write the values that fill later picks up. The functions taking a path first
 * ask owners_rights and give EACCES when it refuses. Results are 0 or an errno value.
 */
#include "platform/files/detail/file_metadata.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/no_magic_links.h"
#include "platform/base/owners_rights.h"
#include "platform/files/files.h"
#include "platform/system/system_time.h"

namespace kvn::platform::detail {

namespace {

// These names are part of what is kept on disk: after a rename, values stored earlier would no
// longer be found and reads would use the fallbacks.
constexpr const char* attributes_xattr = "user.kvn.attributes";
constexpr const char* creation_xattr = "user.kvn.creation_time";

// The attributes kept beside the mode.
constexpr DWORD stored_mask = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                              FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE;

// The extended attributes are read from `fd_for_xattr` when it is an open file, else
// from `path_for_xattr` (its last link followed when `follow_xattr_path`: a path through
// a descriptor reaches the entry the descriptor holds).
int fill(int dirfd, const char* path, int flags, int fd_for_xattr, const std::string& path_for_xattr,
         file_metadata& out, bool follow_xattr_path = false) {
  // Only a failed statx makes the call fail, and it leaves `out` untouched. A missing extended
  // attribute is no error.
  struct statx sx {};
  if (statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return errno;
  struct stat st {};
  st.st_mode = sx.stx_mode;
  bool is_link = S_ISLNK(sx.stx_mode);

  std::uint32_t stored = 0;
  std::uint64_t creation = 0;
  ssize_t got_attributes, got_creation;
  if (fd_for_xattr >= 0) {
    got_attributes = fgetxattr(fd_for_xattr, attributes_xattr, &stored, sizeof stored);
    got_creation = fgetxattr(fd_for_xattr, creation_xattr, &creation, sizeof creation);
  } else if (follow_xattr_path) {
    got_attributes = getxattr(path_for_xattr.c_str(), attributes_xattr, &stored, sizeof stored);
    got_creation = getxattr(path_for_xattr.c_str(), creation_xattr, &creation, sizeof creation);
  } else {
    got_attributes = lgetxattr(path_for_xattr.c_str(), attributes_xattr, &stored, sizeof stored);
    got_creation = lgetxattr(path_for_xattr.c_str(), creation_xattr, &creation, sizeof creation);
  }
  // A stored value counts only at its exact size; an absent one gives -1, and the defaults apply.
  out.attributes = attributes_from(st, stored, got_attributes == sizeof stored, is_link);
  auto ts = [](const struct statx_timestamp& t) {
    return filetime_from_unix(t.tv_sec, t.tv_nsec);
  };
  out.last_access = ts(sx.stx_atime);
  out.last_write = ts(sx.stx_mtime);
  // A stored time wins, then the birth time if the filesystem reported one, else the last write,
  // which must therefore be set before this.
  if (got_creation == sizeof creation)
    out.creation = creation;
  else if (sx.stx_mask & STATX_BTIME)
    out.creation = ts(sx.stx_btime);
  else
    out.creation = out.last_write;
  out.size = S_ISDIR(sx.stx_mode) ? 0 : sx.stx_size;
  out.links = sx.stx_nlink;
  out.index = sx.stx_ino;
  // Folds the device number into 32 bits: major 8, minor 1 gives 8388608 ^ 1 = 8388609.
  out.volume = static_cast<std::uint32_t>((static_cast<std::uint64_t>(sx.stx_dev_major) << 20) ^ sx.stx_dev_minor);
  out.is_directory = S_ISDIR(sx.stx_mode);
  return 0;
}

}  // namespace

// Only the owner's write bit decides, so mode 0464 is read-only too.
bool is_read_only(const struct stat& st) { return !S_ISDIR(st.st_mode) && !(st.st_mode & S_IWUSR); }

// Without a stored value, a 0444 file gets ARCHIVE and READONLY. A stored 0 on a writable file
// leaves no bit set and becomes NORMAL, which thus never joins another attribute.
DWORD attributes_from(const struct stat& st, DWORD stored, bool has_stored, bool is_link) {
  DWORD attributes = has_stored ? (stored & stored_mask) : (S_ISDIR(st.st_mode) ? 0 : FILE_ATTRIBUTE_ARCHIVE);
  if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (is_read_only(st) && !is_link) attributes |= FILE_ATTRIBUTE_READONLY;
  if (is_link) attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  return attributes;
}

int read_metadata(int fd, file_metadata& out) { return fill(fd, "", AT_EMPTY_PATH, fd, {}, out); }

namespace {

// The entry `host_path` names, resolved as the thread's identity may (no_magic_links.h).
int fill_reached(const std::string& host_path, bool follow, file_metadata& out) {
  const reached_entry entry(host_path, follow);
  if (entry.fd() < 0) {
    // No descriptor and no error means the entry is looked up by its plain path.
    if (entry.error() != 0) return entry.error();
    return fill(AT_FDCWD, host_path.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW, -1, host_path, out);
  }
  return fill(entry.fd(), "", AT_EMPTY_PATH, -1, entry.path(), out, true);
}

}  // namespace

int read_metadata(const std::string& host_path, file_metadata& out) {
  const owners_rights rights(host_path);
  if (rights.refused()) return EACCES;
  int rc = fill_reached(host_path, true, out);
  if (rc == ENOENT) {
    // A dangling link still is an entry of its folder.
    struct stat st {};
    // If the unfollowed look fails as well, the first ENOENT stands.
    if (stat_reached(host_path, st, false) == 0) return fill_reached(host_path, false, out);
  }
  return rc;
}

int read_link_metadata(const std::string& host_path, file_metadata& out) {
  const owners_rights rights(host_path);
  if (rights.refused()) return EACCES;
  return fill_reached(host_path, false, out);
}

int store_attributes(const std::string& host_path, DWORD attributes) {
  const owners_rights rights(host_path);
  if (rights.refused()) return EACCES;
  struct stat st {};
  if (stat(host_path.c_str(), &st) != 0) return errno;
  std::uint32_t stored = attributes & stored_mask;
  // A read-only file refuses new extended attributes: lift the bit while storing.
  if (!(st.st_mode & S_IWUSR)) chmod(host_path.c_str(), st.st_mode | S_IWUSR);
  // A failure is kept rather than returned at once, because the chmod below must still put the
  // mode right.
  int rc = setxattr(host_path.c_str(), attributes_xattr, &stored, sizeof stored, 0) == 0 ? 0 : errno;
  // Drops the file type but keeps the special bits. READONLY turns 0664 into 0444, its absence
  // turns 0444 into 0644; a directory gets its old mode back.
  mode_t mode = st.st_mode & 07777;
  if (!S_ISDIR(st.st_mode)) {
    if (attributes & FILE_ATTRIBUTE_READONLY)
      mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    else
      mode |= S_IWUSR;
  }
  if (chmod(host_path.c_str(), mode) != 0 && rc == 0) rc = errno;
  return rc;
}

int store_creation_time(const std::string& host_path, std::uint64_t value) {
  const owners_rights rights(host_path);
  if (rights.refused()) return EACCES;
  if (setxattr(host_path.c_str(), creation_xattr, &value, sizeof value, 0) == 0) return 0;
  int rc = errno;
  struct stat st {};
  // Only a refusal on a file without the owner's write bit is worth a second try; otherwise the
  // first error is returned.
  if (rc != EACCES || stat(host_path.c_str(), &st) != 0 || (st.st_mode & S_IWUSR)) return rc;
  // A read-only file refuses new extended attributes: lift the bit while storing.
  chmod(host_path.c_str(), (st.st_mode & 07777) | S_IWUSR);
  // The result is taken before the mode is restored, as that chmod may overwrite errno.
  rc = setxattr(host_path.c_str(), creation_xattr, &value, sizeof value, 0) == 0 ? 0 : errno;
  chmod(host_path.c_str(), st.st_mode & 07777);
  return rc;
}

}  // namespace kvn::platform::detail
