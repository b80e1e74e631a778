#include "diagnostics/report_formatters.h"

#include <fmt/format.h>

#include <limits>

#include "diagnostics/ip_address.h"
#include "framework/core/environment.h"
#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"

namespace kvn::health {

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr std::uint64_t kFiletimeOf1970 = 116444736000000000ull;
constexpr std::uint32_t kRequestTimedOut = 11010;

ReportStream new_text() {
  auto stream = std::make_unique<std::stringstream>();
  *stream << kByteOrderMark;
  return stream;
}

// Writes each line of `lines`, separated by CR LF, after the byte-order mark.
template <typename Items, typename Line>
ReportStream lines_of(const Items& items, Line line) {
  ReportStream stream = new_text();
  bool first = true;
  for (const auto& item : items) {
    std::string text;
    if (!line(item, text)) continue;
    if (!first) *stream << "\r\n";
    *stream << text;
    first = false;
  }
  return stream;
}

bool ends_with(const std::wstring& text, const wchar_t* suffix) {
  const std::wstring_view tail(suffix);
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The platform's name for ".dll" and ".exe" paths. A file whose platform has no
// name (not a readable image of a known machine) gets an empty field, so that one
// such file doesn't cost the whole report.
std::string platform_field(const FileDetails& file) {
  if (!ends_with(file.path, L".dll") && !ends_with(file.path, L".exe")) return {};
  try {
    return to_narrow(environment::platform_name(static_cast<environment::platform>(file.platform)));
  } catch (const exceptions::error&) {
    return {};
  }
}

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) out += fmt::format("{:02x}", byte);
  return out;
}

}  // namespace

std::wstring ReportFormatters::FormatVersion(const kvn::files::file_version& version) {
  return to_wide(fmt::format("{}.{}.{}.{}", version.major, version.minor, version.build, version.revision));
}

ReportStream ReportFormatters::FormatFilesInfo(const std::vector<FileDetails>& files) {
  return lines_of(files, [](const FileDetails& file, std::string& text) {
    const auto& v = file.version;
    const bool has_version = v.major != 0 || v.minor != 0 || v.build != 0 || v.revision != 0;
    const std::string platform = platform_field(file);
    const std::uint64_t created = kvn::files::get_file_creation_time(file.path);
    const std::uint64_t written = (kvn::files::get_file_write_time(file.path) - kFiletimeOf1970) / 10000000ull;
    text = fmt::format("{};{};{};{};{};{};{};{}", to_narrow(file.path), file.size,
                       has_version ? to_narrow(FormatVersion(v)) : std::string(), platform, hex_of(file.sha256),
                       to_narrow(file.linkTarget), created, written);
    return true;
  });
}

ReportStream ReportFormatters::FormatProcessList(const std::vector<kvn::systools::process_entry>& processes) {
  return lines_of(processes, [](const kvn::systools::process_entry& process, std::string& text) {
    if (process.image_path.empty()) return false;
    text = to_narrow(process.image_path);
    return true;
  });
}

ReportStream ReportFormatters::FormatServiceList(
    const std::vector<kvn::systools::ServiceManager::ServiceEntry>& services) {
  return lines_of(services, [](const kvn::systools::ServiceManager::ServiceEntry& service, std::string& text) {
    text = fmt::format("{}: {}", to_narrow(service.name), service.status.dwCurrentState);
    return true;
  });
}

ReportStream ReportFormatters::FormatNetworkList(const std::vector<winnlm::KvnWinNLMNetwork>& networks) {
  return lines_of(networks, [](const winnlm::KvnWinNLMNetwork& network, std::string& text) {
    std::wstring block;
    network.AppendText(block);
    text = to_narrow(block);
    return true;
  });
}

ReportStream ReportFormatters::FormatPingResult(const kvn::net_diag::ping_test_result& result,
                                                const std::wstring& host) {
  ReportStream stream = new_text();
  *stream << "Pinging [" << to_narrow(host) << "]:\r\n";
  std::int64_t minimum = std::numeric_limits<std::int64_t>::max();
  std::int64_t maximum = std::numeric_limits<std::int64_t>::min();
  // Every status-0 reply enters the sum, also one from another host (a router),
  // which the packet loss counts as lost; the average divides by the received count.
  std::int64_t sum = 0;
  for (const auto& reply : result.replies) {
    if (reply.status == 0) {
      const auto round_trip = static_cast<std::int64_t>(reply.round_trip);
      *stream << "Reply from " << kvn::net_diag::to_text(reply.address) << ": time=" << reply.round_trip
              << "ms status=" << reply.status << "\r\n";
      minimum = std::min(minimum, round_trip);
      maximum = std::max(maximum, round_trip);
      sum += round_trip;
    } else if (reply.status == kRequestTimedOut) {
      *stream << "Request timed out.\r\n";
    } else {
      *stream << "ICMP error: " << reply.status << "\r\n";
    }
  }
  *stream << "\r\nPing statistics:\r\n";
  const auto lost = static_cast<std::uint64_t>(static_cast<double>(result.sent) * result.packet_loss);
  const std::uint64_t received = result.sent - lost;
  const auto percent = static_cast<std::int64_t>(result.packet_loss * 100);
  *stream << "    Packets: Sent = " << result.sent << ", Received = " << received << ", Lost = " << lost << " ("
          << percent << "% loss),\r\n";
  if (received != 0) {
    *stream << "Approximate round trip times in milli-seconds:\r\n"
            << "    Minimum = " << minimum << "ms, Maximum = " << maximum
            << "ms, Average = " << sum / static_cast<std::int64_t>(received) << "ms";
  }
  return stream;
}

ReportStream ReportFormatters::FormatTraceRouteResult(const std::vector<kvn::net_diag::trace_hop>& hops,
                                                      const std::wstring& host) {
  ReportStream stream = new_text();
  *stream << "Tracing route to " << to_narrow(host) << " over a " << hops.size() << " hops:\r\n";
  *stream << "\r\n      min      max      avg\r\n";
  std::size_t number = 0;
  for (const auto& hop : hops)
    *stream << fmt::format("{:>3}{:>6} ms{:>6} ms{:>6} ms  {}\r\n", ++number, hop.minimum_rtt, hop.maximum_rtt,
                           hop.average_rtt, kvn::net_diag::to_text(hop.address));
  *stream << "\r\nTrace complete.";
  return stream;
}

ReportStream ReportFormatters::ToStream(const std::vector<std::uint8_t>& bytes) {
  auto stream = std::make_unique<std::stringstream>();
  stream->write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return stream;
}

}  // namespace kvn::health
