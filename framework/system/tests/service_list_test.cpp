// The detailed service list over the machine's service control manager.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/system/service_manager.h"
#include "platform/base/errors.h"
#include "platform/base/machine.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_users.h"
#include "platform/system/hardware_facts.h"

namespace kvn::systools {
namespace {

// Lists services from registry keys that the tests write themselves. The host facts point to a
// folder of the test machine, so that services of the real host don't add to the counts, and the
// registry is used as uid 0. TearDown takes both settings back.
class ServiceListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_host_facts_root_for_testing(platform::machine::current().folder("empty_host"));
    platform::set_registry_effective_uid_for_testing(0);
  }
  void TearDown() override {
    platform::set_host_facts_root_for_testing(std::nullopt);
    platform::set_registry_effective_uid_for_testing(std::nullopt);
  }

  // Writes one service as its registry key, with the state and process id that the list reports
  // later. An assertion that fails here leaves only this helper.
  static void add_service(const std::wstring& name, DWORD type, DWORD start, const std::wstring& image, DWORD state,
                          DWORD pid = 0) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (L"SYSTEM\\CurrentControlSet\\Services\\" + name).c_str(), 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    auto dword = [&](const wchar_t* value, DWORD data) {
      RegSetValueExW(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
    };
    dword(L"Type", type);
    dword(L"Start", start);
    dword(L"CurrentState", state);
    // A process id of 0 is not written at all, and the list must still report 0 for such a
    // service.
    if (pid) dword(L"ProcessId", pid);
    RegSetValueExW(key, L"ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                   static_cast<DWORD>((image.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
  }
};

TEST_F(ServiceListTest, ServicesWithConfigurationAndProcessStatus) {
  // Enough services that the list does not fit the first buffer of a typical size.
  for (int i = 0; i < 40; ++i)
    add_service(L"svc" + std::to_wstring(100 + i), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                L"C:\\Program Files\\svc" + std::to_wstring(i) + L".exe", i % 2 ? SERVICE_RUNNING : SERVICE_STOPPED,
                i % 2 ? 1000 + i : 0);
  // A configuration larger than the 8192-byte buffer.
  add_service(L"zzlarge", SERVICE_WIN32_SHARE_PROCESS, SERVICE_DEMAND_START, std::wstring(3000, L'p'), SERVICE_STOPPED);
  add_service(L"fsdrv", SERVICE_FILE_SYSTEM_DRIVER, SERVICE_BOOT_START, L"System32\\drivers\\fs.sys", SERVICE_RUNNING);

  // This mask takes in the own-process and the shared-process services but not the driver: 40 and
  // 1 make 41.
  const auto services = ServiceManager::EnumerateServicesDetailed(48);
  ASSERT_EQ(services.size(), 41u);
  for (int i = 0; i < 40; ++i) {
    const auto& entry = services[static_cast<std::size_t>(i)];
    SCOPED_TRACE(i);
    // The numbers start at 100 so that all have three digits. Name order and creation order then
    // agree, svc100 to svc139, and zzlarge comes last.
    EXPECT_EQ(entry.name, L"svc" + std::to_wstring(100 + i));
    EXPECT_EQ(entry.display_name, entry.name);
    EXPECT_EQ(entry.status.dwCurrentState, i % 2 ? SERVICE_RUNNING : SERVICE_STOPPED);
    EXPECT_TRUE(entry.has_config);
    EXPECT_EQ(entry.start_type, SERVICE_AUTO_START);
    EXPECT_EQ(entry.image_path, L"C:\\Program Files\\svc" + std::to_wstring(i) + L".exe");
    EXPECT_TRUE(entry.has_process_status);
    // Odd services run: i = 3 gives process id 1003, while i = 4 is stopped and gives 0.
    EXPECT_EQ(entry.process_status.dwProcessId, i % 2 ? 1000u + i : 0u);
  }
  const auto& large = services.back();
  EXPECT_EQ(large.name, L"zzlarge");
  // A configuration that can't be read doesn't drop the service. Its entry stays in the list with
  // empty configuration fields and a valid process status.
  EXPECT_FALSE(large.has_config);
  EXPECT_EQ(large.start_type, 0u);
  EXPECT_EQ(large.image_path, L"");
  EXPECT_TRUE(large.has_process_status);

  const auto drivers = ServiceManager::EnumerateServicesDetailed(11);
  ASSERT_EQ(drivers.size(), 1u);
  EXPECT_EQ(drivers[0].name, L"fsdrv");
  EXPECT_EQ(drivers[0].status.dwServiceType, SERVICE_FILE_SYSTEM_DRIVER);
  EXPECT_EQ(drivers[0].start_type, SERVICE_BOOT_START);
}

TEST_F(ServiceListTest, ABadTypeMaskIsAnError) {
  try {
    ServiceManager::EnumerateServicesDetailed(0);
    ADD_FAILURE() << "nothing was thrown";
  } catch (const exceptions::error& e) {
    EXPECT_EQ(e.code(), 87);
    EXPECT_STREQ(e.what(), "Unable to enumerate system services!");
  }
  // A valid mask that matches no service gives an empty list and no error.
  EXPECT_TRUE(ServiceManager::EnumerateServicesDetailed(48).empty());
}

}  // namespace
}  // namespace kvn::systools
