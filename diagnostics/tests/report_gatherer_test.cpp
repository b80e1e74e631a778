// The report gatherer: tool output through a pipe and its bounds, the system tools'
// paths, the self-protection device names, nslookup over a host list, msinfo32's
// report file, the detailed file lists and the drivers.
#include "diagnostics/report_gatherer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "framework/core/exceptions.h"
#include "framework/core/fatal.h"
#include "framework/core/text_conversion.h"
#include "framework/system/files.h"
#include "platform/system/environment.h"
#include "platform/base/errors.h"
#include "platform/tests/machine_programs.h"
#include "testing/system_tools.h"

namespace kvn::health {
namespace {

using kvn::platform::tests::prepare_host_path;

// A shell script placed at a Windows path of the machine.
void write_script(const std::wstring& path, const std::string& body) {
  const std::string host = prepare_host_path(path);
  ::unlink(host.c_str());
  std::ofstream(host, std::ios::binary) << "#!/bin/sh\n" << body;
  ::chmod(host.c_str(), 0755);
}

void write_file(const std::wstring& path, const std::string& content) {
  std::ofstream(prepare_host_path(path), std::ios::binary) << content;
}

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char digits[3];
  for (auto b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out;
}

std::wstring windows_folder() {
  wchar_t buffer[260];
  const UINT length = GetSystemWindowsDirectoryW(buffer, 260);
  return std::wstring(buffer, length);
}

class ReportGathererTest : public ::testing::Test {
 protected:
  void TearDown() override { detail::set_tool_time_limit_for_testing(0); }
  const std::wstring tool = L"C:\\Tools\\tool.exe";
};

TEST_F(ReportGathererTest, ProcessOutputDropsOneLeadingAndOneTrailingLineBreak) {
  struct Case {
    const char* printed;  // printf format of the tool
    std::string output;
  } cases[] = {
      {"\\r\\nabc\\r\\n", "abc"},
      {"\\r\\n", ""},
      {"\\r\\n\\r\\n", ""},
      {"\\r\\n\\r\\nabc\\r\\n\\r\\n", "\r\nabc\r\n"},
      {"a\\n", "a\n"},
      {"", ""},
      // Bytes of any value pass unchanged.
      {"\\000\\377x\\r", std::string("\0\xFFx\r", 4)},
  };
  for (const auto& c : cases) {
    write_script(tool, std::string("printf '") + c.printed + "'\n");
    EXPECT_EQ(text(ReportGatherer::GetProcessOutput(tool, L"")), c.output) << c.printed;
  }
  // The arguments follow the quoted program after one blank.
  write_script(tool, "printf '%s|' \"$@\"\n");
  EXPECT_EQ(text(ReportGatherer::GetProcessOutput(tool, L"-command \"Get-NetIpInterface\"")),
            "-command|Get-NetIpInterface|");
}

TEST_F(ReportGathererTest, AToolThatDoesNotEndInTimeIsEndedAndFails) {
  detail::set_tool_time_limit_for_testing(500);
  const std::string marker = prepare_host_path(L"C:\\Tools\\still-running");
  ::unlink(marker.c_str());
  write_script(tool, "printf partial\nsleep 2\ntouch '" + marker + "'\n");
  try {
    ReportGatherer::GetProcessOutput(tool, L"");
    ADD_FAILURE() << "no error";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_EQ(e.code(), 1460);
    EXPECT_NE(std::string(e.what()).find("did not end in time"), std::string::npos) << e.what();
  }
  // The tool was ended: it never reaches its last line (unbounded, the call would
  // return its output after two seconds).
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_FALSE(std::filesystem::exists(marker));

  // A windowed program run to its end has the same bound (unbounded, it would end
  // normally after its two seconds).
  EXPECT_THROW(ReportGatherer::RunProgram(tool, L""), kvn::exceptions::error);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ReportGathererTest, SystemToolsComeFromTheMachinesWindowsFolderNotTheEnvironment) {
  const std::wstring previous = ReportGatherer::ExpandEnvironment(L"%SystemRoot%");
  SetEnvironmentVariableW(L"SystemRoot", L"C:\\Planted");
  write_script(L"C:\\Planted\\System32\\ipconfig.exe", "printf planted\n");
  const std::wstring path = ReportGatherer::SystemToolPath(L"System32\\ipconfig.exe");
  EXPECT_EQ(path, windows_folder() + L"\\System32\\ipconfig.exe");
  kvn::testing::install_system_tools();
  const std::string output = text(ReportGatherer::GetProcessOutput(path, L"/all"));
  EXPECT_NE(output.find("Windows IP Configuration"), std::string::npos) << output;
  SetEnvironmentVariableW(L"SystemRoot", previous.c_str());
}

TEST_F(ReportGathererTest, ExpandEnvironmentFailsOnAnUnknownVariable) {
  SetEnvironmentVariableW(L"KVN_GATHERER_TEST", L"x");
  EXPECT_EQ(ReportGatherer::ExpandEnvironment(L"a%KVN_GATHERER_TEST%b"), L"axb");
  try {
    ReportGatherer::ExpandEnvironment(L"%KVN_NOT_SET_ANYWHERE%\\a.exe");
    ADD_FAILURE() << "no error";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_EQ(e.code(), 203);
    EXPECT_NE(std::string(e.what()).find("Unable to expand all environment variables for source"), std::string::npos);
  }
  EXPECT_THROW(ReportGatherer::GetProcessOutput(L"C:\\Tools\\missing.exe", L""), kvn::exceptions::error);
}

TEST_F(ReportGathererTest, SelfProtectionDevicesByBrand) {
  EXPECT_EQ(ReportGatherer::SelfProtectionDeviceName(1), L"\\\\.\\KVNSP");
  EXPECT_EQ(ReportGatherer::SelfProtectionDeviceName(2), L"\\\\.\\OSTRELSP");
  EXPECT_EQ(ReportGatherer::SelfProtectionDeviceName(5), L"\\\\.\\PELSP");
  EXPECT_EQ(ReportGatherer::SelfProtectionDeviceName(6), L"\\\\.\\QRTSP");
  // Brands without a device are served like brand 4 instead of failing every tool run.
  for (int brand : {3, 4, 7}) EXPECT_EQ(ReportGatherer::SelfProtectionDeviceName(brand), std::nullopt) << brand;
  for (int brand : {0, 8}) EXPECT_THROW(ReportGatherer::SelfProtectionDeviceName(brand), kvn::exceptions::fatal);
}

TEST_F(ReportGathererTest, NslookupRunsOncePerHostOfTheList) {
  write_script(windows_folder() + L"\\System32\\nslookup.exe", "printf '\\r\\n[%s]\\r\\n' \"$*\"\n");
  EXPECT_EQ(text(ReportGatherer::RunNslookup(L";a;;b;")),
            "[-debug -timeout=2 -type=any a][-debug -timeout=2 -type=any b]");
  EXPECT_EQ(text(ReportGatherer::RunNslookup(L";;")), "");
}

TEST_F(ReportGathererTest, MsinfoReportIsReadBackAndItsFileDeleted) {
  kvn::testing::install_system_tools();
  const std::string temp = prepare_host_path(kvn::files::get_temp_directory() + L"\\x");
  const auto temp_files = [&] {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(temp).parent_path()))
      if (entry.path().filename().string().starts_with("kvn")) ++count;
    return count;
  };
  const std::string report = text(ReportGatherer::GetMsinfoReport(L"/nfo"));
  EXPECT_FALSE(report.empty());
  EXPECT_EQ(temp_files(), 0);
  // Without the program there is no report, and still no file left behind.
  std::filesystem::remove(prepare_host_path(windows_folder() + L"\\System32\\msinfo32.exe"));
  EXPECT_THROW(ReportGatherer::GetMsinfoReport(L"/nfo"), kvn::exceptions::error);
  EXPECT_EQ(temp_files(), 0);
}

TEST_F(ReportGathererTest, DriversInfoListsTheProgramFolderThenEachDriverMask) {
  const std::wstring program = L"C:\\Program Files\\Ostrel\\Antivirus";
  write_file(program + L"\\app.txt", "abc");
  write_file(program + L"\\sub\\deep.txt", "");
  const std::wstring drivers = windows_folder() + L"\\System32\\Drivers";
  for (const wchar_t* name : {L"qrt1.sys", L"ostrel1.sys", L"kvn1.sys", L"other.sys"}) write_file(drivers + L"\\" + name, "d");
  // A symbolic link in the program folder to a file outside it.
  write_file(L"C:\\Outside\\target.bin", "abc");
  const std::string link = prepare_host_path(program + L"\\link.bin");
  ASSERT_EQ(::symlink(prepare_host_path(L"C:\\Outside\\target.bin").c_str(), link.c_str()), 0);

  const auto files = ReportGatherer::GetDriversInfo(program, true);
  std::vector<std::wstring> names;
  for (const auto& f : files) names.push_back(f.path.substr(f.path.find_last_of(L'\\') + 1));
  ASSERT_EQ(names.size(), 6u);
  // The program folder's walk first (its own order), then one mask after the other.
  EXPECT_EQ(std::vector<std::wstring>(names.end() - 3, names.end()),
            (std::vector<std::wstring>{L"kvn1.sys", L"ostrel1.sys", L"qrt1.sys"}));
  constexpr const char* sha_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  for (const auto& f : files) {
    const std::wstring name = f.path.substr(f.path.find_last_of(L'\\') + 1);
    if (name == L"app.txt") { EXPECT_EQ(hex(f.sha256), sha_abc); }
    if (name == L"link.bin") {
      EXPECT_EQ(hex(f.sha256), sha_abc);
      EXPECT_NE(f.linkTarget.find(L"target.bin"), std::wstring::npos) << kvn::to_narrow(f.linkTarget);
    }
    if (name == L"deep.txt") {
      EXPECT_EQ(hex(f.sha256), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    }
    if (name != L"link.bin") { EXPECT_TRUE(f.linkTarget.empty()); }
  }
  // Without details no digest and no target; a missing folder is an error.
  for (const auto& f : ReportGatherer::GetDriversInfo(program, false)) {
    EXPECT_TRUE(f.sha256.empty());
    EXPECT_TRUE(f.linkTarget.empty());
  }
  EXPECT_THROW(ReportGatherer::GetFilesInfo({L"C:\\Nowhere"}, L"*", true, false), kvn::exceptions::error);
}

}  // namespace
}  // namespace kvn::health
