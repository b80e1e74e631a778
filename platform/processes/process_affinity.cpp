/*
 * Builds both masks from the calling thread's scheduler affinity and the count of online
 * processors, and writes the outputs only on success.
 */
#include "platform/processes/process_affinity.h"

#include <sched.h>
#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/processes/waitable_process.h"

BOOL GetProcessAffinityMask(HANDLE process, DWORD_PTR* process_mask, DWORD_PTR* system_mask) {
  if (!process_mask || !system_mask) return kvn::platform::fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (process != GetCurrentProcess() && GetProcessId(process) != static_cast<DWORD>(getpid())) {
    return kvn::platform::fail_with(ERROR_NOT_SUPPORTED, FALSE);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return kvn::platform::fail_with(ERROR_INVALID_PARAMETER, FALSE);
  DWORD_PTR mask = 0;
  for (int i = 0; i < 64; ++i) {
    if (CPU_ISSET(i, &set)) mask |= DWORD_PTR{1} << i;
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  // Shifting by 64 would be undefined, so 64 or more gives all ones; 4 online gives 0xF, and a
  // failed count (-1) is taken as one processor.
  DWORD_PTR all = online >= 64 ? ~DWORD_PTR{0} : ((DWORD_PTR{1} << (online > 0 ? online : 1)) - 1);
  *process_mask = mask;
  *system_mask = all | mask;
  return TRUE;
}
