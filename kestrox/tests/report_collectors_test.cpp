// The report collectors in process: the reports of the report mask in table order,
// tool outputs kept byte for byte, a missing tool that leaves only its own report
// out, and system tools that come from the machine's Windows folder.
#include "kestrox/report_collectors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "diagnostics/report_gatherer.h"
#include "framework/core/text_conversion.h"
#include "framework/instkit/tests/identity_override.h"
#include "framework/log/log_module.h"
#include "framework/log/tests/sink_capture.h"
#include "kestrox/globals.h"
#include "kestrox/logs_payload.h"
#include "kestrox/payload_contents.h"
#include "platform/system/environment.h"
#include "platform/base/errors.h"
#include "platform/tests/machine_programs.h"
#include "testing/system_tools.h"

namespace kvn::kestrox {
namespace {

using kvn::platform::tests::prepare_host_path;

std::wstring system32() { return kvn::health::ReportGatherer::SystemToolPath(L"System32"); }

void write_script(const std::wstring& path, const std::string& body) {
  const std::string host = prepare_host_path(path);
  ::unlink(host.c_str());
  std::ofstream(host, std::ios::binary) << "#!/bin/sh\n" << body;
  ::chmod(host.c_str(), 0755);
}

std::vector<std::string> names(const std::vector<FileInfo>& contents) {
  std::vector<std::string> out;
  for (const auto& info : contents) out.push_back(kvn::to_narrow(info.content->GetPath()));
  return out;
}

std::string data(const FileInfo& info) {
  auto& stream = info.content->GetReadStream()->GetStream();
  return std::string(std::istreambuf_iterator<char>(stream), {});
}

const FileInfo* find(const std::vector<FileInfo>& contents, const char* name) {
  for (const auto& info : contents)
    if (kvn::to_narrow(info.content->GetPath()) == name) return &info;
  return nullptr;
}

class ReportCollectorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_.emplace(L"korvane-antivirus", false);
    kvn::testing::install_system_tools();
    auto& globals = Globals::Instance();
    prepare_host_path(L"C:\\Logs\\sub\\x");
    // Every Windows machine has its Drivers folder.
    prepare_host_path(system32() + L"\\Drivers\\x");
    std::ofstream(prepare_host_path(L"C:\\Logs\\sub\\deep.log")) << "deep";
    std::ofstream(prepare_host_path(L"C:\\Program\\app.txt")) << "app";
    globals.paths = {L"C:\\Logs"};
    globals.noRecurse = true;
    globals.programPath = L"C:\\Program";
    globals.hash = false;
    kvn::log::SetConsoleOutput(log_.get(), 0);
  }
  void TearDown() override { kvn::log::SetConsoleOutput(nullptr, 2); }
  bool logged(const std::string& text) const { return log_.text().find(text) != std::string::npos; }

  kvn::log::testing::captured_stream log_;
  std::optional<kvn::instkit_tests::scoped_identity> identity_;
};

TEST_F(ReportCollectorsTest, ReportMaskGivesTheSystemReportsInTableOrder) {
  std::vector<FileInfo> contents;
  CollectReports(report_mask, contents, DefaultReportHosts());
  EXPECT_EQ(names(contents), (std::vector<std::string>{"DriverList.txt", "ProcessList.txt", "ServiceList.txt",
                                                       "LogFiles.txt", "ProgramFiles.txt"}))
      << log_.text();
  for (const auto& info : contents) {
    EXPECT_EQ(info.content->kind, 4);
    EXPECT_TRUE(info.folder.empty());
    EXPECT_FALSE(info.deleteAfterSubmit);
  }
  // The log folders are listed with subfolders whatever the no-recurse option says.
  ASSERT_NE(find(contents, "LogFiles.txt"), nullptr);
  EXPECT_NE(data(*find(contents, "LogFiles.txt")).find("deep.log"), std::string::npos);

  // The support mask's network reports follow in the table's order; MsInfo.nfo is
  // in no package's mask.
  std::vector<std::string> support;
  for (const auto& row : ReportCollectorTable())
    if (support_mask & row.bit) support.push_back(kvn::to_narrow(row.file));
  EXPECT_EQ(support, (std::vector<std::string>{"DriverList.txt", "ProcessList.txt", "ServiceList.txt", "LogFiles.txt",
                                               "ProgramFiles.txt", "NlmNetworks.txt", "Ping.txt", "TraceRoute.txt",
                                               "IpConfig.txt", "NetworkConnections.txt", "RoutingTable.txt",
                                               "DnsResolve.txt", "NetworkInterfaces.txt"}));
}

TEST_F(ReportCollectorsTest, ToolOutputIsStoredByteForByte) {
  write_script(system32() + L"\\NETSTAT.EXE", "printf '\\r\\nA\\r\\n\\377B\\n\\r\\n\\r\\n'\n");
  std::vector<FileInfo> contents;
  CollectReports(0x400000, contents, DefaultReportHosts());
  ASSERT_EQ(names(contents), std::vector<std::string>{"RoutingTable.txt"});
  // One leading and one trailing CR LF dropped; nothing added, no byte-order mark.
  EXPECT_EQ(data(contents[0]), "A\r\n\xFF" "B\n\r\n");
}

TEST_F(ReportCollectorsTest, AMissingToolLeavesOutOnlyItsReport) {
  std::filesystem::remove(prepare_host_path(system32() + L"\\WindowsPowerShell\\v1.0\\powershell.exe"));
  Globals::Instance().paths = {L"C:\\Logs", L"C:\\NoSuchFolder"};
  std::vector<FileInfo> contents;
  CollectReports(0x1000000 | 0x100000 | 0x400 | 0x200, contents, DefaultReportHosts());
  EXPECT_EQ(names(contents), (std::vector<std::string>{"ProgramFiles.txt", "IpConfig.txt"}));
  EXPECT_TRUE(logged("Failed to format health report 'NetworkInterfaces.txt'")) << log_.text();
  EXPECT_TRUE(logged("Failed to format health report 'LogFiles.txt'")) << log_.text();
}

TEST_F(ReportCollectorsTest, TheEnvironmentCannotChooseTheToolThatRuns) {
  const std::wstring previous = kvn::health::ReportGatherer::ExpandEnvironment(L"%SystemRoot%");
  SetEnvironmentVariableW(L"SystemRoot", L"C:\\Planted");
  write_script(L"C:\\Planted\\System32\\ipconfig.exe", "printf planted\n");
  std::vector<FileInfo> contents;
  CollectReports(0x100000, contents, DefaultReportHosts());
  SetEnvironmentVariableW(L"SystemRoot", previous.c_str());
  ASSERT_EQ(names(contents), std::vector<std::string>{"IpConfig.txt"});
  const std::string report = data(contents[0]);
  EXPECT_EQ(report.find("planted"), std::string::npos);
  EXPECT_NE(report.find("Windows IP Configuration"), std::string::npos) << report;
}

}  // namespace
}  // namespace kvn::kestrox
