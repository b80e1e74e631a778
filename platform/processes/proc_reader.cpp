#include "platform/base/detail/proc_files.h"
#include "platform/processes/detail/proc_reader.h"
#include "platform/processes/detail/suspended_gate.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kvn::platform::detail {

std::optional<proc_stat> read_proc_stat(pid_t pid) {
  const auto read = read_proc_file(pid, "stat");
  if (!read) return std::nullopt;
  const std::string& text = *read;
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  proc_stat stat;
  stat.comm = text.substr(open + 1, close - open - 1);
  // Fields after the command name, numbered from 3 (state).
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int number = 3; fields >> field; ++number) {
    switch (number) {
      case 4: stat.parent = static_cast<pid_t>(std::stol(field)); break;
      case 10: stat.minor_faults = std::stoull(field); break;
      case 12: stat.major_faults = std::stoull(field); break;
      case 14: stat.user_ticks = std::stoull(field); break;
      case 15: stat.kernel_ticks = std::stoull(field); break;
      case 19: stat.nice = std::stol(field); break;
      case 20: stat.threads = std::stol(field); break;
      case 22: stat.start_ticks = std::stoull(field); return stat;
      default: break;
    }
  }
  return std::nullopt;
}

std::optional<std::string> image_host_path(pid_t pid) {
  // A child waiting at its suspended gate is its image's, which the gate holds.
  const std::string link = waits_at_suspended_gate(pid) ? "/proc/" + std::to_string(pid) + "/fd/" +
                                                              std::to_string(gate_image_descriptor)
                                                        : "/proc/" + std::to_string(pid) + "/exe";
  char buffer[4096];
  const ssize_t length = readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (length <= 0) return std::nullopt;
  std::string path(buffer, static_cast<std::size_t>(length));
  constexpr std::string_view deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return path;
}

std::uint64_t status_kilobytes(pid_t pid, const char* field) {
  const auto text = read_proc_file(pid, "status");
  if (!text) return 0;
  std::istringstream in(*text);
  const std::size_t field_length = std::strlen(field);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field_length, field) != 0 || line.size() <= field_length || line[field_length] != ':')
      continue;
    return std::stoull(line.substr(field_length + 1));
  }
  return 0;
}

std::uint64_t boot_time_seconds() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("btime ", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

}  // namespace kvn::platform::detail
