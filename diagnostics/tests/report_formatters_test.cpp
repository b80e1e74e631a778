#include "diagnostics/report_formatters.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "framework/core/exceptions.h"
#include "framework/root/digest.h"
#include "platform/base/errors.h"
#include "platform/base/path_mapper.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"

namespace kvn::health {
namespace {

using kvn::net_diag::ip_address;
using kvn::net_diag::ping_reply;
using kvn::net_diag::ping_test_result;
using kvn::net_diag::trace_hop;

std::string text_of(const ReportStream& stream) { return stream->str(); }

// The text after the byte-order mark, which every formatted report starts with.
// The list formats end without a line break; a ping text with nothing received
// ends with its packets line, CR LF included.
std::string body_of(const ReportStream& stream, bool final_break_allowed = false) {
  const std::string text = text_of(stream);
  EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  if (!final_break_allowed) {
    EXPECT_FALSE(text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) << "a final CR LF";
  }
  return text.size() >= 3 ? text.substr(3) : std::string();
}

ip_address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t bytes[4] = {a, b, c, d};
  return kvn::net_diag::make_ipv4(bytes);
}

ping_reply reply(std::uint32_t status, ip_address address, std::uint64_t round_trip) {
  ping_reply out;
  out.status = status;
  out.address = address;
  out.round_trip = round_trip;
  return out;
}

TEST(ReportFormatters, PingTexts) {
  const ip_address host = v4(192, 0, 2, 1);
  ping_test_result five;
  five.sent = 5;
  five.packet_loss = 0.4;
  five.replies = {reply(0, host, 10), reply(11010, {}, 5000), reply(0, host, 20), reply(11010, {}, 5000),
                  reply(0, host, 30)};
  EXPECT_EQ(body_of(ReportFormatters::FormatPingResult(five, L"ping.example")),
            "Pinging [ping.example]:\r\n"
            "Reply from 192.0.2.1: time=10ms status=0\r\n"
            "Request timed out.\r\n"
            "Reply from 192.0.2.1: time=20ms status=0\r\n"
            "Request timed out.\r\n"
            "Reply from 192.0.2.1: time=30ms status=0\r\n"
            "\r\nPing statistics:\r\n"
            "    Packets: Sent = 5, Received = 3, Lost = 2 (40% loss),\r\n"
            "Approximate round trip times in milli-seconds:\r\n"
            "    Minimum = 10ms, Maximum = 30ms, Average = 20ms");

  // The host did not resolve: nothing was sent.
  ping_test_result none;
  none.code = 11001;
  EXPECT_EQ(body_of(ReportFormatters::FormatPingResult(none, L"nowhere.example"), true),
            "Pinging [nowhere.example]:\r\n"
            "\r\nPing statistics:\r\n"
            "    Packets: Sent = 0, Received = 0, Lost = 0 (0% loss),\r\n");

  ping_test_result unreachable;
  unreachable.sent = 1;
  unreachable.packet_loss = 1;
  unreachable.replies = {reply(11003, v4(10, 0, 0, 1), 3)};
  EXPECT_EQ(body_of(ReportFormatters::FormatPingResult(unreachable, L"h"), true),
            "Pinging [h]:\r\nICMP error: 11003\r\n\r\nPing statistics:\r\n"
            "    Packets: Sent = 1, Received = 0, Lost = 1 (100% loss),\r\n");
}

TEST(ReportFormatters, PingAverageDividesByReceived) {
  // A router's status-0 answer counts as lost, but its time is printed and summed;
  // the average divides the sum by the packets received from the destination.
  ping_test_result result;
  result.sent = 2;
  result.packet_loss = 0.5;
  result.replies = {reply(0, v4(192, 0, 2, 1), 10), reply(0, v4(10, 0, 0, 1), 100)};
  const std::string text = body_of(ReportFormatters::FormatPingResult(result, L"h"));
  EXPECT_NE(text.find("Reply from 10.0.0.1: time=100ms status=0\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    Packets: Sent = 2, Received = 1, Lost = 1 (50% loss),\r\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("    Minimum = 10ms, Maximum = 100ms, Average = 110ms")) << text;
}

TEST(ReportFormatters, TraceTexts) {
  trace_hop first;
  first.address = v4(192, 168, 1, 1);
  first.minimum_rtt = 3;
  first.average_rtt = 5;
  first.maximum_rtt = 7;
  trace_hop lost;  // no answer: the kit's zero address of the traced family
  lost.error = 11010;
  lost.address = v4(0, 0, 0, 0);
  trace_hop wide;
  wide.address = v4(203, 0, 113, 9);
  wide.minimum_rtt = 1234567;
  wide.average_rtt = 1234567;
  wide.maximum_rtt = 1234567;
  EXPECT_EQ(body_of(ReportFormatters::FormatTraceRouteResult({first, lost, wide}, L"trace.example")),
            "Tracing route to trace.example over a 3 hops:\r\n"
            "\r\n      min      max      avg\r\n"
            "  1     3 ms     7 ms     5 ms  192.168.1.1\r\n"
            "  2     0 ms     0 ms     0 ms  0.0.0.0\r\n"
            "  31234567 ms1234567 ms1234567 ms  203.0.113.9\r\n"
            "\r\nTrace complete.");
  EXPECT_EQ(body_of(ReportFormatters::FormatTraceRouteResult({}, L"x")),
            "Tracing route to x over a 0 hops:\r\n\r\n      min      max      avg\r\n\r\nTrace complete.");
}

TEST(ReportFormatters, ProcessServiceAndNetworkLists) {
  kvn::systools::process_entry with_image, without_image, second;
  with_image.image_path = L"\\Device\\HarddiskVolume3\\Windows\\explorer.exe";
  second.image_path = L"\\Device\\HarddiskVolume3\\Tools\\caf\xE9.exe";
  EXPECT_EQ(body_of(ReportFormatters::FormatProcessList({with_image, without_image, second})),
            "\\Device\\HarddiskVolume3\\Windows\\explorer.exe\r\n\\Device\\HarddiskVolume3\\Tools\\caf\xC3\xA9.exe");
  EXPECT_EQ(body_of(ReportFormatters::FormatProcessList({without_image})), "");

  kvn::systools::ServiceManager::ServiceEntry running, stopped;
  running.name = L"Dhcp";
  running.status.dwCurrentState = 4;
  stopped.name = L"kvnsp";
  stopped.status.dwCurrentState = 1;
  EXPECT_EQ(body_of(ReportFormatters::FormatServiceList({running, stopped})), "Dhcp: 4\r\nkvnsp: 1");
  EXPECT_EQ(text_of(ReportFormatters::FormatServiceList({})), "\xEF\xBB\xBF");

  winnlm::KvnWinNLMNetwork office(nullptr), home(nullptr);
  office.Name = L"Office";
  home.Name = L"Home";
  std::wstring office_block, home_block;
  office.AppendText(office_block);
  home.AppendText(home_block);
  const std::string text = text_of(ReportFormatters::FormatNetworkList({office, home}));
  EXPECT_EQ(text, "\xEF\xBB\xBF" + std::string(office_block.begin(), office_block.end()) + "\r\n" +
                      std::string(home_block.begin(), home_block.end()));
  EXPECT_EQ(text.back(), '\n');  // the block's own line feed, no CR LF after it
}

TEST(ReportFormatters, ToStreamKeepsTheBytes) {
  const std::vector<std::uint8_t> bytes = {'\r', '\n', 'a', 0, 0xFF, '\r', '\n'};
  EXPECT_EQ(text_of(ReportFormatters::ToStream(bytes)), std::string("\r\na\0\xFF\r\n", 7));
  EXPECT_EQ(text_of(ReportFormatters::ToStream({})), "");
  EXPECT_EQ(ReportFormatters::FormatVersion({24, 1, 8821, 0}), L"24.1.8821.0");
}

// A file of the machine with the given content and times (FILETIME values).
std::string make_file(const std::wstring& path, const std::string& content, std::uint64_t created, std::uint64_t written) {
  CreateDirectoryW(L"C:\\Data", nullptr);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  EXPECT_TRUE(WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &done, nullptr));
  const FILETIME c{static_cast<DWORD>(created), static_cast<DWORD>(created >> 32)};
  const FILETIME w{static_cast<DWORD>(written), static_cast<DWORD>(written >> 32)};
  EXPECT_TRUE(SetFileTime(file, &c, nullptr, &w));
  CloseHandle(file);
  kvn::platform::mapped_path mapped;
  EXPECT_EQ(kvn::platform::path_mapper::current().map(path, mapped), ERROR_SUCCESS);
  return mapped.host;
}

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at; (at = line.find(';', start)) != std::string::npos; start = at + 1)
    out.push_back(line.substr(start, at - start));
  out.push_back(line.substr(start));
  return out;
}

std::string python_sha256(const std::string& host_path) {
  const std::string command =
      "python3 -c 'import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],\"rb\").read()).hexdigest())' '" +
      host_path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  char line[128] = {};
  if (pipe == nullptr || std::fgets(line, sizeof line, pipe) == nullptr) ADD_FAILURE() << "python3 did not answer";
  if (pipe) ::pclose(pipe);
  std::string digest = line;
  while (!digest.empty() && digest.back() == '\n') digest.pop_back();
  return digest;
}

TEST(ReportFormatters, FilesInfoFields) {
  constexpr std::uint64_t kOf1970 = 116444736000000000ull;
  const std::uint64_t created = kOf1970 + 1700000000ull * 10000000ull + 1234567;
  const std::uint64_t written = kOf1970 + 1710000000ull * 10000000ull + 9999999;
  const std::string data_host = make_file(L"C:\\Data\\report.log", "hello, reports\n", created, written);
  make_file(L"C:\\Data\\driver.sys", "not an image", created, written);
  make_file(L"C:\\Data\\tool.exe", "MZ", created, written);

  FileDetails log;
  log.path = L"C:\\Data\\report.log";
  log.size = 15;
  {
    HANDLE file = CreateFileW(log.path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    kvn::root::sha256 hash;
    log.sha256.resize(32);
    kvn::root::digest::compute_file(hash, file, log.sha256.data());
    CloseHandle(file);
  }
  log.linkTarget = L"C:\\Elsewhere\\report.log";
  FileDetails driver;
  driver.path = L"C:\\Data\\driver.sys";
  driver.size = 12;
  driver.version = {24, 1, 8821, 0};
  driver.platform = 2;
  FileDetails tool;
  tool.path = L"C:\\Data\\tool.exe";
  tool.size = 2;
  tool.platform = 2;

  const std::string text = body_of(ReportFormatters::FormatFilesInfo({log, driver, tool}));
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2)
    lines.push_back(text.substr(start, at - start));
  lines.push_back(text.substr(start));
  ASSERT_EQ(lines.size(), 3u) << text;
  const std::string times = ";1700000000;1710000000";
  EXPECT_EQ(fields_of(lines[0]).size(), 8u);
  EXPECT_EQ(lines[0], "C:\\Data\\report.log;15;;;" + python_sha256(data_host) + ";C:\\Elsewhere\\report.log" + times);
  EXPECT_EQ(lines[1], "C:\\Data\\driver.sys;12;24.1.8821.0;;;" + times);  // no platform for a driver
  EXPECT_EQ(lines[2], "C:\\Data\\tool.exe;2;;x64;;" + times);

  FileDetails gone;
  gone.path = L"C:\\Data\\vanished.txt";
  EXPECT_THROW(ReportFormatters::FormatFilesInfo({gone}), kvn::exceptions::error);
  EXPECT_EQ(text_of(ReportFormatters::FormatFilesInfo({})), "\xEF\xBB\xBF");
}

TEST(ReportFormatters, AnUnreadablePlatformLeavesItsFieldEmpty) {
  // A .dll that is no readable image of a known machine: its line keeps every other
  // field, and the records after it are listed too.
  constexpr std::uint64_t kOf1970 = 116444736000000000ull;
  const std::uint64_t when = kOf1970 + 1600000000ull * 10000000ull;
  make_file(L"C:\\Data\\broken.dll", "not an image", when, when);
  make_file(L"C:\\Data\\after.txt", "x", when, when);
  FileDetails broken;
  broken.path = L"C:\\Data\\broken.dll";
  broken.size = 12;
  broken.version = {1, 2, 3, 4};
  FileDetails after;
  after.path = L"C:\\Data\\after.txt";
  after.size = 1;
  std::string text;
  ASSERT_NO_THROW(text = body_of(ReportFormatters::FormatFilesInfo({broken, after})));
  EXPECT_EQ(text,
            "C:\\Data\\broken.dll;12;1.2.3.4;;;;1600000000;1600000000\r\n"
            "C:\\Data\\after.txt;1;;;;;1600000000;1600000000");
}

}  // namespace
}  // namespace kvn::health
