#include "platform/perf/disk_performance.h"

#include <cstring>
#include <sstream>

#include "platform/base/detail/proc_files.h"
#include "platform/system/hardware_facts.h"

namespace kvn::platform::detail {

std::optional<DISK_PERFORMANCE> read_disk_performance(const std::string& host_name, std::uint64_t now_100ns) {
  const auto text = read_small_file(host_facts_path("/proc/diskstats"));
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    unsigned major = 0, minor = 0;
    std::string name;
    std::uint64_t reads = 0, reads_merged = 0, sectors_read = 0, read_ms = 0;
    std::uint64_t writes = 0, writes_merged = 0, sectors_written = 0, write_ms = 0;
    std::uint64_t in_flight = 0, busy_ms = 0;
    if (!(fields >> major >> minor >> name) || name != host_name) continue;
    if (!(fields >> reads >> reads_merged >> sectors_read >> read_ms >> writes >> writes_merged >> sectors_written >>
          write_ms >> in_flight >> busy_ms))
      return std::nullopt;
    constexpr std::uint64_t per_ms = 10'000;
    DISK_PERFORMANCE record{};
    record.BytesRead.QuadPart = static_cast<LONGLONG>(sectors_read * 512);
    record.BytesWritten.QuadPart = static_cast<LONGLONG>(sectors_written * 512);
    record.ReadTime.QuadPart = static_cast<LONGLONG>(read_ms * per_ms);
    record.WriteTime.QuadPart = static_cast<LONGLONG>(write_ms * per_ms);
    const std::uint64_t busy = busy_ms * per_ms;
    record.IdleTime.QuadPart = static_cast<LONGLONG>(now_100ns > busy ? now_100ns - busy : 0);
    record.ReadCount = static_cast<DWORD>(reads);
    record.WriteCount = static_cast<DWORD>(writes);
    record.QueueDepth = static_cast<DWORD>(in_flight);
    record.QueryTime.QuadPart = static_cast<LONGLONG>(now_100ns);
    const wchar_t manager[] = L"PartMgr";
    std::memcpy(record.StorageManagerName, manager, sizeof manager);
    return record;
  }
  return std::nullopt;
}

}  // namespace kvn::platform::detail
