/*
 * Lists services through the service control manager. EnumerateServices measures the list, fetches
 * it into a buffer of that size and hands each entry to a callback; EnumerateServicesDetailed
 * builds on it and uses the passed manager handle to open and query each service. Failing to list
 * throws, while failing to open or query a single service just leaves its details unset.
 */
#include "framework/system/service_manager.h"

#include <memory>

#include "framework/core/exceptions.h"
#include "platform/base/errors.h"

namespace kvn::systools {
namespace {

constexpr DWORD kConfigBufferSize = 8192;

struct manager_closer {
  void operator()(SC_HANDLE handle) const {
    if (handle) CloseServiceHandle(handle);
  }
};
using manager_holder = std::unique_ptr<SC_HANDLE__, manager_closer>;

}  // namespace

void ServiceManager::EnumerateServices(DWORD service_type, const Callback& callback) {
  manager_holder manager(OpenSCManagerW(nullptr, L"ServicesActive", SC_MANAGER_ENUMERATE_SERVICE));
  if (!manager) throw exceptions::error(static_cast<int>(GetLastError()), "Unable to open the service control manager!");

  DWORD needed = 0;
  DWORD returned = 0;
  DWORD resume = 0;
  std::unique_ptr<ENUM_SERVICE_STATUSW[]> buffer;
  // Without a buffer this call measures: it fails with ERROR_MORE_DATA and sets `needed`. If there
  // is nothing to list it succeeds, and both the loop and the callbacks are skipped.
  BOOL listed = EnumServicesStatusW(manager.get(), service_type, SERVICE_STATE_ALL, nullptr, 0, &needed, &returned,
                                    &resume);
  while (!listed && GetLastError() == ERROR_MORE_DATA) {
    // Room for the whole list as last measured; when it grew meanwhile, measure again.
    buffer.reset();
    // Rounds up to whole elements. With 48-byte entries, 1000 needed bytes give 21 elements, or
    // 1008 bytes. The block also holds the strings that the entries point to.
    buffer = std::make_unique<ENUM_SERVICE_STATUSW[]>(needed / sizeof(ENUM_SERVICE_STATUSW) + 1);
    // A partial listing leaves a resume position behind; zero starts again from the first service.
    resume = 0;
    listed = EnumServicesStatusW(manager.get(), service_type, SERVICE_STATE_ALL, buffer.get(), needed, &needed,
                                 &returned, &resume);
    if (!listed && GetLastError() == ERROR_MORE_DATA) {
      needed = 0;
      resume = 0;
      listed = EnumServicesStatusW(manager.get(), service_type, SERVICE_STATE_ALL, nullptr, 0, &needed, &returned,
                                   &resume);
    }
  }
  if (!listed) throw exceptions::error(static_cast<int>(GetLastError()), "Unable to enumerate system services!");
  // The entry's strings lie in `buffer` and the manager handle is closed on return, so a callback
  // must copy what it wants to keep.
  for (DWORD i = 0; buffer && i < returned; ++i) callback(manager.get(), buffer[i]);
}

std::vector<ServiceManager::ServiceEntry> ServiceManager::EnumerateServicesDetailed(DWORD service_type) {
  std::vector<ServiceEntry> entries;
  EnumerateServices(service_type, [&](SC_HANDLE manager, const ENUM_SERVICE_STATUSW& listed) {
    ServiceEntry entry;
    if (listed.lpServiceName) entry.name = listed.lpServiceName;
    if (listed.lpDisplayName) entry.display_name = listed.lpDisplayName;
    entry.status = listed.ServiceStatus;
    // If this fails the entry is still added, with its name and status from the listing.
    manager_holder service(OpenServiceW(manager, listed.lpServiceName, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
    if (service) {
      alignas(QUERY_SERVICE_CONFIGW) BYTE config_bytes[kConfigBufferSize];
      auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config_bytes);
      DWORD needed = 0;
      if (QueryServiceConfigW(service.get(), config, kConfigBufferSize, &needed)) {
        entry.has_config = true;
        entry.start_type = config->dwStartType;
        // The path points into `config_bytes`, which ends with this block, so it is copied.
        if (config->lpBinaryPathName) entry.image_path = config->lpBinaryPathName;
      }
      entry.has_process_status =
          QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&entry.process_status),
                               sizeof(entry.process_status), &needed) != FALSE;
      // Clears whatever a failed query may have written, so a false flag goes with zero fields.
      if (!entry.has_process_status) entry.process_status = SERVICE_STATUS_PROCESS{};
    }
    entries.push_back(std::move(entry));
  });
  return entries;
}

}  // namespace kvn::systools
