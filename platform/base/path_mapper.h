// Windows paths onto the machine's host folders and back. Drive letters map to
// the machine's drive folders (C: to drive_c/), Z: to the host's root, read-only.
// Paths are normalised as Win32 does ('/' and '\', '.', '..' that never leaves
// its drive, trailing dots and spaces), relative ones against the process's
// current directory. Names are matched case-insensitively through the fold table
// of platform/base/case_fold.h, component by component, so an existing file is always
// found under any spelling and no second spelling is ever created.
// Differences from Windows: UNC paths name no network share (ERROR_BAD_NETPATH);
// there are no per-drive current directories; short (8.3) names do not exist.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"

namespace kvn::platform {

// Where a Windows path leads on the host.
struct mapped_path {
  // Host path. Existing components carry their host spelling; from the first
  // absent component on, the caller's spelling.
  std::string host;
  // The normalised Windows path (drive form, without a "\\?\" prefix).
  std::wstring windows;
  // The named file or folder exists.
  bool exists = false;
  // The named file or folder is a folder (only meaningful when it exists).
  bool is_directory = false;
  // Nothing may be written here: Z:, or a place that resolves outside the machine.
  // Only a first answer: the acts themselves resolve again beneath the drive
  // (platform/base/beneath.h).
  bool read_only = false;
  // The host folder of the path's drive (empty for Z:): every create, open, rename
  // and delete resolves beneath it.
  std::string drive;
  // The path by which the drive's folder is opened: below the machine folder's held
  // descriptor (machine::held_path) for the current machine's mapper, `drive` otherwise.
  std::string drive_access;
  // The path by which `host` is reached: below `drive_access` for a drive path (so a
  // machine folder swapped for a link after the machine started changes nothing it
  // leads to), `host` itself for Z:. Every look at and change of the entry by path
  // (listings, stats, attributes, links, free space, the loader) goes through it;
  // `host` is what messages name and what Windows forms are made from.
  std::string reach;
};

class path_mapper {
 public:
  // The mapper of this process's machine.
  static path_mapper& current();

  // A mapper over the machine folder `machine_root`; the current directory starts
  // as the Windows form of the host's.
  explicit path_mapper(const std::string& machine_root);
  // A mapper over the machine folder `machine_root` (canonical) that reaches it by
  // `access`, a path through the folder's held descriptor.
  path_mapper(const std::string& machine_root, const std::string& access);

  // GetFullPathNameW's form of `path`: ERROR_SUCCESS, or ERROR_INVALID_NAME for an
  // empty or malformed path. "\\?\" paths are returned unchanged. A reserved device
  // name as the last component (see is_reserved_device_name; with or without an
  // extension, in any folder) gives the device: "\\.\NUL".
  DWORD full_path(std::wstring_view path, std::wstring& out) const;

  // Maps a Windows path (absolute or relative) to the host. Returns ERROR_SUCCESS
  // (also when only the last component is absent: see `exists`), or
  // ERROR_PATH_NOT_FOUND (a folder on the way is absent or a file, an unknown
  // drive, an empty path), ERROR_INVALID_NAME (a character Windows forbids in
  // names, and "/" inside a component of a "\\?\" path), ERROR_BAD_NETPATH (UNC) or
  // ERROR_FILE_NOT_FOUND ("\\.\" devices, reserved device names).
  DWORD map(std::wstring_view path, mapped_path& out) const;

  // The Windows form of a canonical host path: X:\... inside the machine's drive
  // folders, Z:\... anywhere else.
  std::wstring to_windows(std::string_view host_path) const;
  // The same for the machine whose canonical folder is `machine_root` (usable
  // where no mapper may be created, such as a process's earliest start-up).
  static std::wstring to_windows_under(std::string_view machine_root, std::string_view host_path);

  // The current directory, without a trailing backslash except at a drive root.
  std::wstring current_directory() const;
  // Sets the current directory: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND /
  // ERROR_PATH_NOT_FOUND when it does not exist, ERROR_DIRECTORY for a file.
  DWORD set_current_directory(std::wstring_view path);
  // Whether the current directory is a Z: path and still the host folder the process
  // started in (its own working folder, "." on the host).
  bool in_host_working_folder() const;

  // The canonical host path of the machine folder.
  const std::string& machine_root() const { return root_; }

 private:
  struct refused_machine {
    DWORD error;
  };
  // The mapper of a process that can't use its machine (refused, or a folder that can't
  // be made): map() answers `error` for every path.
  explicit path_mapper(refused_machine refused);

  DWORD full_path_against(std::wstring_view path, const std::wstring& cwd, std::wstring& out) const;

  std::string root_;
  std::string access_;  // how the machine folder is reached (root_ or through its held descriptor)
  DWORD refused_ = 0;  // the error of every path: see path_mapper(refused_machine)
  mutable std::mutex lock_;
  std::wstring cwd_;
  std::wstring start_cwd_;  // the Windows form of the host's working folder at the start
};

// The host spelling of the entry of folder `host_dir` whose name folds equal to
// `name`, or an empty string when there is none.
std::string find_folded_entry(const std::string& host_dir, std::wstring_view name);
// The same, listed as the thread's identity may (opendir_reached, no_magic_links.h).
std::string find_folded_entry_reached(const std::string& host_dir, std::wstring_view name);
// The same for the folder open as `dirfd` (which it does not close).
std::string find_folded_entry_at(int dirfd, std::wstring_view name);

// True for characters that Windows forbids in a file name.
bool is_invalid_name_char(wchar_t c);

// True when `name` (one path component) is a reserved device name: NUL, CON, AUX,
// PRN, COM1-9 or LPT1-9 (also COM and LPT with the superscript digits U+00B9,
// U+00B2, U+00B3) in any case, alone or before an extension, trailing spaces
// before the extension ignored.
bool is_reserved_device_name(std::wstring_view name);

}  // namespace kvn::platform
