// The installed services and drivers of the machine with their state and
// configuration, read through the service control manager.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/services/service_manager.h"

namespace kvn::systools {

class ServiceManager {
 public:
  // One service as the manager reports it; the configuration and process fields
  // stay false/zero/empty when the service can't be opened or queried.
  struct ServiceEntry {
    std::wstring name;
    std::wstring display_name;
    SERVICE_STATUS status{};
    bool has_config = false;
    DWORD start_type = 0;
    std::wstring image_path;
    SERVICE_STATUS_PROCESS process_status{};
    bool has_process_status = false;
  };

  using Callback = std::function<void(SC_HANDLE manager, const ENUM_SERVICE_STATUSW& entry)>;

  // Calls `callback` with the manager handle and each service of the type mask
  // (any state), in the manager's order. Throws kvn::exceptions::error with the
  // Windows code: "Unable to open the service control manager!" or "Unable to
  // enumerate system services!".
  static void EnumerateServices(DWORD service_type, const Callback& callback);

  // The services of the type mask (11: drivers, 48: SERVICE_WIN32) with their
  // configuration and process status. Throws as EnumerateServices.
  static std::vector<ServiceEntry> EnumerateServicesDetailed(DWORD service_type);
};

}  // namespace kvn::systools
