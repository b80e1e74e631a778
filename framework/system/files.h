// The file functions of the program: paths (beyond the splitting and joining of
// framework/core/file_functions.h), the temporary directory and unique names,
// opening with a retry while another process holds a file, whole-file reads and
// writes, the byte-range lock guard, deletion, sizes, times and file versions,
// the program's own path and the well-known folders. Paths are passed to the
// wide system functions as they are: nothing adds a long-path prefix or
// normalises them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/file_functions.h"
#include "framework/core/handle_wrappers.h"
#include "platform/base/win_types.h"

namespace kvn::files {

struct file_version {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t build = 0;
  std::uint16_t revision = 0;
  friend bool operator==(const file_version&, const file_version&) = default;
};

// The base taken from configuration (blanks and tabs around it trimmed, a quoted
// base unquoted and the result quoted again) joined with `relative` by one '\'
// unless one of them already brings a separator. Never fails.
std::wstring combine_path(std::wstring_view base, std::wstring_view relative);

// A directory that exists and can be written to: %TMP%, %TEMP%, the Windows
// folder's Temp, the system drive's \Temp. Throws kvn::exceptions::error when
// only the last candidate is left and it fails.
std::wstring get_temp_directory();
// "<directory>\<prefix><16 hex digits>.<extension>" naming nothing that exists;
// nothing is created.
std::wstring make_unique_file_name(std::wstring_view directory, std::wstring_view prefix, std::wstring_view extension);
// The full path of the program's executable image.
std::wstring get_module_path();
// The folder of a CSIDL number, with fallbacks when the shell can't answer.
// Throws kvn::exceptions::error "Unable to retrieve a path of the known folder (<csidl>)!".
std::wstring get_known_folder(int csidl);
std::wstring get_program_files_directory();
std::wstring get_common_program_files_directory();

// Opens the file shared for read, write and delete, retrying while another
// handle's sharing refuses it (1 ms doubling up to 100 ms) until `timeout` has
// passed. Throws kvn::exceptions::error with the system code and "couldn't open
// file" for any other error at once, and for a sharing violation after the time-out.
file_handle_holder open_file_with_retry(const std::wstring& path, DWORD desired_access, DWORD creation_disposition,
                                        std::chrono::milliseconds timeout);
// The whole content of the open file from offset 0; throws kvn::exceptions::error.
std::vector<std::uint8_t> get_file_content(HANDLE file);
// Replaces the file's content (creating the file and its folders); throws
// kvn::exceptions::error when the file can't be written whole.
void set_file_content(const std::wstring& path, const void* data, std::size_t size);
// Writes the content over the open file from offset 0 and cuts the file after it;
// throws kvn::exceptions::error (-1 for 4 GiB or more, the system code of a failed
// write, ERROR_DISK_FULL for a write that stopped short).
void set_file_content(HANDLE file, const void* data, std::size_t size);

// The range of a byte-range lock: the whole 32-bit range from offset 0.
struct file_lock_record {
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD length_low = 0xFFFFFFFF;
  DWORD length_high = 0;
  OVERLAPPED overlapped{};
};

// The guard of a lock its owner took with LockFileEx on the record; releases it
// once, on unlock or destruction, when owned.
class file_lock {
 public:
  file_lock(file_lock_record& record, bool owned) noexcept : record_(&record), owned_(owned) {}
  file_lock(const file_lock&) = delete;
  file_lock& operator=(const file_lock&) = delete;
  ~file_lock() { unlock(); }
  void unlock() noexcept;
  bool owned() const noexcept { return owned_; }

 private:
  file_lock_record* record_;  // not owned
  bool owned_;
};

// Clears the attributes and deletes a file; false (with the last error) for a
// missing path, a directory, or a failed delete.
bool delete_file(const std::wstring& path);
// The version of the file's version resource (".sys" files are read from a
// temporary copy). Throws kvn::exceptions::error.
file_version get_file_version(const std::wstring& path);
// Throws kvn::exceptions::error "Unable to get size of file '<path>'!".
std::uint64_t get_file_size(const std::wstring& path);
// The raw last-write FILETIME value; throws "Failed to get file write time '<path>'".
std::uint64_t get_file_write_time(const std::wstring& path);
// The creation time in seconds since 1970; throws "Failed to get file creation time".
std::uint64_t get_file_creation_time(const std::wstring& path);

}  // namespace kvn::files
