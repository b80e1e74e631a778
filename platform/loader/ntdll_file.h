// Native file information functions of the layer's "ntdll.dll": the name of an
// open file, and rename and delete-on-close by handle.
// Differences from Windows: NtQueryInformationFile answers FileBasicInformation,
// FileStandardInformation and FileNameInformation, NtSetInformationFile
// FileBasicInformation, FileRenameInformation, FileDispositionInformation and
// FilePositionInformation (other classes STATUS_INVALID_INFO_CLASS); the change time
// is the last write time; a rename takes no root directory and a new name that is
// either a bare file name (the file's own folder) or a full "\??\" path; names count
// sizeof(WCHAR) bytes per character.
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
