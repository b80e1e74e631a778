// The service control manager over the machine's registry and the host's services.
#include "platform/services/service_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_facts_support.h"
#include "platform/base/errors.h"
#include "platform/base/utf16.h"
#include "registry_test_support.h"
#include "testing/child_process.h"

namespace {

using kvn::platform::testing::fake_host;
using kvn::platform::testing::scoped_key;

// Owned copies of one entry. The name pointers in an ENUM_SERVICE_STATUSW lead into the caller's
// buffer, which the next round of the enumeration overwrites, so the strings are copied out.
struct listed {
  std::wstring name;
  std::wstring display_name;
  SERVICE_STATUS status;
};

// The tests write the inputs first, as host files through fake_host or as registry keys through
// add_service, then open the manager and compare what the service calls return. The helpers check
// the size protocol of each call on the way, so a test that merely reads a list or a configuration
// also tests its error codes and sizes.
class ServiceManagerTest : public fake_host {
 protected:
  // A service of the test's own table.
  static void add_service(const std::wstring& name, DWORD type, DWORD start, const std::wstring& image,
                          DWORD state = SERVICE_STOPPED) {
    using namespace kvn::platform::testing;
    scoped_key key;
    // A failed ASSERT returns from this helper alone; the calling test goes on without the service
    // and fails at its later checks.
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\" + name, key), ERROR_SUCCESS);
    set_dword(key.get(), L"Type", type);
    set_dword(key.get(), L"Start", start);
    set_text(key.get(), L"ImagePath", image, REG_EXPAND_SZ);
    set_text(key.get(), L"DisplayName", L"Display " + name);
    // The state is an ordinary value of the key, so a service can be listed as running with no
    // process behind it.
    set_dword(key.get(), L"CurrentState", state);
  }

  // The whole list through the ERROR_MORE_DATA loop, `chunk` bytes at a time.
  static std::vector<listed> enumerate(SC_HANDLE manager, DWORD type, DWORD state, DWORD chunk) {
    std::vector<listed> result;
    // Elements of the real type give the buffer its alignment, and the extra one makes up for the
    // division rounding down. With 48-byte entries, a chunk of 400 gives 8 + 1 elements, or 432
    // bytes, so the size told to the call is really there.
    std::vector<ENUM_SERVICE_STATUSW> buffer(chunk / sizeof(ENUM_SERVICE_STATUSW) + 1);
    DWORD resume = 0;
    // The bound turns a resume handle that does not advance into a test failure instead of an
    // endless loop.
    for (int round = 0; round < 1000; ++round) {
      DWORD needed = 0, returned = 0;
      const BOOL done = EnumServicesStatusW(manager, type, state, buffer.data(), chunk, &needed, &returned, &resume);
      // Taken at once, before the copies below allocate memory and could change it. It has a
      // meaning only when the call returned FALSE.
      const DWORD error = GetLastError();
      // A FALSE return with ERROR_MORE_DATA still delivers entries, so they are collected before
      // the result is judged.
      for (DWORD i = 0; i < returned; ++i)
        result.push_back({buffer[i].lpServiceName, buffer[i].lpDisplayName, buffer[i].ServiceStatus});
      if (done) {
        // The last piece sets the resume handle back to 0, so the same variable would start a new
        // enumeration from the top.
        EXPECT_EQ(resume, 0u);
        EXPECT_EQ(needed, 0u);
        return result;
      }
      EXPECT_EQ(error, ERROR_MORE_DATA);
      // While entries remain, this is the number of bytes still to come, so it cannot be 0.
      EXPECT_GT(needed, 0u);
      // With another error the resume handle cannot be relied on; leaving the loop ends in the
      // failure below.
      if (error != ERROR_MORE_DATA) break;
    }
    ADD_FAILURE() << "enumeration did not end";
    return result;
  }

  // Reads a configuration by asking for its size first, and checks that the size is exact. The
  // pointers inside the structure lead into the returned bytes, so the caller must keep the vector
  // alive and unchanged while it reads through them.
  static std::vector<BYTE> config_of(SC_HANDLE service, DWORD& needed) {
    EXPECT_FALSE(QueryServiceConfigW(service, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> bytes(needed);
    DWORD again = 0;
    // One byte too few must be refused as well, which shows that the reported size is the smallest
    // that works.
    EXPECT_FALSE(QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(bytes.data()), needed - 1, &again));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(bytes.data()), needed, &again));
    return bytes;
  }

  // When the query fails the test is marked as failed and the caller gets a zeroed status, not an
  // indeterminate one.
  static SERVICE_STATUS_PROCESS process_status(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                     &needed));
    return status;
  }
};

TEST_F(ServiceManagerTest, HostUnitsAndModulesAreListedOnFirstUse) {
  host_file("/lib/systemd/system/alpha.service",
            "[Unit]\nDescription=Alpha daemon\n[Service]\nExecStart=-/usr/sbin/alphad --fg\nUser=alpha\n");
  // The link in a target's wants folder is what makes alpha an automatic start below.
  host_link("/etc/systemd/system/multi-user.target.wants/alpha.service", "/lib/systemd/system/alpha.service");
  // The processes in the unit's cgroup make alpha count as running, and the first one listed,
  // 4321, is reported as its process id.
  host_file("/sys/fs/cgroup/system.slice/alpha.service/cgroup.procs", "4321\n4322\n");
  host_link("/etc/systemd/system/beta.service", "/dev/null");  // masked
  host_file("/lib/systemd/system/beta.service", "[Service]\nExecStart=/usr/bin/beta\n");
  host_file("/lib/systemd/system/getty@.service", "[Service]\nExecStart=/sbin/agetty\n");  // a template
  host_file("/lib/systemd/system/gamma.target", "[Unit]\n");
  host_link("/etc/systemd/system/alpha-alias.service", "/lib/systemd/system/alpha.service");  // an alias
  // The module's state word decides the service state: Live becomes SERVICE_RUNNING, Loading
  // becomes SERVICE_START_PENDING.
  host_file("/proc/modules", "ext4 999424 2 - Live 0x0000000000000000\nvfat 20480 0 - Loading 0x0\n");

  const SC_HANDLE manager = OpenSCManagerW(nullptr, L"ServicesActive", SC_MANAGER_ENUMERATE_SERVICE);
  ASSERT_NE(manager, nullptr) << GetLastError();
  const auto services = enumerate(manager, SERVICE_WIN32, SERVICE_STATE_ALL, 4096);
  // Alpha and beta remain: the template, the target and the alias give no entry of their own,
  // while the masked unit is still listed.
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].name, L"alpha");
  EXPECT_EQ(services[0].display_name, L"Alpha daemon");
  EXPECT_EQ(services[0].status.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(services[0].status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(services[1].name, L"beta");
  EXPECT_EQ(services[1].status.dwCurrentState, SERVICE_STOPPED);

  // Service names are matched without regard to case.
  const SC_HANDLE alpha = OpenServiceW(manager, L"ALPHA", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  ASSERT_NE(alpha, nullptr);
  DWORD needed = 0;
  auto bytes = config_of(alpha, needed);
  const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(bytes.data());
  EXPECT_EQ(config->dwStartType, SERVICE_AUTO_START);
  // The "-" before the path in ExecStart is a systemd prefix, not part of the command, so it is
  // left out here.
  EXPECT_STREQ(config->lpBinaryPathName, L"/usr/sbin/alphad --fg");
  EXPECT_STREQ(config->lpServiceStartName, L"alpha");
  EXPECT_EQ(process_status(alpha).dwProcessId, 4321u);
  const SC_HANDLE beta = OpenServiceW(manager, L"beta", SERVICE_QUERY_CONFIG);
  // Assigning to bytes ends the life of the block that config points into; alpha's configuration
  // must not be read after this.
  bytes = config_of(beta, needed);
  // The link to /dev/null under /etc wins over the unit file of the same name under /lib, and
  // masking shows as a disabled start type.
  EXPECT_EQ(reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(bytes.data())->dwStartType, SERVICE_DISABLED);

  const auto drivers = enumerate(manager, SERVICE_DRIVER, SERVICE_STATE_ALL, 4096);
  ASSERT_EQ(drivers.size(), 2u);
  EXPECT_EQ(drivers[0].name, L"ext4");
  EXPECT_EQ(drivers[0].status.dwServiceType, SERVICE_KERNEL_DRIVER);
  EXPECT_EQ(drivers[0].status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(drivers[1].status.dwCurrentState, SERVICE_START_PENDING);
  // A driver that is still starting counts as active, so neither module is found here.
  EXPECT_EQ(enumerate(manager, SERVICE_DRIVER, SERVICE_INACTIVE, 4096).size(), 0u);

  for (SC_HANDLE h : {alpha, beta, manager}) EXPECT_TRUE(CloseServiceHandle(h));
}

// Lists the services of the machine in a process of its own: argv[1] the fake host's root.
// Says the names, one line each, then "end".
KVN_TEST_CHILD(list_services_in_new_process) {
  kvn::platform::set_host_facts_root_for_testing(std::string(argv[1]));
  const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
  // The exit code tells the parent which step failed: 1 for opening the manager, 2 for the
  // enumeration.
  if (manager == nullptr) return 1;
  std::vector<ENUM_SERVICE_STATUSW> buffer(4096 / sizeof(ENUM_SERVICE_STATUSW));
  DWORD needed = 0, returned = 0, resume = 0;
  if (!EnumServicesStatusW(manager, SERVICE_WIN32 | SERVICE_DRIVER, SERVICE_STATE_ALL, buffer.data(), 4096, &needed,
                           &returned, &resume))
    return 2;
  for (DWORD i = 0; i < returned; ++i) kvn::testing::child_say(kvn::platform::to_utf8(buffer[i].lpServiceName));
  kvn::testing::child_say("end");
  CloseServiceHandle(manager);
  return 0;
}

// A program may make a key under Services before anything lists them (the crash guard's
// watcher makes Partmgr for its disk counters): the host's services are listed all the same,
// once per registry, so one removed afterwards stays removed in the next process.
TEST_F(ServiceManagerTest, KeysMadeBeforeTheFirstOpenLeaveTheHostsServicesListed) {
  host_file("/lib/systemd/system/alpha.service", "[Unit]\nDescription=Alpha daemon\n");
  host_file("/lib/systemd/system/beta.service", "[Unit]\nDescription=Beta daemon\n");
  host_file("/proc/modules", "ext4 999424 2 - Live 0x0\n");
  {
    using namespace kvn::platform::testing;
    scoped_key partmgr;
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\Partmgr", partmgr), ERROR_SUCCESS);
    // This key gets no Type value, so it must appear neither among the services nor among the
    // drivers below.
    set_dword(partmgr.get(), L"EnableCounterForIoctl", 1);
  }
  add_service(L"beta", SERVICE_WIN32_SHARE_PROCESS, SERVICE_DEMAND_START, L"C:\\beta.exe");  // kept as it is

  const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
  ASSERT_NE(manager, nullptr);
  const auto services = enumerate(manager, SERVICE_WIN32, SERVICE_STATE_ALL, 4096);
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].name, L"alpha");
  EXPECT_EQ(services[0].display_name, L"Alpha daemon");
  EXPECT_EQ(services[1].name, L"beta");
  // The host's unit calls it "Beta daemon"; the key written earlier wins, with its own display
  // name and type.
  EXPECT_EQ(services[1].display_name, L"Display beta");
  EXPECT_EQ(services[1].status.dwServiceType, SERVICE_WIN32_SHARE_PROCESS);
  const auto drivers = enumerate(manager, SERVICE_DRIVER, SERVICE_STATE_ALL, 4096);
  ASSERT_EQ(drivers.size(), 1u);
  EXPECT_EQ(drivers[0].name, L"ext4");
  EXPECT_TRUE(CloseServiceHandle(manager));

  // The unit file of alpha stays on the host, so a second import from the host would bring the
  // service back and the child would list it.
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\alpha"), ERROR_SUCCESS);
  auto child = kvn::testing::child_process::start("list_services_in_new_process", {root_});
  std::vector<std::string> listed;
  // Stops at "end" or when the child has no more lines; a child that failed early is then caught
  // by its exit code.
  while (auto line = child.read_line()) {
    if (*line == "end") break;
    listed.push_back(*line);
  }
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(listed, (std::vector<std::string>{"beta", "ext4"}));
}

TEST_F(ServiceManagerTest, TableWrittenFirstIsKeptAndListedInPiecesWithTheResumeHandle) {
  host_file("/proc/modules", "ext4 999424 2 - Live 0x0\n");
  std::vector<std::wstring> names;
  for (int i = 0; i < 12; ++i) {
    // Two digits keep the order of the names equal to the order of the numbers, as the comparison
    // by index needs. The tail of 3 * i letters makes the lengths run from 5 to 38, so the entries
    // differ in size and the pieces break at uneven places.
    names.push_back(L"svc" + std::wstring(i < 10 ? L"0" : L"") + std::to_wstring(i) + std::wstring(i * 3, L'x'));
    // Types and states follow different cycles: 0, 3, 6 and 9 are shared, and the odd ones run.
    // That gives six active services, and two that are both shared and stopped, 0 and 6.
    add_service(names.back(), i % 3 == 0 ? SERVICE_WIN32_SHARE_PROCESS : SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                L"C:\\svc.exe", i % 2 ? SERVICE_RUNNING : SERVICE_STOPPED);
  }
  add_service(L"drv", SERVICE_FILE_SYSTEM_DRIVER, SERVICE_BOOT_START, L"drv.sys");
  const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
  ASSERT_NE(manager, nullptr);

  // The size first, with no buffer at all.
  DWORD needed = 0, returned = 5, resume = 0;
  EXPECT_FALSE(EnumServicesStatusW(manager, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &needed, &returned, &resume));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  // It began as 5, so the 0 shows that the call wrote the count even though it had no buffer.
  EXPECT_EQ(returned, 0u);
  DWORD expected_size = 0;
  // Each entry takes its fixed structure plus two terminated strings, the name and the display
  // name; the 8 is the length of "Display ".
  for (const auto& name : names)
    expected_size += sizeof(ENUM_SERVICE_STATUSW) + (name.size() + 1 + 8 + name.size() + 1) * sizeof(WCHAR);
  EXPECT_EQ(needed, expected_size);

  for (DWORD chunk : {400u, 700u, 1500u, needed}) {  // 400 holds the largest entry
    SCOPED_TRACE(chunk);
    // With chunk equal to needed the list fits in one call; the smaller sizes must give the same
    // list in pieces, with nothing lost or repeated.
    const auto all = enumerate(manager, SERVICE_WIN32, SERVICE_STATE_ALL, chunk);
    ASSERT_EQ(all.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(all[i].name, names[i]);
      EXPECT_EQ(all[i].display_name, L"Display " + names[i]);
    }
  }
  EXPECT_EQ(enumerate(manager, SERVICE_WIN32, SERVICE_ACTIVE, 500).size(), 6u);
  EXPECT_EQ(enumerate(manager, SERVICE_WIN32_SHARE_PROCESS, SERVICE_INACTIVE, 500).size(), 2u);
  const auto drivers = enumerate(manager, SERVICE_DRIVER, SERVICE_STATE_ALL, 500);
  ASSERT_EQ(drivers.size(), 2u);  // the host's module beside the table's driver
  EXPECT_EQ(drivers[0].name, L"drv");
  EXPECT_EQ(drivers[1].name, L"ext4");

  // A type mask of 0 selects nothing and 4 lies outside the state values 1 to 3. Both are refused
  // as parameters before the missing buffer is reported as ERROR_MORE_DATA.
  EXPECT_FALSE(EnumServicesStatusW(manager, 0, SERVICE_STATE_ALL, nullptr, 0, &needed, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(EnumServicesStatusW(manager, SERVICE_WIN32, 4, nullptr, 0, &needed, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseServiceHandle(manager);
}

TEST_F(ServiceManagerTest, ConfigurationSizeProtocolAndStatus) {
  add_service(L"small", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, L"C:\\small.exe", SERVICE_RUNNING);
  {
    scoped_key key;
    using namespace kvn::platform::testing;
    // The key exists already; create opens it and leaves the values from add_service in place, as
    // the configuration checks below show.
    ASSERT_EQ(create(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\small", key), ERROR_SUCCESS);
    set_dword(key.get(), L"ProcessId", 77);
    // The literal's own terminator supplies the second null that closes a REG_MULTI_SZ list, and
    // sizeof counts it.
    const wchar_t depends[] = L"rpcss\0tcpip\0";
    RegSetValueExW(key.get(), L"DependOnService", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(depends),
                   sizeof depends);
  }
  add_service(L"large", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, std::wstring(3000, L'p'));
  // An empty machine name means the local machine, as a null one does.
  const SC_HANDLE manager = OpenSCManagerW(L"", nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);

  const SC_HANDLE small = OpenServiceW(manager, L"Small", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  ASSERT_NE(small, nullptr);
  DWORD needed = 0;
  const auto bytes = config_of(small, needed);
  const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(bytes.data());
  EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(config->dwStartType, SERVICE_AUTO_START);
  EXPECT_STREQ(config->lpBinaryPathName, L"C:\\small.exe");
  EXPECT_STREQ(config->lpDisplayName, L"Display small");
  // No account was written to the key, so this is the default; the load order group likewise comes
  // back as an empty string, not as null.
  EXPECT_STREQ(config->lpServiceStartName, L"LocalSystem");
  EXPECT_STREQ(config->lpLoadOrderGroup, L"");
  // Compared by length, because a plain string comparison would stop after "rpcss". The 13
  // characters are two names of 5, a null after each and the closing null.
  EXPECT_EQ(std::wstring(config->lpDependencies, 13), std::wstring(L"rpcss\0tcpip\0\0", 13));
  const SERVICE_STATUS_PROCESS status = process_status(small);
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(status.dwProcessId, 77u);
  EXPECT_EQ(status.dwControlsAccepted, SERVICE_ACCEPT_STOP);

  SERVICE_STATUS_PROCESS small_buffer{};
  // The structure is nine DWORDs, 36 bytes, so 35 is the largest size that must fail.
  EXPECT_FALSE(QueryServiceStatusEx(small, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&small_buffer), 35, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, 36u);
  // The buffer is large enough here, which leaves the unknown level as the reason for the failure.
  EXPECT_FALSE(QueryServiceStatusEx(small, static_cast<SC_STATUS_TYPE>(1), reinterpret_cast<BYTE*>(&small_buffer), 36,
                                    &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);

  // A configuration larger than the 8192 bytes a caller offers.
  const SC_HANDLE large = OpenServiceW(manager, L"large", SERVICE_QUERY_CONFIG);
  std::vector<BYTE> fixed(8192);
  EXPECT_FALSE(QueryServiceConfigW(large, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(fixed.data()), 8192, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_GT(needed, 8192u);
  // Rights the handle lacks.
  EXPECT_FALSE(QueryServiceStatusEx(large, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&small_buffer), 36, &needed));
  // The handle was opened with SERVICE_QUERY_CONFIG alone, and asking for the status needs
  // SERVICE_QUERY_STATUS.
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  for (SC_HANDLE h : {small, large, manager}) EXPECT_TRUE(CloseServiceHandle(h));
}

TEST_F(ServiceManagerTest, OpenFailures) {
  add_service(L"one", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, L"one.exe");
  EXPECT_EQ(OpenSCManagerW(L"\\\\elsewhere", nullptr, SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(OpenSCManagerW(nullptr, L"ServicesFailed", SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DATABASE_DOES_NOT_EXIST);
  const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);
  DWORD needed = 0, returned = 0;
  // The manager was opened with SC_MANAGER_CONNECT, which does not include listing. The missing
  // right is reported, not the missing buffer.
  EXPECT_FALSE(EnumServicesStatusW(manager, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &needed, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenServiceW(manager, L"two", SERVICE_QUERY_CONFIG), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

  // From here on the calls are judged as an ordinary user's: starting a service and full access to
  // the manager are refused, while reading is still granted. The manager handle opened earlier
  // stays usable.
  kvn::platform::set_registry_effective_uid_for_testing(1000);
  EXPECT_EQ(OpenServiceW(manager, L"one", SERVICE_START), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  const SC_HANDLE one = OpenServiceW(manager, L"one", GENERIC_READ);
  ASSERT_NE(one, nullptr);
  // A manager handle is a valid handle of the wrong kind; the query must tell the two apart.
  EXPECT_FALSE(QueryServiceConfigW(reinterpret_cast<SC_HANDLE>(manager), nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseServiceHandle(one));
  // The first close ended the handle, so a second one must be refused and not succeed silently.
  EXPECT_FALSE(CloseServiceHandle(one));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseServiceHandle(manager));
}

}  // namespace
