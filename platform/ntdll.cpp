// Native loader, version and status functions.
#include "platform/ntdll.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "platform/errors.h"
#include "platform/exception.h"
#include "platform/handle_table.h"
#include "platform/module.h"
#include "platform/system_info.h"

namespace kvn::platform {

namespace {

std::atomic<bool> g_exit_begun{false};

// The loader lock: recursive, owned by one thread; cookies name an acquisition.
class loader_lock {
 public:
  ULONG_PTR acquire() {
    const ULONG_PTR self = caller();
    if (owner_.load() == self) return cookie(self, ++depth_);
    mutex_.lock();
    owner_.store(self);
    depth_ = 1;
    return cookie(self, depth_);
  }
  bool try_acquire(ULONG_PTR& out) {
    const ULONG_PTR self = caller();
    if (owner_.load() == self) {
      out = cookie(self, ++depth_);
      return true;
    }
    if (!mutex_.try_lock()) return false;
    owner_.store(self);
    depth_ = 1;
    out = cookie(self, depth_);
    return true;
  }
  bool release(ULONG_PTR c) {
    const ULONG_PTR self = caller();
    if (owner_.load() != self || c != cookie(self, depth_)) return false;
    if (--depth_ == 0) {
      owner_.store(0);
      mutex_.unlock();
    }
    return true;
  }
  bool held_by_caller() const { return owner_.load() == caller(); }

 private:
  static ULONG_PTR caller() { return static_cast<ULONG_PTR>(syscall(SYS_gettid)); }
  static ULONG_PTR cookie(ULONG_PTR thread, ULONG depth) { return (thread << 20) | (depth & 0xFFFFF); }

  std::mutex mutex_;
  std::atomic<ULONG_PTR> owner_{0};
  ULONG depth_ = 0;
};

loader_lock& the_loader_lock() {
  static loader_lock* lock = new loader_lock;
  return *lock;
}

PEB& the_peb() {
  static PEB* peb = [] {
    auto* p = new PEB{};
    const os_facts& facts = machine_os_facts();
    p->ImageBaseAddress = GetModuleHandleW(nullptr);
    p->LoaderLock = &the_loader_lock();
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
    {status(0xC00000BB), ERROR_NOT_SUPPORTED},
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

void mark_process_exit_begun() { g_exit_begun.store(true); }

bool loader_lock_held_by_caller() { return the_loader_lock().held_by_caller(); }

}  // namespace kvn::platform

BOOLEAN RtlDllShutdownInProgress() { return kvn::platform::g_exit_begun.load() ? 1 : 0; }

NTSTATUS LdrLockLoaderLock(ULONG flags, ULONG* disposition, ULONG_PTR* cookie) {
  auto fail = [flags](NTSTATUS s) {
    if ((flags & LDR_LOCK_LOADER_LOCK_FLAG_RAISE_ON_ERRORS) != 0)
      RaiseException(static_cast<DWORD>(s), EXCEPTION_NONCONTINUABLE, 0, nullptr);
    return s;
  };
  if ((flags & ~(LDR_LOCK_LOADER_LOCK_FLAG_RAISE_ON_ERRORS | LDR_LOCK_LOADER_LOCK_FLAG_TRY_ONLY)) != 0 ||
      cookie == nullptr)
    return fail(STATUS_INVALID_PARAMETER);
  *cookie = 0;
  if ((flags & LDR_LOCK_LOADER_LOCK_FLAG_TRY_ONLY) != 0) {
    if (disposition == nullptr) return fail(STATUS_INVALID_PARAMETER);
    const bool taken = kvn::platform::the_loader_lock().try_acquire(*cookie);
    *disposition = taken ? LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_ACQUIRED
                         : LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_NOT_ACQUIRED;
    return STATUS_SUCCESS;
  }
  *cookie = kvn::platform::the_loader_lock().acquire();
  if (disposition != nullptr) *disposition = LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_ACQUIRED;
  return STATUS_SUCCESS;
}

NTSTATUS LdrUnlockLoaderLock(ULONG flags, ULONG_PTR cookie) {
  if (kvn::platform::the_loader_lock().release(cookie)) return STATUS_SUCCESS;
  if ((flags & LDR_UNLOCK_LOADER_LOCK_FLAG_RAISE_ON_ERRORS) != 0)
    RaiseException(static_cast<DWORD>(STATUS_INVALID_PARAMETER), EXCEPTION_NONCONTINUABLE, 0, nullptr);
  return STATUS_INVALID_PARAMETER;
}

PPEB RtlGetCurrentPeb() { return &kvn::platform::the_peb(); }

NTSTATUS RtlGetVersion(OSVERSIONINFOW* version) {
  if (version == nullptr) return STATUS_INVALID_PARAMETER;
  const DWORD saved_error = GetLastError();
  const BOOL ok = GetVersionExW(version);
  SetLastError(saved_error);
  return ok ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

ULONG RtlNtStatusToDosError(NTSTATUS status) {
  for (const auto& m : kvn::platform::status_table)
    if (m.status == status) return m.error;
  const auto value = static_cast<std::uint32_t>(status);
  // A Win32 code carried in a status (facility 7).
  if ((value & 0xFFFF0000u) == 0xC0070000u || (value & 0xFFFF0000u) == 0x80070000u) return value & 0xFFFF;
  return ERROR_MR_MID_NOT_FOUND;
}

NTSTATUS NtQuerySystemInformation(SYSTEM_INFORMATION_CLASS information_class, PVOID information, ULONG length,
                                  PULONG return_length) {
  SYSTEM_INFO info;
  GetNativeSystemInfo(&info);
  auto answer = [&](const void* data, ULONG size) {
    if (return_length != nullptr) *return_length = size;
    if (length != size) return STATUS_INFO_LENGTH_MISMATCH;
    if (information == nullptr) return STATUS_ACCESS_VIOLATION;
    std::memcpy(information, data, size);
    return STATUS_SUCCESS;
  };
  switch (information_class) {
    case SystemBasicInformation: {
      SYSTEM_BASIC_INFORMATION basic{};
      MEMORYSTATUSEX memory{};
      memory.dwLength = sizeof(memory);
      GlobalMemoryStatusEx(&memory);
      basic.TimerResolution = 156250;
      basic.PageSize = info.dwPageSize;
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
  return STATUS_INVALID_INFO_CLASS;
}

PVOID RtlPcToFileHeader(PVOID pc, PVOID* base) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(pc), &module))
    module = nullptr;
  if (base != nullptr) *base = module;
  return module;
}

ULONG RtlGetNtGlobalFlags() { return 0; }

NTSTATUS NtClose(HANDLE handle) { return CloseHandle(handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE; }

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  if (destination == nullptr) return;
  destination->Buffer = const_cast<PWSTR>(source);
  if (source == nullptr) {
    destination->Length = destination->MaximumLength = 0;
    return;
  }
  // Lengths are USHORT byte counts: longer text is cut to what fits.
  constexpr std::size_t max_chars = (0xFFFF / sizeof(WCHAR)) - 1;
  const std::size_t chars = std::min(std::wcslen(source), max_chars);
  destination->Length = static_cast<USHORT>(chars * sizeof(WCHAR));
  destination->MaximumLength = static_cast<USHORT>((chars + 1) * sizeof(WCHAR));
}
