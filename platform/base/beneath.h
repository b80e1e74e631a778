// Acting on a drive's files without being led out of the drive. A mapped path is
// resolved again, one component at a time, from a descriptor of its drive's folder
// (openat with O_NOFOLLOW, each link read from the descriptor of that very link and
// followed only while it stays inside the drive), and the act then names its last
// component relative to the descriptor of the folder that holds it (openat, mkdirat,
// unlinkat, renameat). So a link swapped into the path after `path_mapper::map` looked
// at it can't make a create, open, rename or delete act outside the drive.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/base/path_mapper.h"

namespace kvn::platform {

// An entry of a drive: the descriptor of the folder that holds it and its name there
// ("." for the drive's root or a folder named through a link or "..").
struct drive_entry {
  drive_entry() = default;
  drive_entry(const drive_entry&) = delete;
  drive_entry& operator=(const drive_entry&) = delete;
  ~drive_entry();

  int folder = -1;
  std::string name;
};

// Resolves `mapped` beneath its drive's folder. Links on the way are followed while
// they stay in the drive (relative ones, and absolute ones into the drive's folder);
// a link as the last component only when `follow_last`. An absent last component is
// fine (the act decides). Returns 0 or an errno value: EXDEV when the path leads out
// of its drive or names no drive (Z:), ELOOP, ENOENT, ENOTDIR, ...
int resolve_beneath(const mapped_path& mapped, bool follow_last, drive_entry& out);

// The same from a descriptor of the drive's folder already open: `drive` is the drive
// folder's host path (absolute links are judged against it), `below` the path under it
// ("" or starting with '/'). A path ending in "/." gives the folder it names ("." as the
// name).
int resolve_beneath_at(int drive_fd, const std::string& drive, std::string_view below, bool follow_last,
                       drive_entry& out);

// Opens `mapped` beneath its drive with `flags` (O_NOFOLLOW and O_CLOEXEC are added;
// without O_CREAT, links are followed as resolve_beneath does). A path that leads out
// of its drive fails with EACCES, except that when `outside` is given an open that
// neither writes nor creates nor truncates opens the host path as the host resolves it
// (reading outside the machine is allowed, as Z: allows it) and sets *outside.
// Returns a descriptor, or -1 with errno.
int open_beneath(const mapped_path& mapped, int flags, mode_t mode, bool* outside = nullptr);

// mkdirat, unlinkat (a folder when `directory`) and renameat beneath the drives of the
// paths; the last component is never followed. `to_name`, when not empty, replaces the
// target's last name. Return 0 or an errno value (EACCES when a path leads out of its
// drive).
// The host path whose rights a process takes to act on `mapped` (owners_rights.h): its
// drive's folder, or the host path itself for Z:.
const std::string& rights_path(const mapped_path& mapped);

int mkdir_beneath(const mapped_path& mapped, mode_t mode);
int unlink_beneath(const mapped_path& mapped, bool directory);
int rename_beneath(const mapped_path& from, const mapped_path& to, const std::string& to_name = {});

}  // namespace kvn::platform
