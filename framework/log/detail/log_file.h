// The log file behind a logger's file sink: attaching a file, opening or safely
// creating it (a temporary name, the UTF-8 byte-order mark, then a rename),
// refusing hard-linked files, and rotating it to "<name>.old" at its maximum size.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/core/critical_section.h"
#include "framework/core/handle_wrappers.h"
#include "platform/base/win_types.h"

namespace kvn::log::detail {

// A reference to an open log file; the handle closes when the last holder lets go.
using log_file_ref = std::shared_ptr<kvn::wrappers::file_handle>;

// The logger's members that the log file works on.
struct log_file_members {
  // Guards `file`, `path` and the rotation.
  kvn::threading::critical_section file_lock;
  // The open log file; holds INVALID_HANDLE_VALUE until a file is attached.
  log_file_ref file = std::make_shared<kvn::wrappers::file_handle>();
  // Full path of the log file; empty until a file is attached.
  std::wstring path;
  // Size from which the file is rotated.
  std::atomic<std::int64_t> max_size{4194304};
  // Counts the replacements of `file` (each made under `file_lock`): a writer
  // holding a reference sees without taking the lock whether it is still current.
  std::atomic<std::uint64_t> generation{0};
};

// The current file reference, taken under `file_lock`.
log_file_ref current_file(log_file_members& members);

// A file reference with the generation it was current in.
struct file_snapshot {
  log_file_ref file;
  std::uint64_t generation = 0;
};

// The current file reference and its generation, taken under `file_lock`.
file_snapshot current_file_snapshot(log_file_members& members);

// Makes `snapshot` the current file again when the file was replaced since it
// was taken; otherwise it stays as it is and no lock is taken.
void refresh(log_file_members& members, file_snapshot& snapshot);

// Makes `path` absolute, opens or creates the log file and installs it with its
// path and maximum size under `file_lock`; `while_locked` (when given) runs at
// the end, still under the lock. Throws kvn::exceptions::error on failure (87 for
// a null path or a negative size); the members are then left as they were.
void add_log_file(log_file_members& members, const wchar_t* path, std::int64_t max_size,
                  const std::function<void()>& while_locked = {});

// Called before each line written to the file: when the file has reached
// `max_size`, moves it to "<name>.old" and installs a newly opened file of the
// same path. Throws kvn::exceptions::error when the size can't be read or the
// file can't be reopened. `snapshot` (brought up to date first) is the file whose
// size is read; it is the current file afterwards.
void rotation_check(log_file_members& members, file_snapshot& snapshot);
void rotation_check(log_file_members& members);

// Opens the log file at the full path `path`, creating it with a byte-order mark
// when it does not exist. A file without the mark is rotated away and a fresh one
// opened, unless `retried`, which throws "BOM not present in '<path>'". Throws
// kvn::exceptions::error on every failure (1609 for a file with another hard link).
log_file_ref open_log_file(const std::wstring& path, bool retried);

// Creates a new log file at `path` through a temporary name next to it holding
// the byte-order mark. When the temporary file can't take the log's name (another
// process created the log meanwhile), opens the log that is there instead.
// Returns the open handle (never invalid); throws kvn::exceptions::error.
kvn::wrappers::file_handle create_log_file(const std::wstring& path);

// Moves the open log file `file` (whose path is `path`) out of the way: to
// "<name>.old", replacing an older one, or, when that can't be done, deletes it.
// Only files whose name ends in ".log" are rotated. Failures are not reported.
void rotate_log_file(HANDLE file, const std::wstring& path);

}  // namespace kvn::log::detail
