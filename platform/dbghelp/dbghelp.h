// Minidumps: MiniDumpWriteDump and the minidump file format (header, stream
// directory and the streams this layer writes).
// A process is read from outside: the threads of the target are stopped and read
// with ptrace, its memory with process_vm_readv, its modules and regions from
// /proc. A process never dumps itself: for the calling process a helper process
// (this program run again) writes the dump while the calling thread waits for it.
// Differences from Windows: modules are the process's ELF images (names in the
// Windows form of their paths, a CodeView record holding the GNU build id, no
// version or time stamp); handle data lists the process's file descriptors; the
// token stream holds no tokens and the unloaded-module list is empty; callbacks
// are not supported (ERROR_NOT_SUPPORTED). A user stream of type CommentStreamW
// holds WCHARs (BufferSize counts sizeof(WCHAR) per unit) and is written as
// UTF-16, as in any dump file. As on Windows, a failure returns FALSE
// with an HRESULT as the last error.
#pragma once

#include <cstddef>

#include "platform/base/win_types.h"
#include "platform/exceptions/exception.h"

enum MINIDUMP_TYPE {
  MiniDumpNormal = 0x00000000,
  MiniDumpWithDataSegs = 0x00000001,
  MiniDumpWithFullMemory = 0x00000002,
  MiniDumpWithHandleData = 0x00000004,
  MiniDumpFilterMemory = 0x00000008,
  MiniDumpScanMemory = 0x00000010,
  MiniDumpWithUnloadedModules = 0x00000020,
  MiniDumpWithIndirectlyReferencedMemory = 0x00000040,
  MiniDumpFilterModulePaths = 0x00000080,
  MiniDumpWithProcessThreadData = 0x00000100,
  MiniDumpWithPrivateReadWriteMemory = 0x00000200,
  MiniDumpWithoutOptionalData = 0x00000400,
  MiniDumpWithFullMemoryInfo = 0x00000800,
  MiniDumpWithThreadInfo = 0x00001000,
  MiniDumpWithCodeSegs = 0x00002000,
  MiniDumpWithoutAuxiliaryState = 0x00004000,
  MiniDumpWithFullAuxiliaryState = 0x00008000,
  MiniDumpWithPrivateWriteCopyMemory = 0x00010000,
  MiniDumpIgnoreInaccessibleMemory = 0x00020000,
  MiniDumpWithTokenInformation = 0x00040000,
  MiniDumpWithModuleHeaders = 0x00080000,
  MiniDumpFilterTriage = 0x00100000,
  MiniDumpWithAvxXStateContext = 0x00200000,
  MiniDumpWithIptTrace = 0x00400000,
  MiniDumpScanInaccessiblePartialPages = 0x00800000,
  MiniDumpFilterWriteCombinedMemory = 0x01000000,
  MiniDumpValidTypeFlags = 0x01ffffff,
};

enum MINIDUMP_STREAM_TYPE {
  UnusedStream = 0,
  ReservedStream0 = 1,
  ReservedStream1 = 2,
  ThreadListStream = 3,
  ModuleListStream = 4,
  MemoryListStream = 5,
  ExceptionStream = 6,
  SystemInfoStream = 7,
  ThreadExListStream = 8,
  Memory64ListStream = 9,
  CommentStreamA = 10,
  CommentStreamW = 11,
  HandleDataStream = 12,
  FunctionTableStream = 13,
  UnloadedModuleListStream = 14,
  MiscInfoStream = 15,
  MemoryInfoListStream = 16,
  ThreadInfoListStream = 17,
  HandleOperationListStream = 18,
  TokenStream = 19,
  LastReservedStream = 0xffff,
};

// The API's structures are packed to 4 bytes, as the documented header declares them.
#pragma pack(push, 4)

struct MINIDUMP_EXCEPTION_INFORMATION {
  DWORD ThreadId;
  PEXCEPTION_POINTERS ExceptionPointers;
  // TRUE: ExceptionPointers and what it points at are addresses in the dumped process.
  BOOL ClientPointers;
};
using PMINIDUMP_EXCEPTION_INFORMATION = MINIDUMP_EXCEPTION_INFORMATION*;
static_assert(sizeof(MINIDUMP_EXCEPTION_INFORMATION) == 16);

struct MINIDUMP_USER_STREAM {
  ULONG32 Type;
  ULONG BufferSize;
  PVOID Buffer;
};
using PMINIDUMP_USER_STREAM = MINIDUMP_USER_STREAM*;
static_assert(sizeof(MINIDUMP_USER_STREAM) == 16);

struct MINIDUMP_USER_STREAM_INFORMATION {
  ULONG UserStreamCount;
  PMINIDUMP_USER_STREAM UserStreamArray;
};
using PMINIDUMP_USER_STREAM_INFORMATION = MINIDUMP_USER_STREAM_INFORMATION*;
static_assert(sizeof(MINIDUMP_USER_STREAM_INFORMATION) == 12);

struct MINIDUMP_CALLBACK_INPUT;
struct MINIDUMP_CALLBACK_OUTPUT;
using MINIDUMP_CALLBACK_ROUTINE = BOOL (*)(PVOID CallbackParam, MINIDUMP_CALLBACK_INPUT* CallbackInput,
                                           MINIDUMP_CALLBACK_OUTPUT* CallbackOutput);

struct MINIDUMP_CALLBACK_INFORMATION {
  MINIDUMP_CALLBACK_ROUTINE CallbackRoutine;
  PVOID CallbackParam;
};
using PMINIDUMP_CALLBACK_INFORMATION = MINIDUMP_CALLBACK_INFORMATION*;

// The file format.
using RVA = ULONG32;
using RVA64 = ULONG64;
constexpr ULONG32 MINIDUMP_SIGNATURE = 0x504D444D;  // "MDMP"
constexpr ULONG32 MINIDUMP_VERSION = 42899;

struct MINIDUMP_LOCATION_DESCRIPTOR {
  ULONG32 DataSize;
  RVA Rva;
};

struct MINIDUMP_MEMORY_DESCRIPTOR {
  ULONG64 StartOfMemoryRange;
  MINIDUMP_LOCATION_DESCRIPTOR Memory;
};
static_assert(sizeof(MINIDUMP_MEMORY_DESCRIPTOR) == 16);

struct MINIDUMP_MEMORY_DESCRIPTOR64 {
  ULONG64 StartOfMemoryRange;
  ULONG64 DataSize;
};

struct MINIDUMP_HEADER {
  ULONG32 Signature;
  ULONG32 Version;
  ULONG32 NumberOfStreams;
  RVA StreamDirectoryRva;
  ULONG32 CheckSum;
  ULONG32 TimeDateStamp;
  ULONG64 Flags;
};
static_assert(sizeof(MINIDUMP_HEADER) == 32);

struct MINIDUMP_DIRECTORY {
  ULONG32 StreamType;
  MINIDUMP_LOCATION_DESCRIPTOR Location;
};
static_assert(sizeof(MINIDUMP_DIRECTORY) == 12);

struct MINIDUMP_THREAD {
  ULONG32 ThreadId;
  ULONG32 SuspendCount;
  ULONG32 PriorityClass;
  ULONG32 Priority;
  ULONG64 Teb;
  MINIDUMP_MEMORY_DESCRIPTOR Stack;
  MINIDUMP_LOCATION_DESCRIPTOR ThreadContext;
};
static_assert(sizeof(MINIDUMP_THREAD) == 48);

struct MINIDUMP_EXCEPTION {
  ULONG32 ExceptionCode;
  ULONG32 ExceptionFlags;
  ULONG64 ExceptionRecord;
  ULONG64 ExceptionAddress;
  ULONG32 NumberParameters;
  ULONG32 __unusedAlignment;
  ULONG64 ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};
static_assert(sizeof(MINIDUMP_EXCEPTION) == 152);

struct MINIDUMP_EXCEPTION_STREAM {
  ULONG32 ThreadId;
  ULONG32 __alignment;
  MINIDUMP_EXCEPTION ExceptionRecord;
  MINIDUMP_LOCATION_DESCRIPTOR ThreadContext;
};
static_assert(sizeof(MINIDUMP_EXCEPTION_STREAM) == 168);

struct MINIDUMP_VS_FIXEDFILEINFO {
  DWORD dwSignature;
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};
static_assert(sizeof(MINIDUMP_VS_FIXEDFILEINFO) == 52);

struct MINIDUMP_MODULE {
  ULONG64 BaseOfImage;
  ULONG32 SizeOfImage;
  ULONG32 CheckSum;
  ULONG32 TimeDateStamp;
  RVA ModuleNameRva;
  MINIDUMP_VS_FIXEDFILEINFO VersionInfo;
  MINIDUMP_LOCATION_DESCRIPTOR CvRecord;
  MINIDUMP_LOCATION_DESCRIPTOR MiscRecord;
  ULONG64 Reserved0;
  ULONG64 Reserved1;
};
static_assert(sizeof(MINIDUMP_MODULE) == 108);

struct MINIDUMP_SYSTEM_INFO {
  USHORT ProcessorArchitecture;
  USHORT ProcessorLevel;
  USHORT ProcessorRevision;
  UCHAR NumberOfProcessors;
  UCHAR ProductType;
  ULONG32 MajorVersion;
  ULONG32 MinorVersion;
  ULONG32 BuildNumber;
  ULONG32 PlatformId;
  RVA CSDVersionRva;
  USHORT SuiteMask;
  USHORT Reserved2;
  union {
    struct {
      ULONG32 VendorId[3];
      ULONG32 VersionInformation;
      ULONG32 FeatureInformation;
      ULONG32 AMDExtendedCpuFeatures;
    } X86CpuInfo;
    struct {
      ULONG64 ProcessorFeatures[2];
    } OtherCpuInfo;
  } Cpu;
};
static_assert(sizeof(MINIDUMP_SYSTEM_INFO) == 56);

constexpr ULONG32 MINIDUMP_MISC1_PROCESS_ID = 0x00000001;
constexpr ULONG32 MINIDUMP_MISC1_PROCESS_TIMES = 0x00000002;
constexpr ULONG32 MINIDUMP_MISC1_PROCESSOR_POWER_INFO = 0x00000004;

struct MINIDUMP_MISC_INFO_2 {
  ULONG32 SizeOfInfo;
  ULONG32 Flags1;
  ULONG32 ProcessId;
  ULONG32 ProcessCreateTime;
  ULONG32 ProcessUserTime;
  ULONG32 ProcessKernelTime;
  ULONG32 ProcessorMaxMhz;
  ULONG32 ProcessorCurrentMhz;
  ULONG32 ProcessorMhzLimit;
  ULONG32 ProcessorMaxIdleState;
  ULONG32 ProcessorCurrentIdleState;
};
static_assert(sizeof(MINIDUMP_MISC_INFO_2) == 44);

struct MINIDUMP_MEMORY_INFO {
  ULONG64 BaseAddress;
  ULONG64 AllocationBase;
  ULONG32 AllocationProtect;
  ULONG32 __alignment1;
  ULONG64 RegionSize;
  ULONG32 State;
  ULONG32 Protect;
  ULONG32 Type;
  ULONG32 __alignment2;
};
static_assert(sizeof(MINIDUMP_MEMORY_INFO) == 48);

struct MINIDUMP_MEMORY_INFO_LIST {
  ULONG SizeOfHeader;
  ULONG SizeOfEntry;
  ULONG64 NumberOfEntries;
};
static_assert(sizeof(MINIDUMP_MEMORY_INFO_LIST) == 16);

struct MINIDUMP_THREAD_INFO {
  ULONG32 ThreadId;
  ULONG32 DumpFlags;
  ULONG32 DumpError;
  ULONG32 ExitStatus;
  ULONG64 CreateTime;
  ULONG64 ExitTime;
  ULONG64 KernelTime;
  ULONG64 UserTime;
  ULONG64 StartAddress;
  ULONG64 Affinity;
};
static_assert(sizeof(MINIDUMP_THREAD_INFO) == 64);

struct MINIDUMP_THREAD_INFO_LIST {
  ULONG SizeOfHeader;
  ULONG SizeOfEntry;
  ULONG NumberOfEntries;
};
static_assert(sizeof(MINIDUMP_THREAD_INFO_LIST) == 12);

struct MINIDUMP_HANDLE_DATA_STREAM {
  ULONG32 SizeOfHeader;
  ULONG32 SizeOfDescriptor;
  ULONG32 NumberOfDescriptors;
  ULONG32 Reserved;
};
static_assert(sizeof(MINIDUMP_HANDLE_DATA_STREAM) == 16);

struct MINIDUMP_HANDLE_DESCRIPTOR {
  ULONG64 Handle;
  RVA TypeNameRva;
  RVA ObjectNameRva;
  ULONG32 Attributes;
  ULONG32 GrantedAccess;
  ULONG32 HandleCount;
  ULONG32 PointerCount;
};
static_assert(sizeof(MINIDUMP_HANDLE_DESCRIPTOR) == 32);

struct MINIDUMP_UNLOADED_MODULE_LIST {
  ULONG32 SizeOfHeader;
  ULONG32 SizeOfEntry;
  ULONG32 NumberOfEntries;
};
static_assert(sizeof(MINIDUMP_UNLOADED_MODULE_LIST) == 12);

struct MINIDUMP_TOKEN_INFO_LIST {
  ULONG TokenListSize;
  ULONG TokenListEntries;
  ULONG ListHeaderSize;
  ULONG ElementHeaderSize;
};
static_assert(sizeof(MINIDUMP_TOKEN_INFO_LIST) == 16);

#pragma pack(pop)

// Writes a minidump of `hProcess` (whose id is `ProcessId`) into `hFile`, from
// offset 0: the streams `DumpType` asks for, the exception stream when
// `ExceptionParam` is given (its thread's entry in the thread list then carries
// the exception's context), and the caller's user streams. FALSE with an HRESULT
// as the last error: HRESULT_FROM_WIN32 of ERROR_INVALID_HANDLE (not a process or
// not a writable file), ERROR_INVALID_PARAMETER (the id does not match, or a bad
// exception or stream argument), ERROR_ACCESS_DENIED (the process can't be read),
// ERROR_NOT_SUPPORTED (a callback), ERROR_TIMEOUT (the helper did not finish), or
// the write error.
BOOL MiniDumpWriteDump(HANDLE hProcess, DWORD ProcessId, HANDLE hFile, MINIDUMP_TYPE DumpType,
                       PMINIDUMP_EXCEPTION_INFORMATION ExceptionParam,
                       PMINIDUMP_USER_STREAM_INFORMATION UserStreamParam,
                       PMINIDUMP_CALLBACK_INFORMATION CallbackParam);
