// Listing a folder held by a descriptor, through a descriptor of its own.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace kvn::platform::detail {

// Calls `visit(entry)` for every entry of the folder open as `dirfd` but "." and "..".
// The listing opens the folder again ("." relative to `dirfd`), so `dirfd` may be an
// O_PATH descriptor and keeps its own offset; `visit` names entries relative to `dirfd`.
// False when the folder can't be listed.
template <typename Visit>
bool for_each_entry(int dirfd, Visit&& visit) {
  if (dirfd < 0) return false;
  const int listing = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
  if (dir == nullptr) {
    if (listing >= 0) ::close(listing);
    return false;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    visit(*entry);
  }
  ::closedir(dir);
  return true;
}

}  // namespace kvn::platform::detail
