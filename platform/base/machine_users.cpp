#include "platform/base/machine_users.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace kvn::platform {

namespace {

// The access ACL's form in its extended attribute: a version word, then entries of a
// tag, a permission set and an id, all little-endian.
constexpr char kAclAttribute[] = "system.posix_acl_access";
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;
// Write and search: what using the machine folder takes (making and entering its places).
constexpr unsigned kWriteAndSearch = 02 | 01;

struct acl_entry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};

std::uint32_t little_endian(const unsigned char* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// The folder's access ACL entries; empty when it has none (or its file system keeps
// none); false when it can't be read or is not of the known form.
bool read_acl(int folder_fd, std::vector<acl_entry>& entries) {
  entries.clear();
  const std::string path = "/proc/self/fd/" + std::to_string(folder_fd);
  std::vector<unsigned char> bytes(4 + 8 * 32);
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t n = ::getxattr(path.c_str(), kAclAttribute, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.resize(static_cast<std::size_t>(n));
      break;
    }
    if (errno == ENODATA || errno == EOPNOTSUPP) return true;
    if (errno != ERANGE) return false;
    const ssize_t size = ::getxattr(path.c_str(), kAclAttribute, nullptr, 0);
    if (size < 0 || size > (1 << 20)) return false;
    bytes.assign(static_cast<std::size_t>(size), 0);
  }
  if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0 || little_endian(bytes.data(), 4) != kAclVersion) return false;
  for (std::size_t at = 4; at < bytes.size(); at += 8)
    entries.push_back({static_cast<std::uint16_t>(little_endian(&bytes[at], 2)),
                       static_cast<std::uint16_t>(little_endian(&bytes[at + 2], 2)), little_endian(&bytes[at + 4], 4)});
  return true;
}

bool has_group(const machine_user& user, gid_t group) {
  return user.gid == group || std::find(user.groups.begin(), user.groups.end(), group) != user.groups.end();
}

bool grants(unsigned perm) { return (perm & kWriteAndSearch) == kWriteAndSearch; }

// The kernel's check of write and search on a folder of `st` with the ACL `acl` (empty:
// the mode bits alone) for `user`, who is not its owner.
bool may_write_and_enter(const struct stat& st, const std::vector<acl_entry>& acl, const machine_user& user) {
  if (acl.empty()) {
    const unsigned bits = has_group(user, st.st_gid) ? (st.st_mode >> 3) & 07 : st.st_mode & 07;
    return grants(bits);
  }
  unsigned mask = 07;
  for (const acl_entry& e : acl)
    if (e.tag == kMask) mask = e.perm;
  for (const acl_entry& e : acl)
    if (e.tag == kUser && e.id == user.uid) return grants(e.perm & mask);
  bool in_a_group = false;
  for (const acl_entry& e : acl) {
    const bool matches = (e.tag == kGroupObj && has_group(user, st.st_gid)) || (e.tag == kGroup && has_group(user, e.id));
    if (!matches) continue;
    if (grants(e.perm & mask)) return true;
    in_a_group = true;
  }
  if (in_a_group) return false;
  for (const acl_entry& e : acl)
    if (e.tag == kOther) return grants(e.perm);
  return false;
}

}  // namespace

machine_user this_process_user() {
  machine_user user{::geteuid(), ::getegid(), {}};
  for (int tries = 0; tries < 4; ++tries) {
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) break;
    user.groups.resize(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, user.groups.data());
    if (got >= 0) {
      user.groups.resize(static_cast<std::size_t>(got));
      return user;
    }
    if (errno != EINVAL) break;  // EINVAL: the groups grew meanwhile
  }
  user.groups.clear();
  return user;
}

std::optional<machine_user> peer_user(int connection) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return std::nullopt;
  machine_user user{peer.uid, peer.gid, std::vector<gid_t>(64)};
  for (;;) {
    socklen_t size = static_cast<socklen_t>(user.groups.size() * sizeof(gid_t));
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERGROUPS, user.groups.data(), &size) == 0) {
      user.groups.resize(size / sizeof(gid_t));
      return user;
    }
    if (errno != ERANGE || size <= user.groups.size() * sizeof(gid_t)) return std::nullopt;
    user.groups.resize(size / sizeof(gid_t));
  }
}

namespace {

constexpr const char* kProtectedHardlinks = "/proc/sys/fs/protected_hardlinks";
std::atomic<const char*> protected_hardlinks_file{kProtectedHardlinks};
// -1 not read yet, else 0 or 1.
std::atomic<int> protected_hardlinks{-1};

}  // namespace

bool hard_links_protected() {
  int known = protected_hardlinks.load(std::memory_order_acquire);
  if (known < 0) {
    char text[4] = {};
    const int fd = ::open(protected_hardlinks_file.load(), O_RDONLY | O_CLOEXEC);
    ssize_t got = -1;
    if (fd >= 0) {
      got = ::read(fd, text, sizeof text - 1);
      ::close(fd);
    }
    known = got >= 1 && text[0] == '1' && (got == 1 || text[1] == '\n') ? 1 : 0;
    protected_hardlinks.store(known, std::memory_order_release);
  }
  return known == 1;
}

void read_hard_links_protection_again() { protected_hardlinks.store(-1, std::memory_order_release); }

void set_protected_hardlinks_file_for_testing(const char* path) {
  protected_hardlinks_file.store(path != nullptr ? path : kProtectedHardlinks);
  protected_hardlinks.store(-1, std::memory_order_release);
}

bool may_use_machine_folder(int folder_fd, const machine_user& user) {
  struct stat st{};
  if (::fstat(folder_fd, &st) != 0) return false;
  if (user.uid == 0 || user.uid == st.st_uid) return true;
  if (!hard_links_protected()) return false;
  // Opened by its owner: the group's or others' write (with an ACL, the group class is its mask).
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return false;
  std::vector<acl_entry> acl;
  if (!read_acl(folder_fd, acl)) return false;
  return may_write_and_enter(st, acl, user);
}

}  // namespace kvn::platform
