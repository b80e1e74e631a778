// The report collectors of the report and support packages: a fixed table of
// generated text reports about the machine and its network, each selected by one
// bit of the payload's mask and added to the contents as an in-memory file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kestrox/payload.h"

namespace kvn::kestrox {

// One row of the collector table.
struct ReportCollector {
  std::uint32_t bit;
  const wchar_t* file;
};

// The table in the order CollectReports runs it.
std::span<const ReportCollector> ReportCollectorTable();

// The hosts the network reports use: the program's own, unless the product's
// settings store names others ("diziv://settings/Kestrox/PingHost",
// ".../TraceRouteHost", ".../DnsResolveHosts" (';'-separated) and
// ".../PacketResponderHost").
struct ReportHosts {
  std::wstring ping;
  std::wstring traceRoute;
  std::wstring dnsResolve;
  std::wstring packetResponder;  // empty: the network tests' own host
};
ReportHosts ReadReportHosts();
// The program's own hosts.
ReportHosts DefaultReportHosts();

// Runs every collector whose bit is set in `mask`, in table order, appending one
// content of kind 4 per report to `contents`. A kvn::exceptions::error of one
// collector is logged as "Failed to format health report '<file>'" and that report
// is left out; other exceptions pass.
// The hosts are read from the settings store first.
void CollectReports(std::uint32_t mask, std::vector<FileInfo>& contents);
void CollectReports(std::uint32_t mask, std::vector<FileInfo>& contents, const ReportHosts& hosts);

}  // namespace kvn::kestrox
