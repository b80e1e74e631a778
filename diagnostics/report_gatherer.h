// `kvn::health::ReportGatherer`: the raw material of the system and network reports.
// Detailed file lists (versions, platforms, SHA-256 digests, link targets), the
// program folder with the product's drivers, the output of the system's
// command-line tools run hidden, the msinfo32 report, nslookup answers and a
// traceroute that tries IPv6 before IPv4. The text formatters are inherited.
// Everything runs on the caller's thread; errors are kvn::exceptions::error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/report_formatters.h"
#include "diagnostics/test_stopper.h"
#include "diagnostics/trace_route.h"
#include "platform/base/win_types.h"

namespace kvn::health {

// The driver file masks of the product brands, in listing order.
inline constexpr const wchar_t* driver_masks[] = {L"kvn*.sys", L"ostrel*.sys", L"qrt*.sys"};

// Control codes sent to the self-protection device around a launch that inherits
// handles.
inline constexpr std::uint32_t launch_begins_code = 0xB2D6018C;
inline constexpr std::uint32_t launch_ended_code = 0xB2D60190;

// The longest wait for one system tool, in milliseconds.
inline constexpr std::uint32_t tool_time_limit_ms = 300000;

class ReportGatherer : public ReportFormatters {
 public:
  // The files under each of `paths` matching `mask`, in walk order, with Wow64
  // redirection off. With `details`, each record gets the content's SHA-256 (when
  // the file opens for reading) and the target of a symbolic link or junction; a
  // failure there ends the work on that record only. A folder that can't be walked
  // throws "Unable to enumerate directory '{}'!".
  static std::vector<FileDetails> GetFilesInfo(const std::vector<std::wstring>& paths, const std::wstring& mask,
                                               bool withSubfolders, bool details);
  // GetFilesInfo of the one path, with subfolders.
  static std::vector<FileDetails> GetFileInfo(const std::wstring& path, const std::wstring& mask, bool details);
  // The program folder's files, then the files of the system's Drivers folder
  // matching each driver mask in turn.
  static std::vector<FileDetails> GetDriversInfo(const std::wstring& programPath, bool details);
  // The SHA-256 of the open file's content into `digest` (32 bytes); a failure
  // leaves `digest` as it was.
  static void GetFileHash(HANDLE file, std::vector<std::uint8_t>& digest);
  // What the program wrote to its standard output; one leading CR LF and then one
  // trailing CR LF are dropped. The program runs hidden for at most
  // tool_time_limit_ms (see detail::set_tool_time_limit_for_testing); one still
  // running then is ended and throws kvn::exceptions::error 1460 "The tool '{}' did
  // not end in time!". A program that can't start throws "Unable to create process
  // '{}'!".
  static std::vector<std::uint8_t> GetProcessOutput(const std::wstring& program, const std::wstring& arguments);
  // Runs a program hidden and waits for its end, within the same limit.
  static void RunProgram(const std::wstring& program, const std::wstring& arguments);
  // nslookup "-debug -timeout=2 -type=any <host>" for each host of the
  // ';'-separated list (empty pieces skipped), the outputs one after the other.
  static std::vector<std::uint8_t> RunNslookup(const std::wstring& hosts);
  // The report msinfo32 writes with `arguments` into a temporary file, which is
  // deleted on every way out.
  static std::vector<std::uint8_t> GetMsinfoReport(const std::wstring& arguments);
  // The IPv6 traceroute with `stopper`; when it fails or finds no hop, the IPv4
  // traceroute with a stopper of its own (its errors pass to the caller).
  static std::vector<kvn::net_diag::trace_hop> TraceRoute(const std::wstring& host,
                                                          const kvn::net_diag::test_stopper& stopper);
  // The text with its environment variables expanded. Throws "Unable to expand
  // environment variables for string '{}'!" or, when a "%" is left, "Unable to
  // expand all environment variables for source '{}'!" (203).
  static std::wstring ExpandEnvironment(const std::wstring& text);

  // The path of a system tool inside the machine's Windows folder
  // (GetSystemWindowsDirectoryW), e.g. "System32\ipconfig.exe". The environment
  // (%SystemRoot%) is never consulted, so it can't choose the program that runs.
  // Throws kvn::exceptions::error when the folder can't be read.
  static std::wstring SystemToolPath(const std::wstring& relative);

  // The self-protection device of a brand; none for brands 3, 4 and 7, which have
  // no device. Any other brand without a name throws kvn::exceptions::fatal
  // "Invalid brand!".
  static std::optional<std::wstring> SelfProtectionDeviceName(std::int32_t brand);
};

namespace detail {
// Tests: replaces tool_time_limit_ms (0 restores it).
void set_tool_time_limit_for_testing(std::uint32_t milliseconds);
}  // namespace detail

}  // namespace kvn::health
