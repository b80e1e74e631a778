// Named kernel objects shared between the processes of the machine: one record
// file per name in the machine's objects/ folder, mapped into every process that
// holds a handle to the object. Each holding process keeps an open-file-description
// read lock on its record, so "no holder left" is seen even after a holder was
// killed: the next create then starts the object anew, and the last close removes
// the file. Creating and opening are serialised by a lock file in objects/.
// Names are case-sensitive; the "Global\" and "Local\" prefixes name the same
// namespace here (one machine, one session namespace). Differences from Windows:
// security attributes and access masks are accepted but not checked: instead an
// existing object opens only for the account that created it (ERROR_ACCESS_DENIED for
// any other, the local system account too, while a live process holds it; a name whose
// holders have all ended is free for every account, whoever made it); names holding a
// further backslash fail with ERROR_PATH_NOT_FOUND (no object directories).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/detail/forks_seen.h"
#include "platform/base/win_types.h"

namespace kvn::platform {

// The kinds share one namespace: opening a name as another kind fails with
// ERROR_INVALID_HANDLE.
enum class named_kind : std::uint32_t { event = 1, mutex = 2, semaphore = 3, file_mapping = 4 };

enum class named_disposition { open_existing, open_or_create };
struct named_open_result;
// Whether the object keeps a data file beside its record (a named mapping's memory).
enum class named_data { none, kept };

class named_record {
 public:
  static constexpr std::size_t payload_size = 2048;

  named_record(const named_record&) = delete;
  named_record& operator=(const named_record&) = delete;
  // Drops this hold; removes the record file (and the object's data file, when it has
  // one) when no process holds it any more.
  ~named_record();

  // Shared memory owned by the object's kind, zeroed when the object is created
  // and filled by the create call's initialiser; 16-byte aligned.
  void* payload() const { return payload_; }
  named_kind kind() const { return kind_; }
  // The record file: kinds that need further files (a mapping's data) name them
  // after it.
  const std::string& host_path() const { return path_; }
  // The record file's device and inode.
  std::uint64_t file_device() const { return device_; }
  std::uint64_t file_inode() const { return inode_; }

  // The cut mark of the record's mapping: set once another process cut the record
  // short under it (its pages then read as zeros), so that each call on the payload
  // answers as for a damaged record.
  const std::atomic<bool>& cut_mark() const { return cut_; }

 private:
  friend struct named_record_access;
  friend named_open_result open_named_record(std::wstring_view name, named_kind kind, named_disposition how,
                                             const std::function<void(void* payload)>& init, named_data data);
  named_record() = default;

  int fd_ = -1;
  void* base_ = nullptr;
  // The watch of the mapped record (platform/exceptions/detail/shared_mappings.h): a
  // record another process cut short reads as zeros, and cut_ is set.
  int slot_ = -1;
  std::atomic<bool> cut_{false};
  void* payload_ = nullptr;
  named_kind kind_ = named_kind::event;
  std::string path_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  std::uint64_t forks_at_open_ = detail::forks_seen();
  // The object's data file ("<record file>.data"), for a kind that has one: its device
  // and inode, removed with the record by the last holder. Empty name: none.
  std::string data_file_;
  std::uint64_t data_device_ = 0;
  std::uint64_t data_inode_ = 0;
};

struct named_open_result {
  std::shared_ptr<named_record> record;  // null on failure
  DWORD error = 0;                       // the Win32 code on failure
  bool existed = false;                  // an existing object was opened
  // With named_data::kept: the object's data file, O_RDWR, with this open's hold on it
  // (a read lock on its byte 0); the caller's to close, its lock let go first.
  int data_fd = -1;
};

// Opens the object called `name` (with or without a "Global\"/"Local\" prefix), or
// creates it when absent and `how` allows; `init` fills the payload of a new
// object while no other process can see it. With named_data::kept the object's data
// file is made, opened and removed with its record, each in the same hold of the
// namespace lock: a new record gets a new, empty data file (whatever was left at its
// name by holders that ended is removed, never used), an open of a held record takes
// its hold on the data as found (never removing or remaking it), and the last holder
// removes both. So an open has the object with its data, or finds none. Failures: ERROR_FILE_NOT_FOUND (absent,
// open only), ERROR_INVALID_HANDLE (the name belongs to another kind),
// ERROR_ACCESS_DENIED (created by another account and held by a live process, said in a
// line naming the holder where this process can tell; or left by processes of another
// account that have ended, at a name this account can't remove from the sticky objects/
// folder, said too: the next program of the machine's owner or of root removes it),
// ERROR_PATH_NOT_FOUND / ERROR_INVALID_NAME / ERROR_FILENAME_EXCED_RANGE for bad
// names, or the errno-mapped code of a file operation.
named_open_result open_named_record(std::wstring_view name, named_kind kind, named_disposition how,
                                    const std::function<void(void* payload)>& init,
                                    named_data data = named_data::none);

// The name without its namespace prefix, or an error code for an invalid name.
struct object_name {
  std::wstring bare;
  DWORD error = 0;
};
object_name parse_object_name(std::wstring_view name);

}  // namespace kvn::platform
