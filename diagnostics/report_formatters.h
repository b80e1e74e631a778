// The texts of the system and network reports: file lists, processes, services,
// the network list, a ping and a traceroute, and tool output taken as it is.
// Every text but a tool's output is UTF-8 with a byte-order mark; list lines are
// separated by CR LF, with no line break after the last.
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/network_list.h"
#include "diagnostics/ping_executor.h"
#include "diagnostics/trace_route.h"
#include "framework/system/files.h"
#include "framework/system/process_list.h"
#include "framework/system/service_manager.h"

namespace kvn::health {

// One listed file.
struct FileDetails {
  std::wstring path;
  std::int64_t size = -1;  // -1 when it could not be read
  std::uint32_t attributes = 0;
  kvn::files::file_version version;  // all 0 without a version resource
  std::uint32_t platform = 0;        // 1 x86, 2 x64, 3 ia64, 4 arm, 5 arm64; 0 unknown
  std::vector<std::uint8_t> sha256;  // 32 bytes, or empty
  std::wstring linkTarget;
};

using ReportStream = std::unique_ptr<std::stringstream>;

// The formatters are static operations; the report gatherer offers them as its own.
class ReportFormatters {
 public:
  // One line per record: path;size;version;platform;sha256;link target;creation
  // time;last-write time (times in seconds since 1970, read now). The platform is
  // named only for ".dll" and ".exe" paths; one whose platform has no name gets an
  // empty field. Throws kvn::exceptions::error when a file's times can't be read
  // (the file vanished).
  static ReportStream FormatFilesInfo(const std::vector<FileDetails>& files);
  // One line per process with an image path: the path.
  static ReportStream FormatProcessList(const std::vector<kvn::systools::process_entry>& processes);
  // One line per service: "name: state".
  static ReportStream FormatServiceList(const std::vector<kvn::systools::ServiceManager::ServiceEntry>& services);
  // One entry per network: its text block (lines ended by LF) as UTF-8.
  static ReportStream FormatNetworkList(const std::vector<winnlm::KvnWinNLMNetwork>& networks);
  static ReportStream FormatPingResult(const kvn::net_diag::ping_test_result& result, const std::wstring& host);
  static ReportStream FormatTraceRouteResult(const std::vector<kvn::net_diag::trace_hop>& hops, const std::wstring& host);
  // Exactly `bytes`, without a byte-order mark.
  static ReportStream ToStream(const std::vector<std::uint8_t>& bytes);
  // "major.minor.build.revision".
  static std::wstring FormatVersion(const kvn::files::file_version& version);
};

}  // namespace kvn::health
