// Native functions of the layer's "ntdll.dll": loader lock and shutdown state, the
// process environment block, version, status translation, system information.
// Differences from Windows: the PEB holds only the fields declared here; the loader
// lock (a CRITICAL_SECTION, PEB.LoaderLock) is taken by LdrLockLoaderLock only (the
// host's dynamic loader has its own lock); RtlDllShutdownInProgress turns true when exit processing reaches the layer's
// exit hook (after the program's static destructors and exit handlers, before
// shared objects are unloaded); NtQuerySystemInformation answers classes 0 and 1
// (others STATUS_INVALID_INFO_CLASS), NtQueryInformationProcess classes 0 and 61; RtlGetNtGlobalFlags is 0 (no global flags).
#pragma once

#include <cstddef>

#include "platform/base/ntstatus.h"
#include "platform/sync/sync_critical_section.h"
#include "platform/base/win_types.h"

constexpr ULONG LDR_LOCK_LOADER_LOCK_FLAG_RAISE_ON_ERRORS = 0x1;
constexpr ULONG LDR_LOCK_LOADER_LOCK_FLAG_TRY_ONLY = 0x2;
constexpr ULONG LDR_LOCK_LOADER_LOCK_DISPOSITION_INVALID = 0;
constexpr ULONG LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_ACQUIRED = 1;
constexpr ULONG LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_NOT_ACQUIRED = 2;
constexpr ULONG LDR_UNLOCK_LOADER_LOCK_FLAG_RAISE_ON_ERRORS = 0x1;

// The process environment block (x64 offsets of the declared fields).
struct PEB {
  BYTE InheritedAddressSpace;
  BYTE ReadImageFileExecOptions;
  BYTE BeingDebugged;
  BYTE BitField;
  BYTE Padding0[4];
  PVOID Mutant;
  PVOID ImageBaseAddress;
  PVOID Ldr;
  PVOID ProcessParameters;
  BYTE Reserved1[0xBC - 0x28];
  ULONG NtGlobalFlag;
  BYTE Reserved2[0x110 - 0xC0];
  PVOID LoaderLock;
  ULONG OSMajorVersion;
  ULONG OSMinorVersion;
  USHORT OSBuildNumber;
  USHORT OSCSDVersion;
  ULONG OSPlatformId;
};
static_assert(offsetof(PEB, ImageBaseAddress) == 0x10);
static_assert(offsetof(PEB, NtGlobalFlag) == 0xBC);
static_assert(offsetof(PEB, LoaderLock) == 0x110);
static_assert(offsetof(PEB, OSMajorVersion) == 0x118);
using PPEB = PEB*;

struct SYSTEM_BASIC_INFORMATION {
  ULONG Reserved;
  ULONG TimerResolution;
  ULONG PageSize;
  ULONG NumberOfPhysicalPages;
  ULONG LowestPhysicalPageNumber;
  ULONG HighestPhysicalPageNumber;
  ULONG AllocationGranularity;
  ULONG_PTR MinimumUserModeAddress;
  ULONG_PTR MaximumUserModeAddress;
  ULONG_PTR ActiveProcessorsAffinityMask;
  CHAR NumberOfProcessors;
};
static_assert(sizeof(SYSTEM_BASIC_INFORMATION) == 64);

struct SYSTEM_PROCESSOR_INFORMATION {
  USHORT ProcessorArchitecture;
  USHORT ProcessorLevel;
  USHORT ProcessorRevision;
  USHORT MaximumProcessors;
  ULONG ProcessorFeatureBits;
};
static_assert(sizeof(SYSTEM_PROCESSOR_INFORMATION) == 12);

enum SYSTEM_INFORMATION_CLASS : ULONG {
  SystemBasicInformation = 0,
  SystemProcessorInformation = 1,
};

struct PROCESS_BASIC_INFORMATION {
  NTSTATUS ExitStatus;
  PPEB PebBaseAddress;
  ULONG_PTR AffinityMask;
  LONG BasePriority;
  ULONG_PTR UniqueProcessId;
  ULONG_PTR InheritedFromUniqueProcessId;
};
static_assert(sizeof(PROCESS_BASIC_INFORMATION) == 48);

enum PROCESSINFOCLASS : ULONG {
  ProcessBasicInformation = 0,
  ProcessProtectionInformation = 61,
};

struct OSVERSIONINFOW;

BOOLEAN RtlDllShutdownInProgress();
// Takes the loader lock (recursive). With TRY_ONLY, *disposition tells whether it was taken.
NTSTATUS LdrLockLoaderLock(ULONG flags, ULONG* disposition, ULONG_PTR* cookie);
// Releases a cookie from LdrLockLoaderLock: STATUS_INVALID_PARAMETER for a foreign or stale one.
NTSTATUS LdrUnlockLoaderLock(ULONG flags, ULONG_PTR cookie);
// Non-zero when the calling thread holds the critical section.
ULONG RtlIsCriticalSectionLockedByThread(RTL_CRITICAL_SECTION* section);
PPEB RtlGetCurrentPeb();
// Fills an OSVERSIONINFOW or OSVERSIONINFOEXW (by its size field) from the machine's facts.
NTSTATUS RtlGetVersion(OSVERSIONINFOW* version);
// The Win32 error code of a status (ERROR_MR_MID_NOT_FOUND for an unknown one).
ULONG RtlNtStatusToDosError(NTSTATUS status);
NTSTATUS NtQuerySystemInformation(SYSTEM_INFORMATION_CLASS information_class, PVOID information, ULONG length,
                                  PULONG return_length);
// ProcessBasicInformation (48 bytes) and ProcessProtectionInformation (1 byte: no
// process is protected here) of the own process or a process handle; other
// classes STATUS_INVALID_INFO_CLASS.
NTSTATUS NtQueryInformationProcess(HANDLE process, PROCESSINFOCLASS information_class, PVOID information, ULONG length,
                                   PULONG return_length);
// The base of the module containing `pc` in *base (null when none); returns *base.
PVOID RtlPcToFileHeader(PVOID pc, PVOID* base);
ULONG RtlGetNtGlobalFlags();
NTSTATUS NtClose(HANDLE handle);
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);

namespace kvn::platform {

// Marks process exit as begun (the exit hook; also for tests of shutdown paths).
void mark_process_exit_begun();
// True when the calling thread holds the loader lock.
bool loader_lock_held_by_caller();

}  // namespace kvn::platform
