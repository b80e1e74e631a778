#include "kestrox/report_collectors.h"

#include <chrono>
#include <functional>
#include <memory>

#include "diagnostics/network_list.h"
#include "diagnostics/network_test_executor.h"
#include "diagnostics/packet_responder.h"
#include "diagnostics/report_gatherer.h"
#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "framework/log/log.h"
#include "framework/settings/settings_interface.h"
#include "framework/system/process_list.h"
#include "framework/system/service_manager.h"
#include "kestrox/globals.h"
#include "kestrox/payload_contents.h"

namespace kvn::kestrox {

namespace {

constexpr auto where(int line) { return kvn::log::make_location("kestrox", "3C81A5E2", line); }

using kvn::health::ReportGatherer;
using kvn::health::ReportStream;

// The program's own hosts: one of the maker's for the ping, public ones for the
// traceroute and the name resolution.
constexpr const wchar_t* default_ping_host = L"www.korvane.example";
constexpr const wchar_t* default_trace_route_host = L"example.com";
constexpr const wchar_t* default_dns_resolve_hosts = L"example.com;example.org";

constexpr std::uint32_t kernel_driver_types = 0x0B;
constexpr std::uint32_t win32_service_types = 0x30;
constexpr std::int32_t generated_report_kind = 4;

std::vector<std::uint8_t> tool_output(const wchar_t* relative, const wchar_t* arguments) {
  return ReportGatherer::GetProcessOutput(ReportGatherer::SystemToolPath(relative), arguments);
}

ReportStream make_report(std::uint32_t bit, const ReportHosts& hosts) {
  const auto& globals = Globals::Instance();
  switch (bit) {
    case 0x100: return ReportGatherer::FormatServiceList(kvn::systools::ServiceManager::EnumerateServicesDetailed(kernel_driver_types));
    // What the package tells of the host is what the machine's owner could read of it.
    case 0x800:
      return ReportGatherer::FormatProcessList(kvn::systools::as_machine_owner_sees(kvn::systools::enumerate_processes({})));
    case 0x1000: return ReportGatherer::FormatServiceList(kvn::systools::ServiceManager::EnumerateServicesDetailed(win32_service_types));
    case 0x400: return ReportGatherer::FormatFilesInfo(ReportGatherer::GetFilesInfo(globals.paths, L"*", true, false));
    case 0x200: return ReportGatherer::FormatFilesInfo(ReportGatherer::GetDriversInfo(globals.programPath, globals.hash));
    case 0x20000: {
      winnlm::KvnWinNLMManager manager("NLMManager", nullptr);
      std::vector<winnlm::KvnWinNLMNetwork> networks;
      const HRESULT result = manager.ListNetworks(networks);
      if (result < 0) throw kvn::exceptions::error(static_cast<int>(result), "winnlm::KvnWinNLMManager::ListNetworks");
      return ReportGatherer::FormatNetworkList(networks);
    }
    case 0x40000: {
      kvn::net_diag::ping_test_result result;
      {
        kvn::net_diag::diag_factory factory;
        const auto executor = factory.create_test_executor(nullptr);
        kvn::net_diag::test_stopper stopper;
        result = executor->ping(hosts.ping, std::chrono::milliseconds(5000), 5, stopper);
      }
      return ReportGatherer::FormatPingResult(result, hosts.ping);
    }
    case 0x200000: {
      std::vector<kvn::net_diag::trace_hop> hops;
      {
        kvn::net_diag::test_stopper stopper;
        hops = ReportGatherer::TraceRoute(hosts.traceRoute, stopper);
      }
      return ReportGatherer::FormatTraceRouteResult(hops, hosts.traceRoute);
    }
    case 0x100000: return ReportGatherer::ToStream(tool_output(L"System32\\ipconfig.exe", L"/all"));
    case 0x80000: return ReportGatherer::ToStream(tool_output(L"System32\\NETSTAT.EXE", L"-Bano"));
    case 0x400000: return ReportGatherer::ToStream(tool_output(L"System32\\NETSTAT.EXE", L"-r"));
    case 0x800000: return ReportGatherer::ToStream(ReportGatherer::RunNslookup(hosts.dnsResolve));
    case 0x1000000:
      return ReportGatherer::ToStream(
          tool_output(L"System32\\WindowsPowerShell\\v1.0\\powershell.exe", L"-command \"Get-NetIpInterface\""));
    case 0x10000000: return ReportGatherer::ToStream(ReportGatherer::GetMsinfoReport(L"/nfo"));
    default: return nullptr;
  }
}

// A constant table: a report made while the process ends reads it after every static
// destructor has run.
constexpr ReportCollector collectors_in_order[] = {
    {0x100, L"DriverList.txt"},            {0x800, L"ProcessList.txt"},
    {0x1000, L"ServiceList.txt"},          {0x400, L"LogFiles.txt"},
    {0x200, L"ProgramFiles.txt"},          {0x20000, L"NlmNetworks.txt"},
    {0x40000, L"Ping.txt"},                {0x200000, L"TraceRoute.txt"},
    {0x100000, L"IpConfig.txt"},           {0x80000, L"NetworkConnections.txt"},
    {0x400000, L"RoutingTable.txt"},       {0x800000, L"DnsResolve.txt"},
    {0x1000000, L"NetworkInterfaces.txt"}, {0x10000000, L"MsInfo.nfo"},
};

}  // namespace

std::span<const ReportCollector> ReportCollectorTable() { return collectors_in_order; }

ReportHosts DefaultReportHosts() {
  return ReportHosts{default_ping_host, default_trace_route_host, default_dns_resolve_hosts, L""};
}

ReportHosts ReadReportHosts() {
  ReportHosts hosts = DefaultReportHosts();
  kvn::settings::SettingsModuleInterface settings;
  if (!settings.Load()) return hosts;
  auto* module = settings.Get();
  if (module == nullptr) return hosts;
  const auto read = [module](const wchar_t* path, std::wstring& value) {
    std::wstring configured = module->GetPropertyOrDefault(path, L"");
    if (!configured.empty()) value = std::move(configured);
  };
  read(L"diziv://settings/Kestrox/PingHost", hosts.ping);
  read(L"diziv://settings/Kestrox/TraceRouteHost", hosts.traceRoute);
  read(L"diziv://settings/Kestrox/DnsResolveHosts", hosts.dnsResolve);
  read(L"diziv://settings/Kestrox/PacketResponderHost", hosts.packetResponder);
  return hosts;
}

void CollectReports(std::uint32_t mask, std::vector<FileInfo>& contents) {
  CollectReports(mask, contents, ReadReportHosts());
}

void CollectReports(std::uint32_t mask, std::vector<FileInfo>& contents, const ReportHosts& hosts) {
  // Every test executor starts the packet responder's configuration download.
  if (!hosts.packetResponder.empty())
    kvn::net_diag::detail::set_packet_responder_address_for_testing(hosts.packetResponder,
                                                                    kvn::net_diag::packet_responder_download_port);
  for (const auto& row : ReportCollectorTable()) {
    if ((mask & row.bit) == 0) continue;
    try {
      ReportStream stream = make_report(row.bit, hosts);
      contents.push_back(FileInfo{std::make_shared<PayloadString>(generated_report_kind, row.file, std::move(stream)),
                                  L"", false});
    } catch (const kvn::exceptions::error& e) {
      kvn::log::Write(7, where(__LINE__), e,
                      kvn::log::FormatMessage("Failed to format health report '{}'", kvn::to_narrow(row.file)).c_str());
    }
  }
}

}  // namespace kvn::kestrox
