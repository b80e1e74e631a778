// The process-wide table of native functions that the root library looks up by name
// at run time. Every user prefers the native call and falls back to the documented
// Win32 call (or reports 120) when an entry is missing.
#pragma once

#include <cstdint>

#include "platform/base/win_types.h"

struct SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX;
struct OSVERSIONINFOW;

namespace kvn::root {

// The native I/O status of one call.
struct io_status_block {
  union {
    NTSTATUS status;
    void* pointer;
  };
  ULONG_PTR information;
};

using io_apc_routine = void (*)(void* context, io_status_block* status, ULONG reserved);

struct nt_function_table {
  BOOL (*GetLogicalProcessorInformationEx)(DWORD relationship, SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX* buffer,
                                           DWORD* length);
  ULONG (*RtlNtStatusToDosError)(NTSTATUS status);
  void (*RtlInitUnicodeString)(UNICODE_STRING* destination, const wchar_t* source);
  NTSTATUS (*NtCreateFile)(HANDLE* file, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes, io_status_block* io,
                           LARGE_INTEGER* allocation_size, ULONG attributes_of_file, ULONG share, ULONG disposition,
                           ULONG options, void* ea, ULONG ea_length);
  NTSTATUS (*NtReadFile)(HANDLE file, HANDLE event, io_apc_routine apc, void* apc_context, io_status_block* io,
                         void* buffer, ULONG length, LARGE_INTEGER* offset, ULONG* key);
  NTSTATUS (*NtWriteFile)(HANDLE file, HANDLE event, io_apc_routine apc, void* apc_context, io_status_block* io,
                          const void* buffer, ULONG length, LARGE_INTEGER* offset, ULONG* key);
  NTSTATUS (*NtQueryInformationFile)(HANDLE file, io_status_block* io, void* information, ULONG length,
                                     ULONG information_class);
  NTSTATUS (*NtSetInformationFile)(HANDLE file, io_status_block* io, void* information, ULONG length,
                                   ULONG information_class);
  NTSTATUS (*NtQuerySystemInformation)(ULONG information_class, void* information, ULONG length, ULONG* returned);
  NTSTATUS (*NtClose)(HANDLE handle);
  NTSTATUS (*NtFsControlFile)(HANDLE file, HANDLE event, io_apc_routine apc, void* apc_context, io_status_block* io,
                              ULONG code, void* input, ULONG input_length, void* output, ULONG output_length);
  NTSTATUS (*NtDeviceIoControlFile)(HANDLE file, HANDLE event, io_apc_routine apc, void* apc_context,
                                    io_status_block* io, ULONG code, void* input, ULONG input_length, void* output,
                                    ULONG output_length);
  NTSTATUS (*NtWaitForSingleObject)(HANDLE handle, BOOLEAN alertable, LARGE_INTEGER* timeout);
  NTSTATUS (*RtlGetVersion)(OSVERSIONINFOW* version);
  void* (*RtlPcToFileHeader)(void* pc, void** base);
};

// The table; entries are null until the first start and when a name was not found.
nt_function_table& nt();

// Counted: the first start fills the table, the view registries, the processor
// counts and opens the self-protection device. 0, or 8 when memory runs out.
DWORD nt_table_start();
// Counted: the last stop releases everything. Always 0; the count never goes below 0.
DWORD nt_table_stop();
std::int32_t nt_table_start_count();

// A native status as a Win32 code (the status itself when the translation is missing).
DWORD nt_status_to_win32(NTSTATUS status);

// The self-protection device opened at the first start; null when it is absent.
HANDLE self_protection_device();

// The view registries' lock (created at the first start).
void lock_view_registries();
void unlock_view_registries();

// Runs `function` inside a structured exception guard. 160 for a missing slot or
// function, 42003 when the function raised an exception, else the function's result.
struct call_slot_entry {
  DWORD (*function)(void* a, void* b, void* c);
};
DWORD call_slot(const call_slot_entry* slot, void* a, void* b, void* c);

}  // namespace kvn::root
