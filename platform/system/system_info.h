// System information: the machine's OS facts, GetSystemInfo/GetNativeSystemInfo,
// GetVersionExW, GetProductInfo, GetLogicalProcessorInformationEx,
// GlobalMemoryStatusEx, GetSystemTimes and IsDebuggerPresent, from /proc, /sys and CPUID.
// Differences from Windows: one processor group per 64 processors as Linux numbers
// them; GetLogicalProcessorInformationEx answers RelationProcessorCore only (others
// ERROR_NOT_SUPPORTED); GetVersionExW reports the machine's true version; the
// page file is physical memory plus swap.
#pragma once

#include <string>

#include "platform/base/win_types.h"

constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM = 5;
constexpr WORD PROCESSOR_ARCHITECTURE_IA64 = 6;
constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;
constexpr DWORD PROCESSOR_AMD_X8664 = 8664;

constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
constexpr BYTE VER_NT_WORKSTATION = 1;
constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
constexpr BYTE VER_NT_SERVER = 3;
constexpr WORD VER_SUITE_SINGLEUSERTS = 0x0100;
constexpr DWORD PRODUCT_PROFESSIONAL = 0x30;

struct SYSTEM_INFO {
  union {
    DWORD dwOemId;
    struct {
      WORD wProcessorArchitecture;
      WORD wReserved;
    } s;
  } u;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
static_assert(sizeof(SYSTEM_INFO) == 48);
using LPSYSTEM_INFO = SYSTEM_INFO*;

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};
struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
using LPOSVERSIONINFOW = OSVERSIONINFOW*;
using RTL_OSVERSIONINFOW = OSVERSIONINFOW;
using PRTL_OSVERSIONINFOW = OSVERSIONINFOW*;
using RTL_OSVERSIONINFOEXW = OSVERSIONINFOEXW;

enum LOGICAL_PROCESSOR_RELATIONSHIP : DWORD {
  RelationProcessorCore = 0,
  RelationNumaNode = 1,
  RelationCache = 2,
  RelationProcessorPackage = 3,
  RelationGroup = 4,
  RelationAll = 0xFFFF,
};
using KAFFINITY = ULONG_PTR;
struct GROUP_AFFINITY {
  KAFFINITY Mask;
  WORD Group;
  WORD Reserved[3];
};
constexpr BYTE LTP_PC_SMT = 0x1;
struct PROCESSOR_RELATIONSHIP {
  BYTE Flags;
  BYTE EfficiencyClass;
  BYTE Reserved[20];
  WORD GroupCount;
  GROUP_AFFINITY GroupMask[1];
};
struct SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX {
  LOGICAL_PROCESSOR_RELATIONSHIP Relationship;
  DWORD Size;
  union {
    PROCESSOR_RELATIONSHIP Processor;
  } u;
};
static_assert(sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX) == 48);
using PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX = SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*;

struct MEMORYSTATUSEX {
  DWORD dwLength;
  DWORD dwMemoryLoad;
  DWORDLONG ullTotalPhys;
  DWORDLONG ullAvailPhys;
  DWORDLONG ullTotalPageFile;
  DWORDLONG ullAvailPageFile;
  DWORDLONG ullTotalVirtual;
  DWORDLONG ullAvailVirtual;
  DWORDLONG ullAvailExtendedVirtual;
};
static_assert(sizeof(MEMORYSTATUSEX) == 64);
using LPMEMORYSTATUSEX = MEMORYSTATUSEX*;

void GetSystemInfo(LPSYSTEM_INFO info);
void GetNativeSystemInfo(LPSYSTEM_INFO info);
// FALSE with ERROR_INSUFFICIENT_BUFFER unless dwOSVersionInfoSize is the size of
// OSVERSIONINFOW or OSVERSIONINFOEXW.
BOOL GetVersionExW(LPOSVERSIONINFOW info);
// The machine's product type for version 6 and later; FALSE (PRODUCT_UNDEFINED) below.
BOOL GetProductInfo(DWORD os_major, DWORD os_minor, DWORD sp_major, DWORD sp_minor, PDWORD product_type);
// Processor-core records; FALSE with ERROR_INSUFFICIENT_BUFFER and the needed size in *length.
BOOL GetLogicalProcessorInformationEx(LOGICAL_PROCESSOR_RELATIONSHIP relationship,
                                      PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX buffer, PDWORD length);
// FALSE with ERROR_INVALID_PARAMETER unless dwLength is 64.
BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status);
// System idle, kernel (idle included) and user time over all processors, in 100 ns.
BOOL GetSystemTimes(PFILETIME idle_time, PFILETIME kernel_time, PFILETIME user_time);
// True while a tracer (debugger) is attached to the process, unless the process
// hid its debugger (kvn::platform::HideDebuggerFromIsDebuggerPresent).
BOOL IsDebuggerPresent();
// Whether a tracer is attached to the process `process` (TracerPid of its /proc
// status): FALSE with ERROR_INVALID_PARAMETER for a null result pointer,
// ERROR_INVALID_HANDLE for a handle that is not a process.
BOOL CheckRemoteDebuggerPresent(HANDLE process, PBOOL debugger_present);
namespace kvn::platform {
// From now on, for the rest of the process's life, IsDebuggerPresent answers FALSE:
// what patching the function's code to "return 0" does on Windows (the layer's
// code can't be patched). CheckRemoteDebuggerPresent still answers from the tracer.
void HideDebuggerFromIsDebuggerPresent();
}  // namespace kvn::platform

// The machine's version as GetVersion packs it: major in the low byte, minor in the
// next, the build number in the high word.
DWORD GetVersion();

namespace kvn::platform {

// The machine's operating-system facts, the one source of every version answer
// (RtlGetVersion, GetVersionExW, GetProductInfo, the shared user-data page).
struct os_facts {
  DWORD major = 10;
  DWORD minor = 0;
  DWORD build = 19045;
  DWORD platform_id = VER_PLATFORM_WIN32_NT;
  BYTE product_type = VER_NT_WORKSTATION;
  WORD suite_mask = VER_SUITE_SINGLEUSERTS;
  DWORD product_info = PRODUCT_PROFESSIONAL;
  WORD service_pack_major = 0;
  WORD service_pack_minor = 0;
  std::wstring csd_version;
};
const os_facts& machine_os_facts();

// The processor architecture of the host, in Windows terms.
WORD native_processor_architecture();

}  // namespace kvn::platform
