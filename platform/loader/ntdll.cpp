// Native loader, version and status functions.
#include "platform/base/detail/proc_files.h"
#include "platform/loader/ntdll.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "platform/base/errors.h"
#include "platform/exceptions/exception.h"
#include "platform/base/handle_table.h"
#include "platform/loader/module.h"
#include "platform/sync/sync_critical_section.h"
#include "platform/system/system_info.h"
#include "platform/threads/thread.h"
#include "platform/processes/waitable_process.h"

namespace kvn::platform {

namespace {

// Serves the native loader-lock, process-block, version, status and query calls from process-wide
// state and Win32 calls. The exit flag, the lock and the process block are shared by all threads;
// the last two are built on first use and never freed, so they stay valid while static destructors
// run. LdrLockLoaderLock hands out a cookie that LdrUnlockLoaderLock recomputes and compares, so
// nested acquisitions must be released newest first. The two query functions fill a local
// structure for the requested class and pass it through one shared size check and copy. Win32
// failures come back as NTSTATUS values, not through the last error.
std::atomic<bool> g_exit_begun{false};

// The loader lock: a critical section (the PEB points at it); cookies name one
// acquisition by its thread and recursion depth, so they are released in order.
CRITICAL_SECTION& loader_lock_section() {
  // The initialiser of a function-local static runs once even when several threads arrive
  // together, so no caller can see the section before it is initialised.
  static CRITICAL_SECTION* section = [] {
    auto* cs = new CRITICAL_SECTION;
    InitializeCriticalSectionEx(cs, 0, CRITICAL_SECTION_NO_DEBUG_INFO);
    return cs;
  }();
  return *section;
}

// The thread id sits above bit 20 and the recursion depth in the low 20 bits: thread 5 at depth 1
// gives 0x500001, and at depth 2 gives 0x500002. The caller must hold the section, since otherwise
// RecursionCount belongs to another thread or is changing.
ULONG_PTR cookie_of(const CRITICAL_SECTION& cs) {
  return (static_cast<ULONG_PTR>(GetCurrentThreadId()) << 20) | (static_cast<ULONG_PTR>(cs.RecursionCount) & 0xFFFFF);
}

// Builds the block once and returns the same object ever after, so pointers to it can be kept.
// PEB{} zeroes the fields not set below, which leaves NtGlobalFlag at 0, in agreement with
// RtlGetNtGlobalFlags.
PEB& the_peb() {
  static PEB* peb = [] {
    auto* p = new PEB{};
    const os_facts& facts = machine_os_facts();
    p->ImageBaseAddress = GetModuleHandleW(nullptr);
    // This is the very section LdrLockLoaderLock enters, so code that enters it through the PEB
    // excludes the Ldr functions too. Such an entry also raises the recursion depth, and with it
    // the cookie expected at unlock.
    p->LoaderLock = &loader_lock_section();
    p->BeingDebugged = 0;
    p->OSMajorVersion = facts.major;
    p->OSMinorVersion = facts.minor;
    p->OSBuildNumber = static_cast<USHORT>(facts.build);
    p->OSPlatformId = facts.platform_id;
    return p;
  }();
  return *peb;
}

struct status_mapping {
  NTSTATUS status;
  DWORD error;
};

constexpr NTSTATUS status(std::uint32_t value) { return static_cast<NTSTATUS>(value); }

// Searched from the top by RtlNtStatusToDosError, where the first match wins, so a status should
// appear once. Several statuses may share an error; the reverse translation is therefore not
// unique.
constexpr status_mapping status_table[] = {
    {status(0x00000000), ERROR_SUCCESS},
    {status(0x00000102), 258},  // a wait timed out
    {status(0x00000103), ERROR_IO_PENDING},
    {status(0x80000005), ERROR_MORE_DATA},
    {status(0x8000001A), ERROR_NO_MORE_ITEMS},
    {status(0x80000006), ERROR_NO_MORE_FILES},
    {status(0xC0000001), ERROR_GEN_FAILURE},
    {status(0xC0000002), ERROR_INVALID_FUNCTION},
    {status(0xC0000003), ERROR_INVALID_PARAMETER},
    {status(0xC0000004), ERROR_BAD_LENGTH},
    {status(0xC0000005), ERROR_NOACCESS},
    {status(0xC0000008), ERROR_INVALID_HANDLE},
    {status(0xC000000D), ERROR_INVALID_PARAMETER},
    {status(0xC000000F), ERROR_FILE_NOT_FOUND},
    {status(0xC0000010), ERROR_INVALID_FUNCTION},
    {status(0xC0000011), ERROR_HANDLE_EOF},
    {status(0xC0000017), ERROR_NOT_ENOUGH_MEMORY},
    {status(0xC0000022), ERROR_ACCESS_DENIED},
    {status(0xC0000023), ERROR_INSUFFICIENT_BUFFER},
    {status(0xC0000024), ERROR_INVALID_HANDLE},
    {status(0xC0000033), ERROR_INVALID_NAME},
    {status(0xC0000034), ERROR_FILE_NOT_FOUND},
    {status(0xC0000035), ERROR_ALREADY_EXISTS},
    {status(0xC000003A), ERROR_PATH_NOT_FOUND},
    {status(0xC000003B), ERROR_BAD_PATHNAME},
    {status(0xC0000043), ERROR_SHARING_VIOLATION},
    {status(0xC0000054), ERROR_LOCK_VIOLATION},
    {status(0xC0000056), ERROR_ACCESS_DENIED},
    {status(0xC000007F), ERROR_DISK_FULL},
    {status(0xC000009A), ERROR_NO_SYSTEM_RESOURCES},
    {status(0xC00000BA), ERROR_ACCESS_DENIED},
    {status(0xC00000A2), ERROR_WRITE_PROTECT},
    {status(0xC00000BB), ERROR_NOT_SUPPORTED},
    {status(0xC00000BE), ERROR_BAD_NETPATH},
    {status(0xC00000D4), ERROR_NOT_SAME_DEVICE},
    {status(0xC00000E5), ERROR_INTERNAL_ERROR},
    {status(0xC00000FD), ERROR_STACK_OVERFLOW},
    {status(0xC0000101), ERROR_DIR_NOT_EMPTY},
    {status(0xC0000103), ERROR_DIRECTORY},
    {status(0xC0000120), ERROR_OPERATION_ABORTED},
    {status(0xC0000121), ERROR_ACCESS_DENIED},
    {status(0xC000014B), ERROR_BROKEN_PIPE},
    {status(0xC000017C), ERROR_KEY_DELETED},
    {status(0xC0000135), ERROR_MOD_NOT_FOUND},
    {status(0xC0000139), ERROR_PROC_NOT_FOUND},
};

}  // namespace

// One-way: nothing sets the flag back to false, so once a thread has seen shutdown begin it stays
// begun.
void mark_process_exit_begun() { g_exit_begun.store(true); }

bool loader_lock_held_by_caller() { return critical_section_held_by_caller(&loader_lock_section()); }

}  // namespace kvn::platform

BOOLEAN RtlDllShutdownInProgress() { return kvn::platform::g_exit_begun.load() ? 1 : 0; }

// Without TRY_ONLY this blocks until the lock is free; a thread that already holds it enters again
// one level deeper and gets a different cookie. Each success needs its own LdrUnlockLoaderLock
// call.
NTSTATUS LdrLockLoaderLock(ULONG flags, ULONG* disposition, ULONG_PTR* cookie) {
  // Every error leaves through here, so RAISE_ON_ERRORS applies to them all: the status is raised
  // as a noncontinuable exception instead of being returned.
  auto fail = [flags](NTSTATUS s) {
    if ((flags & LDR_LOCK_LOADER_LOCK_FLAG_RAISE_ON_ERRORS) != 0)
      RaiseException(static_cast<DWORD>(s), EXCEPTION_NONCONTINUABLE, 0, nullptr);
    return s;
  };
  // Tested before *cookie is written: a call with an unknown flag leaves the caller's cookie as it
  // was, while later failures leave it 0.
  if ((flags & ~(LDR_LOCK_LOADER_LOCK_FLAG_RAISE_ON_ERRORS | LDR_LOCK_LOADER_LOCK_FLAG_TRY_ONLY)) != 0 ||
      cookie == nullptr)
    return fail(STATUS_INVALID_PARAMETER);
  *cookie = 0;
  if ((flags & LDR_LOCK_LOADER_LOCK_FLAG_TRY_ONLY) != 0) {
    // TRY_ONLY needs somewhere to put the disposition, because a lock held by another thread is
    // not an error: the call still returns STATUS_SUCCESS.
    if (disposition == nullptr) return fail(STATUS_INVALID_PARAMETER);
    CRITICAL_SECTION& cs = kvn::platform::loader_lock_section();
    const bool taken = TryEnterCriticalSection(&cs) != FALSE;
    // The cookie is computed only after the section is entered, when the recursion count is this
    // thread's own. If the attempt fails, the cookie stays 0.
    if (taken) *cookie = kvn::platform::cookie_of(cs);
    *disposition = taken ? LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_ACQUIRED
                         : LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_NOT_ACQUIRED;
    return STATUS_SUCCESS;
  }
  CRITICAL_SECTION& cs = kvn::platform::loader_lock_section();
  EnterCriticalSection(&cs);
  *cookie = kvn::platform::cookie_of(cs);
  // A blocking call has just one successful outcome, so the disposition is optional here.
  if (disposition != nullptr) *disposition = LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_ACQUIRED;
  return STATUS_SUCCESS;
}

NTSTATUS LdrUnlockLoaderLock(ULONG flags, ULONG_PTR cookie) {
  CRITICAL_SECTION& cs = kvn::platform::loader_lock_section();
  // Ownership is tested first so that the recursion count is read only by the holder. The cookie
  // must match the current depth: after two acquisitions by thread 5, 0x500002 is accepted and
  // 0x500001 is refused until the inner one is released.
  if (kvn::platform::critical_section_held_by_caller(&cs) && cookie == kvn::platform::cookie_of(cs)) {
    LeaveCriticalSection(&cs);
    return STATUS_SUCCESS;
  }
  if ((flags & LDR_UNLOCK_LOADER_LOCK_FLAG_RAISE_ON_ERRORS) != 0)
    RaiseException(static_cast<DWORD>(STATUS_INVALID_PARAMETER), EXCEPTION_NONCONTINUABLE, 0, nullptr);
  return STATUS_INVALID_PARAMETER;
}

// A null section counts as not held and gives 0.
ULONG RtlIsCriticalSectionLockedByThread(RTL_CRITICAL_SECTION* section) {
  return section != nullptr && kvn::platform::critical_section_held_by_caller(section) ? 1 : 0;
}

PPEB RtlGetCurrentPeb() { return &kvn::platform::the_peb(); }

NTSTATUS RtlGetVersion(OSVERSIONINFOW* version) {
  if (version == nullptr) return STATUS_INVALID_PARAMETER;
  // GetVersionExW may change the thread's last error, which a native function reports through its
  // status instead; the caller's value is put back on success and failure alike.
  const DWORD saved_error = GetLastError();
  const BOOL ok = GetVersionExW(version);
  SetLastError(saved_error);
  return ok ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// The table goes first, then the embedded Win32 codes: 0xC0070005 is not in the table, its upper
// half is 0xC007, and the result is its low half, 5. The thread's last error is not set.
ULONG RtlNtStatusToDosError(NTSTATUS status) {
  for (const auto& m : kvn::platform::status_table)
    if (m.status == status) return m.error;
  const auto value = static_cast<std::uint32_t>(status);
  // A Win32 code carried in a status (facility 7).
  if ((value & 0xFFFF0000u) == 0xC0070000u || (value & 0xFFFF0000u) == 0x80070000u) return value & 0xFFFF;
  return ERROR_MR_MID_NOT_FOUND;
}

namespace {

// The answer of a query class with a fixed-size structure: the caller's length
// must be exactly that size (STATUS_INFO_LENGTH_MISMATCH otherwise, with the size
// in *return_length).
NTSTATUS copy_fixed_size_answer(const void* data, ULONG size, PVOID information, ULONG length,
                                PULONG return_length) {
  // Written before any check, so a caller can pass length 0, get STATUS_INFO_LENGTH_MISMATCH and
  // learn the size to allocate.
  if (return_length != nullptr) *return_length = size;
  // A larger buffer is refused as well, not just a smaller one. The length is judged before the
  // pointer, so a null buffer of the wrong length reports the mismatch.
  if (length != size) return STATUS_INFO_LENGTH_MISMATCH;
  if (information == nullptr) return STATUS_ACCESS_VIOLATION;
  std::memcpy(information, data, size);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NtQuerySystemInformation(SYSTEM_INFORMATION_CLASS information_class, PVOID information, ULONG length,
                                  PULONG return_length) {
  SYSTEM_INFO info;
  GetNativeSystemInfo(&info);
  // Captures the caller's buffer arguments by reference, so each case supplies just its structure
  // and size. The copy happens inside the call, while that local structure is still alive.
  auto answer = [&](const void* data, ULONG size) {
    return copy_fixed_size_answer(data, size, information, length, return_length);
  };
  switch (information_class) {
    case SystemBasicInformation: {
      SYSTEM_BASIC_INFORMATION basic{};
      MEMORYSTATUSEX memory{};
      // GlobalMemoryStatusEx requires the structure size to be filled in before the call.
      memory.dwLength = sizeof(memory);
      GlobalMemoryStatusEx(&memory);
      basic.TimerResolution = 156250;
      basic.PageSize = info.dwPageSize;
      // Bytes become pages by whole division: 8 GiB with 4096-byte pages gives 2097152. As
      // numbering starts at 1 below, the highest page number equals the count.
      basic.NumberOfPhysicalPages = static_cast<ULONG>(memory.ullTotalPhys / info.dwPageSize);
      basic.LowestPhysicalPageNumber = 1;
      basic.HighestPhysicalPageNumber = basic.NumberOfPhysicalPages;
      basic.AllocationGranularity = info.dwAllocationGranularity;
      basic.MinimumUserModeAddress = reinterpret_cast<ULONG_PTR>(info.lpMinimumApplicationAddress);
      basic.MaximumUserModeAddress = reinterpret_cast<ULONG_PTR>(info.lpMaximumApplicationAddress);
      basic.ActiveProcessorsAffinityMask = info.dwActiveProcessorMask;
      basic.NumberOfProcessors = static_cast<CHAR>(info.dwNumberOfProcessors);
      return answer(&basic, sizeof(basic));
    }
    case SystemProcessorInformation: {
      SYSTEM_PROCESSOR_INFORMATION processor{};
      processor.ProcessorArchitecture = info.u.s.wProcessorArchitecture;
      processor.ProcessorLevel = info.wProcessorLevel;
      processor.ProcessorRevision = info.wProcessorRevision;
      processor.MaximumProcessors = static_cast<USHORT>(info.dwNumberOfProcessors);
      return answer(&processor, sizeof(processor));
    }
  }
  // Reached for any other class; *return_length is then left untouched.
  return STATUS_INVALID_INFO_CLASS;
}

NTSTATUS NtQueryInformationProcess(HANDLE process, PROCESSINFOCLASS information_class, PVOID information, ULONG length,
                                   PULONG return_length) {
  pid_t pid = 0;
  // INVALID_HANDLE_VALUE has the same value as the current-process pseudo-handle, so it is
  // resolved before the handle table is consulted. Any other handle must name a process object.
  if (process == INVALID_HANDLE_VALUE) {
    pid = getpid();
  } else if (auto object = kvn::platform::handle_table::instance().get_as<kvn::platform::process_object>(process)) {
    pid = object->pid();
  } else {
    return STATUS_INVALID_HANDLE;
  }
  auto answer = [&](const void* data, ULONG size) {
    return copy_fixed_size_answer(data, size, information, length, return_length);
  };
  switch (information_class) {
    case ProcessBasicInformation: {
      PROCESS_BASIC_INFORMATION basic{};
      basic.ExitStatus = static_cast<NTSTATUS>(0x103);  // still active
      basic.UniqueProcessId = static_cast<ULONG_PTR>(pid);
      basic.BasePriority = 8;
      // The PEB address is given for the own process only, since the block lives in this address
      // space; for another process it stays null. Comparing pids also covers a real handle to the
      // own process.
      if (pid == getpid()) {
        basic.PebBaseAddress = RtlGetCurrentPeb();
        basic.InheritedFromUniqueProcessId = static_cast<ULONG_PTR>(getppid());
      } else {
        // Field 4 of /proc/<pid>/stat, after the parenthesised command name.
        const std::string stat = kvn::platform::detail::read_proc_file(pid, "stat").value_or(std::string());
        // The last parenthesis is wanted because a command name may contain some itself: in "42
        // (a) b) S 7" the text after it is " S 7", which yields state S and parent 7. Searching
        // from the front would stop inside the name.
        const auto close = stat.rfind(')');
        // A stat file that could not be read becomes an empty string, which ends here as well.
        if (close == std::string::npos) return STATUS_INVALID_HANDLE;
        char state = 0;
        long parent = 0;
        std::istringstream(stat.substr(close + 1)) >> state >> parent;
        basic.InheritedFromUniqueProcessId = static_cast<ULONG_PTR>(parent);
      }
      SYSTEM_INFO info;
      GetSystemInfo(&info);
      basic.AffinityMask = info.dwActiveProcessorMask;
      return answer(&basic, sizeof(basic));
    }
    case ProcessProtectionInformation: {
      const BYTE protection = 0;
      return answer(&protection, sizeof(protection));
    }
  }
  return STATUS_INVALID_INFO_CLASS;
}

// Finds the module by address, so FROM_ADDRESS makes the name parameter carry pc itself and not a
// string. UNCHANGED_REFCOUNT means the result is no reference of its own: the caller must not free
// it, and it is valid only while the module stays loaded.
PVOID RtlPcToFileHeader(PVOID pc, PVOID* base) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(pc), &module))
    module = nullptr;
  if (base != nullptr) *base = module;
  return module;
}

ULONG RtlGetNtGlobalFlags() { return 0; }

// Every CloseHandle failure is reported as STATUS_INVALID_HANDLE, whatever the last error says.
NTSTATUS NtClose(HANDLE handle) { return CloseHandle(handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE; }

// Stores the pointer without copying the text, so source must outlive destination and must not be
// written through Buffer if it is constant. A null source gives a null Buffer and zero lengths.
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  if (destination == nullptr) return;
  destination->Buffer = const_cast<PWSTR>(source);
  if (source == nullptr) {
    destination->Length = destination->MaximumLength = 0;
    return;
  }
  // Lengths are USHORT byte counts: longer text is cut to what fits.
  constexpr std::size_t max_chars = (0xFFFF / sizeof(WCHAR)) - 1;
  // One character is held back so that MaximumLength, which counts the terminator, also fits in a
  // USHORT. With a two-byte WCHAR the limit is 32766 characters, giving Length 65532 and
  // MaximumLength 65534.
  const std::size_t chars = std::min(std::wcslen(source), max_chars);
  destination->Length = static_cast<USHORT>(chars * sizeof(WCHAR));
  destination->MaximumLength = static_cast<USHORT>((chars + 1) * sizeof(WCHAR));
}
