// Native file functions of the layer's "ntdll.dll": opening and creating files and
// folders, transfers at an offset, the name of an open file, rename and
// delete-on-close by handle, and file-system and device control requests.
// Differences from Windows: NtQueryInformationFile answers FileBasicInformation,
// FileStandardInformation and FileNameInformation, NtSetInformationFile
// FileBasicInformation, FileRenameInformation, FileDispositionInformation,
// FileDispositionInformationEx and FilePositionInformation (other classes
// STATUS_INVALID_INFO_CLASS); the change time is the last write time; a rename takes
// no root directory and a new name that is either a bare file name (the file's own
// folder) or a full "\??\" path; names count sizeof(WCHAR) bytes per character.
// NtCreateFile and NtOpenFile open names of the DOS devices namespace only
// ("\??\", "\DosDevices\", "\GLOBAL??\") and take no root directory, extended
// attributes or security descriptor; no oplock is ever granted. Transfers complete
// in the call (never STATUS_PENDING) and take no APC routine.
#pragma once

#include <cstddef>

#include "platform/base/ntstatus.h"
#include "platform/base/win_types.h"

struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  } u;
  ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

enum FILE_INFORMATION_CLASS : ULONG {
  FileBasicInformation = 4,
  FileStandardInformation = 5,
  FileNameInformation = 9,
  FileRenameInformation = 10,
  FileDispositionInformation = 13,
  FilePositionInformation = 14,
  FileDispositionInformationEx = 64,
};

// Times in 100 ns since 1601; a time of 0 (or -1) is left unchanged by a set, as
// are attributes of 0.
struct FILE_BASIC_INFORMATION {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  ULONG FileAttributes;
};
static_assert(sizeof(FILE_BASIC_INFORMATION) == 40);

struct FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
};
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24);

struct FILE_POSITION_INFORMATION {
  LARGE_INTEGER CurrentByteOffset;
};

// The file's path below its volume's root ("\folder\name.log").
struct FILE_NAME_INFORMATION {
  ULONG FileNameLength;  // in bytes
  WCHAR FileName[1];
};

struct FILE_RENAME_INFORMATION {
  union {
    BOOLEAN ReplaceIfExists;
    ULONG Flags;
  } u;
  HANDLE RootDirectory;
  ULONG FileNameLength;  // in bytes
  WCHAR FileName[1];
};

struct FILE_DISPOSITION_INFORMATION {
  BOOLEAN DeleteFile;
};

constexpr ULONG FILE_DISPOSITION_DO_NOT_DELETE = 0x0;
constexpr ULONG FILE_DISPOSITION_DELETE = 0x1;
constexpr ULONG FILE_DISPOSITION_POSIX_SEMANTICS = 0x2;
constexpr ULONG FILE_DISPOSITION_FORCE_IMAGE_SECTION_CHECK = 0x4;
constexpr ULONG FILE_DISPOSITION_ON_CLOSE = 0x8;
constexpr ULONG FILE_DISPOSITION_IGNORE_READONLY_ATTRIBUTE = 0x10;

struct FILE_DISPOSITION_INFORMATION_EX {
  ULONG Flags;
};

// NtCreateFile dispositions.
constexpr ULONG FILE_SUPERSEDE = 0;
constexpr ULONG FILE_OPEN = 1;
constexpr ULONG FILE_CREATE = 2;
constexpr ULONG FILE_OPEN_IF = 3;
constexpr ULONG FILE_OVERWRITE = 4;
constexpr ULONG FILE_OVERWRITE_IF = 5;

// Create and open options.
constexpr ULONG FILE_DIRECTORY_FILE = 0x1;
constexpr ULONG FILE_WRITE_THROUGH = 0x2;
constexpr ULONG FILE_SEQUENTIAL_ONLY = 0x4;
constexpr ULONG FILE_NO_INTERMEDIATE_BUFFERING = 0x8;
constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x10;
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x20;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x40;
constexpr ULONG FILE_COMPLETE_IF_OPLOCKED = 0x100;
constexpr ULONG FILE_RANDOM_ACCESS = 0x800;
constexpr ULONG FILE_DELETE_ON_CLOSE = 0x1000;
constexpr ULONG FILE_OPEN_FOR_BACKUP_INTENT = 0x4000;
constexpr ULONG FILE_OPEN_REPARSE_POINT = 0x200000;

// IO_STATUS_BLOCK.Information of NtCreateFile.
constexpr ULONG_PTR FILE_SUPERSEDED = 0;
constexpr ULONG_PTR FILE_OPENED = 1;
constexpr ULONG_PTR FILE_CREATED = 2;
constexpr ULONG_PTR FILE_OVERWRITTEN = 3;
constexpr ULONG_PTR FILE_EXISTS = 4;
constexpr ULONG_PTR FILE_DOES_NOT_EXIST = 5;

// Byte offsets of NtReadFile/NtWriteFile with a HighPart of -1.
constexpr ULONG FILE_USE_FILE_POINTER_POSITION = 0xFFFFFFFE;
constexpr ULONG FILE_WRITE_TO_END_OF_FILE = 0xFFFFFFFF;

// The one file-system control request a file answers: no oplock is ever held, so
// no break is ever waited for.
constexpr ULONG FSCTL_OPLOCK_BREAK_NOTIFY = 0x00090014;

using PIO_APC_ROUTINE = void (*)(PVOID context, PIO_STATUS_BLOCK io_status, ULONG reserved);

// Fixed-size classes need at least their structure's size (else
// STATUS_INFO_LENGTH_MISMATCH). FileNameInformation: a buffer shorter than the fixed part gives
// STATUS_INFO_LENGTH_MISMATCH; a name that does not fit is cut and gives
// STATUS_BUFFER_OVERFLOW with the full length in FileNameLength.
NTSTATUS NtQueryInformationFile(HANDLE file, PIO_STATUS_BLOCK io_status, PVOID information, ULONG length,
                                FILE_INFORMATION_CLASS information_class);
// FileBasicInformation (times and attributes), FilePositionInformation,
// FileRenameInformation (the handle needs DELETE; an existing target is replaced
// only with ReplaceIfExists) and FileDispositionInformation (delete when the last
// handle closes). Does not change the thread's last error.
NTSTATUS NtSetInformationFile(HANDLE file, PIO_STATUS_BLOCK io_status, PVOID information, ULONG length,
                              FILE_INFORMATION_CLASS information_class);

// Opens or creates a file or folder named "\??\X:\..." (also "\??\UNC\..." and
// devices such as "\??\pipe\name"). Names are not normalised: "." and ".."
// components, empty ones, "/" and NUL give STATUS_OBJECT_NAME_INVALID; a name
// without a leading "\" STATUS_OBJECT_PATH_SYNTAX_BAD; another namespace
// STATUS_OBJECT_PATH_NOT_FOUND. A handle opened without FILE_SYNCHRONOUS_IO_* is
// asynchronous (transfers need an offset; they still complete in the call).
// FILE_DELETE_ON_CLOSE on a read-only file gives STATUS_CANNOT_DELETE. On success
// io_status->Information is FILE_CREATED, FILE_OPENED, FILE_OVERWRITTEN or
// FILE_SUPERSEDED; a name collision gives FILE_EXISTS, a missing file
// FILE_DOES_NOT_EXIST. Does not change the thread's last error.
NTSTATUS NtCreateFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK io_status,
                      PLARGE_INTEGER allocation_size, ULONG file_attributes, ULONG share, ULONG disposition,
                      ULONG options, PVOID ea_buffer, ULONG ea_length);
// NtCreateFile with FILE_OPEN.
NTSTATUS NtOpenFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK io_status,
                    ULONG share, ULONG options);
// Transfers at *offset (a synchronous handle also takes the file pointer: a null
// offset or FILE_USE_FILE_POINTER_POSITION; writes take FILE_WRITE_TO_END_OF_FILE),
// complete in the call: the status and count in io_status, `event` reset first and
// signalled when the transfer ran. A read at or past the end gives
// STATUS_END_OF_FILE, a range another handle locked STATUS_FILE_LOCK_CONFLICT. A
// synchronous handle's file pointer ends after the bytes moved. Pipes and other
// objects transfer as ReadFile/WriteFile without an offset do. `key` is ignored.
NTSTATUS NtReadFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apc_context, PIO_STATUS_BLOCK io_status,
                    PVOID buffer, ULONG length, PLARGE_INTEGER offset, PULONG key);
NTSTATUS NtWriteFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apc_context, PIO_STATUS_BLOCK io_status,
                     PVOID buffer, ULONG length, PLARGE_INTEGER offset, PULONG key);
// A file-system control request to a file or folder: FSCTL_OPLOCK_BREAK_NOTIFY
// succeeds at once, every other code gives STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS NtFsControlFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apc_context,
                         PIO_STATUS_BLOCK io_status, ULONG code, PVOID input, ULONG input_length, PVOID output,
                         ULONG output_length);
// A device control request: files, folders and pipes are not devices of any
// driver, so every code gives STATUS_INVALID_DEVICE_REQUEST (STATUS_INVALID_HANDLE
// for an unknown handle, STATUS_OBJECT_TYPE_MISMATCH for an object that takes no I/O).
NTSTATUS NtDeviceIoControlFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apc_context,
                               PIO_STATUS_BLOCK io_status, ULONG code, PVOID input, ULONG input_length, PVOID output,
                               ULONG output_length);
