#include "testing/process_whereabouts.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace kvn::testing {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string first_line(const std::string& path) {
  std::string text = read_text(path);
  if (const std::size_t end = text.find('\n'); end != std::string::npos) text.resize(end);
  return text;
}

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  return names;
}

// The fields of a stat file after the command's name (which may hold spaces and
// parentheses): [0] the state, [11] and [12] user and system ticks, [19] the start in
// ticks after boot.
std::vector<std::string> stat_fields(const std::string& path) {
  const std::string text = read_text(path);
  std::vector<std::string> fields;
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", value);
  return text;
}

// Each thread's stack as gdb prints it, bounded: empty without gdb.
std::string user_stacks(pid_t pid) {
  if (::access("/usr/bin/gdb", X_OK) != 0 || ::access("/usr/bin/timeout", X_OK) != 0) return {};
  const std::string command = "/usr/bin/timeout -s KILL 30 /usr/bin/gdb -nx -q -batch -p " + std::to_string(pid) +
                              " -ex 'set pagination off' -ex 'thread apply all bt 24' 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return {};
  std::string said;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) said.append(buffer, n);
  ::pclose(out);
  // Only the stacks: gdb's notes on symbols and libraries say nothing of where it was.
  std::string stacks;
  std::istringstream lines(said);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Thread ", 0) == 0 || line.rfind('#', 0) == 0) stacks += "  " + line + "\n";
  return stacks;
}

}  // namespace

std::string process_whereabouts(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  const std::vector<std::string> process = stat_fields(base + "/stat");
  if (process.size() < 20) return "process " + std::to_string(pid) + " has ended\n";
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double uptime = 0;
  std::istringstream(read_text("/proc/uptime")) >> uptime;
  std::string said = "process " + std::to_string(pid) + " (" + first_line(base + "/comm") + "), running for " +
                     seconds(uptime - std::stod(process[19]) / tick) + "; load " + first_line("/proc/loadavg") + "\n";
  for (const std::string& tid : entries(base + "/task")) {
    const std::string task = base + "/task/" + tid;
    const std::vector<std::string> fields = stat_fields(task + "/stat");
    if (fields.size() < 13) continue;
    // Nanoseconds on a CPU and waiting for one, then the slices run.
    unsigned long long on_cpu = 0, waiting = 0;
    std::istringstream(read_text(task + "/schedstat")) >> on_cpu >> waiting;
    said += " thread " + tid + " (" + first_line(task + "/comm") + ") " + fields[0] + ", CPU " +
            seconds((std::stod(fields[11]) + std::stod(fields[12])) / tick) + ", waited for a CPU " +
            seconds(static_cast<double>(waiting) / 1e9) + ", in " + first_line(task + "/wchan") + ", call " +
            first_line(task + "/syscall") + "\n";
    std::istringstream stack(read_text(task + "/stack"));
    for (std::string frame; std::getline(stack, frame);) said += "   " + frame + "\n";
  }
  said += " descriptors:";
  for (const std::string& fd : entries(base + "/fd")) {
    char target[512];
    const ssize_t n = ::readlink((base + "/fd/" + fd).c_str(), target, sizeof target - 1);
    said += " " + fd + "=" + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("?"));
  }
  return said + "\n" + user_stacks(pid);
}

}  // namespace kvn::testing
