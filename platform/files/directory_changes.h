// ReadDirectoryChangesW over inotify: change records of one folder, delivered into
// the caller's buffer through an OVERLAPPED block (its Internal is STATUS_PENDING
// until the read ends; hEvent is signalled then). The first call on a handle starts
// collecting changes; changes made while no read is pending are kept for the next
// one, up to the first call's buffer size: beyond it, and when the records don't
// fit the pending read's buffer, the read ends with 0 bytes. A read waits for the
// first change only; the changes that arrive together with it come in the same read.
// A rename inside the folder is RENAMED_OLD_NAME followed by RENAMED_NEW_NAME, at the
// old name's place among the records (a change made while it happened comes after
// both); a move in from another folder is ADDED, one out to another REMOVED.
// GetOverlappedResult waits for a pending read when asked to; CancelIoEx ends it at
// once (ERROR_OPERATION_ABORTED) and returns only after the layer stopped using the
// caller's buffer and OVERLAPPED block; closing the handle does the same.
// Differences from Windows: only the overlapped form on a handle opened with
// FILE_FLAG_OVERLAPPED, without sub-tree and completion routine (ERROR_NOT_SUPPORTED
// otherwise), one pending read per handle; a folder deleted while it is watched is
// noticed within about 200 ms (the pending read and later ones fail with
// ERROR_ACCESS_DENIED, as for a folder whose deletion is pending on Windows);
// FILE_NOTIFY_CHANGE_LAST_ACCESS reports nothing; a pending read ends when any
// handle of the folder is closed; a rename over an existing name reports only the
// renamed pair, nothing that says the file it replaced went (inotify does not tell that
// a rename replaced a file). Linux tells the two halves of a rename one after
// the other; whether a move-from was a rename inside the folder or a move out of it
// is known once the rename ended, which the layer waits for by reading the folder's
// entries once: that rests on Linux holding the folder's lock while it renames and
// queues both halves, and reading entries taking that lock. A handle whose folder
// could not be opened again for that read (with the owner's rights, for root on
// another account's machine) reports a rename whose second half was not queued by
// the next read of the queue as REMOVED and ADDED.
#pragma once

#include "platform/base/handle_table.h"
#include "platform/base/win_types.h"

constexpr DWORD FILE_NOTIFY_CHANGE_FILE_NAME = 0x001;
constexpr DWORD FILE_NOTIFY_CHANGE_DIR_NAME = 0x002;
constexpr DWORD FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x004;
constexpr DWORD FILE_NOTIFY_CHANGE_SIZE = 0x008;
constexpr DWORD FILE_NOTIFY_CHANGE_LAST_WRITE = 0x010;
constexpr DWORD FILE_NOTIFY_CHANGE_LAST_ACCESS = 0x020;
constexpr DWORD FILE_NOTIFY_CHANGE_CREATION = 0x040;
constexpr DWORD FILE_NOTIFY_CHANGE_SECURITY = 0x100;

constexpr DWORD FILE_ACTION_ADDED = 1;
constexpr DWORD FILE_ACTION_REMOVED = 2;
constexpr DWORD FILE_ACTION_MODIFIED = 3;
constexpr DWORD FILE_ACTION_RENAMED_OLD_NAME = 4;
constexpr DWORD FILE_ACTION_RENAMED_NEW_NAME = 5;

// One change record; records are DWORD-aligned and FileNameLength counts bytes of
// the in-process WCHAR.
struct FILE_NOTIFY_INFORMATION {
  DWORD NextEntryOffset;
  DWORD Action;
  DWORD FileNameLength;
  WCHAR FileName[1];
};

using LPOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD error, DWORD transferred, LPOVERLAPPED overlapped);

// TRUE when the read was started (or ended at once); FALSE with the last error:
// ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER (not a folder, an empty buffer or a
// filter of 0), ERROR_ACCESS_DENIED (no FILE_LIST_DIRECTORY, or the folder was
// deleted), ERROR_NOACCESS (a buffer not DWORD-aligned), ERROR_NOT_SUPPORTED.
BOOL ReadDirectoryChangesW(HANDLE directory, LPVOID buffer, DWORD buffer_length, BOOL watch_subtree,
                           DWORD notify_filter, LPDWORD bytes_returned, LPOVERLAPPED overlapped,
                           LPOVERLAPPED_COMPLETION_ROUTINE completion_routine);

namespace kvn::platform::detail {

// GetOverlappedResult for a read of this module: true (with the call's Win32 code)
// when `overlapped` is the object's pending or last finished read.
bool directory_changes_result(kernel_object* object, OVERLAPPED* overlapped, DWORD* transferred, bool wait,
                              DWORD& code);
// CancelIoEx: true (with ERROR_SUCCESS) when a pending read of the object was ended.
bool directory_changes_cancel(kernel_object* object, OVERLAPPED* overlapped, DWORD& code);
// A handle of the object was closed: a pending read ends and collecting stops.
void directory_changes_closed(kernel_object* object);

// Test hook: with `one`, the monitor reads its inotify queue one event at a time, so that
// its reads end between any two events; false gives whole reads back.
void set_change_reads_one_event_for_testing(bool one);

}  // namespace kvn::platform::detail
