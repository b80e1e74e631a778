// The service control manager over the machine's registry: every sub-key of
// HKLM\SYSTEM\CurrentControlSet\Services with a REG_DWORD "Type" is a service, as
// Windows keeps them ("Type", "Start", "ErrorControl", "ImagePath", "DisplayName",
// "ObjectName", "Group", "Tag", "DependOnService", "DependOnGroup").
// On the first use in a process, a machine whose Services key has no sub-key at
// all gets the host's services there: the systemd service units of
// /etc/systemd/system, /run/systemd/system, /lib/systemd/system and
// /usr/lib/systemd/system (the first unit of a name wins; templates and names with
// a backslash are left out) as SERVICE_WIN32_OWN_PROCESS services (enabled units
// auto-start, masked ones disabled, others on demand; running when the unit's
// control group lists a process, which gives the process id), and the loaded
// kernel modules of /proc/modules as SERVICE_KERNEL_DRIVER services. Host files
// are read beneath platform/system/hardware_facts.h's root. A test that writes its
// own services first gets only those.
// Differences from Windows: services are never started or stopped; the state of a
// service is the machine's own values "CurrentState" (REG_DWORD, SERVICE_STOPPED
// when absent) and "ProcessId" (REG_DWORD) under its key. Only the local machine's
// "ServicesActive" database exists (another machine: RPC_S_SERVER_UNAVAILABLE).
// Rights that change services or the manager need the machine's administrator
// (the registry's effective uid 0); others get ERROR_ACCESS_DENIED for them.
#pragma once

#include "platform/base/win_types.h"

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;

constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;
constexpr DWORD ERROR_DATABASE_DOES_NOT_EXIST = 1065;

// Manager rights.
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_LOCK = 0x0008;
constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;

// Service rights.
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// Service types.
constexpr DWORD SERVICE_KERNEL_DRIVER = 0x01;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x02;
constexpr DWORD SERVICE_ADAPTER = 0x04;
constexpr DWORD SERVICE_RECOGNIZER_DRIVER = 0x08;
constexpr DWORD SERVICE_DRIVER = 0x0B;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
constexpr DWORD SERVICE_WIN32 = 0x30;
constexpr DWORD SERVICE_USER_SERVICE = 0x40;
constexpr DWORD SERVICE_USERSERVICE_INSTANCE = 0x80;
constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x100;

// Start types.
constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;

// Enumeration states and current states.
constexpr DWORD SERVICE_ACTIVE = 1;
constexpr DWORD SERVICE_INACTIVE = 2;
constexpr DWORD SERVICE_STATE_ALL = 3;
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;

enum SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 };

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
static_assert(sizeof(SERVICE_STATUS) == 28);

struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
};
static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36);

struct ENUM_SERVICE_STATUSW {
  LPWSTR lpServiceName;
  LPWSTR lpDisplayName;
  SERVICE_STATUS ServiceStatus;
};
static_assert(sizeof(ENUM_SERVICE_STATUSW) == 48);

struct QUERY_SERVICE_CONFIGW {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  LPWSTR lpBinaryPathName;
  LPWSTR lpLoadOrderGroup;
  DWORD dwTagId;
  LPWSTR lpDependencies;  // names ending in an empty one; groups begin with '+'
  LPWSTR lpServiceStartName;
  LPWSTR lpDisplayName;
};
static_assert(sizeof(QUERY_SERVICE_CONFIGW) == 64);

// Opens the manager of the local machine (`machine_name` null, empty or the
// computer's name) and its "ServicesActive" database (null or that name; another
// name: ERROR_DATABASE_DOES_NOT_EXIST). Null with the last error on failure.
SC_HANDLE OpenSCManagerW(LPCWSTR machine_name, LPCWSTR database_name, DWORD desired_access);
// Lists the services whose type shares a bit with `service_type` and whose state
// matches `service_state`, in name order, from *resume_handle (0 at first). As many
// entries as fit go into `services` (strings packed after the entries). When some
// don't fit: FALSE with ERROR_MORE_DATA, *bytes_needed the bytes the rest needs,
// *resume_handle the first entry not returned; when all fit: TRUE, *bytes_needed
// and *resume_handle 0. Needs SC_MANAGER_ENUMERATE_SERVICE.
BOOL EnumServicesStatusW(SC_HANDLE manager, DWORD service_type, DWORD service_state, ENUM_SERVICE_STATUSW* services,
                         DWORD buffer_size, LPDWORD bytes_needed, LPDWORD services_returned, LPDWORD resume_handle);
// Opens a service by its name (compared without case); ERROR_SERVICE_DOES_NOT_EXIST
// when there is none.
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR service_name, DWORD desired_access);
// The service's configuration with its strings after the structure (at most 8192
// bytes in all); FALSE with ERROR_INSUFFICIENT_BUFFER and *bytes_needed when
// `buffer_size` is too small. Needs SERVICE_QUERY_CONFIG.
BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD buffer_size, LPDWORD bytes_needed);
// SC_STATUS_PROCESS_INFO: the SERVICE_STATUS_PROCESS (36 bytes; a smaller buffer
// gives ERROR_INSUFFICIENT_BUFFER with *bytes_needed 36; another level
// ERROR_INVALID_LEVEL). Needs SERVICE_QUERY_STATUS.
BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE info_level, LPBYTE buffer, DWORD buffer_size,
                          LPDWORD bytes_needed);
// Closes a manager or service handle (ERROR_INVALID_HANDLE for anything else).
BOOL CloseServiceHandle(SC_HANDLE handle);

namespace kvn::platform {

// Lists the host's services in the machine's registry unless its registry holds them
// already (done by the manager's first open in a process; callable by tests).
void ensure_machine_services();

}  // namespace kvn::platform
