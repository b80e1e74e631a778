// "msinfo32 /nfo FILE": writes the system-information report as an .nfo document
// (XML in UTF-16LE with a byte-order mark): the system summary, the running tasks
// (from /proc) and the services (the machine's service list). Root on a machine folder that
// another account owns writes the report where the owner's values say: every host fact in it
// is read as the owner could read it (host_facts_as_owner).
#include <dirent.h>
#include <fmt/format.h>
#include <strings.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/base/errors.h"
#include "platform/base/utf16.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/security/machine_owner_identity.h"
#include "platform/services/service_manager.h"
#include "tools/system_tools/host_network.h"
#include "tools/system_tools/system_tools.h"

namespace kvn::system_tools {

namespace {

std::string read_text(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  std::string out = text.str();
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// "]]>" can't stand inside a CDATA section: it is split over two sections.
std::string cdata(const std::string& text) {
  std::string out = "<![CDATA[";
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text.compare(at, 3, "]]>") == 0) {
      out += "]]]]><![CDATA[>";
      at += 2;
    } else {
      out += text[at];
    }
  }
  return out + "]]>";
}

std::string os_release_name() {
  std::istringstream lines(read_text("/etc/os-release"));
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      std::string value = line.substr(12);
      if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
  return "Linux";
}

std::string cpu_name() {
  std::istringstream lines(read_text("/proc/cpuinfo"));
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return {};
}

std::string memory_text(unsigned long long bytes) {
  const double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
  return mb >= 1024.0 ? fmt::format("{:.2f} GB", mb / 1024.0) : fmt::format("{:.0f} MB", mb);
}

class document {
 public:
  void open_category(const std::string& name) { text_ += "<Category name=\"" + name + "\">\r\n"; }
  void close_category() { text_ += "</Category>\r\n"; }
  void row(const std::vector<std::pair<std::string, std::string>>& fields) {
    text_ += "<Data>\r\n";
    for (const auto& [tag, value] : fields) text_ += "<" + tag + ">" + cdata(value) + "</" + tag + ">\r\n";
    text_ += "</Data>\r\n";
  }
  std::string& text() { return text_; }

 private:
  std::string text_;
};

void system_summary(document& doc) {
  utsname names{};
  ::uname(&names);
  struct sysinfo info {};
  ::sysinfo(&info);
  // The host's files as the machine's owner may read them; where the owner's identity
  // can't be taken, none.
  const platform::host_facts_as_owner as_owner;
  const auto host_text = [&](const std::string& path) { return as_owner.refused() ? std::string() : read_text(path); };
  const host_network net = as_owner.refused() ? host_network{} : read_host_network();
  const std::string vendor = host_text("/sys/class/dmi/id/sys_vendor");
  const std::string product = host_text("/sys/class/dmi/id/product_name");
  const std::string bios = host_text("/sys/class/dmi/id/bios_vendor") + " " + host_text("/sys/class/dmi/id/bios_version") +
                           ", " + host_text("/sys/class/dmi/id/bios_date");
  const std::string machine = names.machine;
  const std::string type = machine == "x86_64" ? "x64-based PC" : machine == "aarch64" ? "ARM64-based PC" : machine;
  const unsigned long long unit = info.mem_unit ? info.mem_unit : 1;
  doc.open_category("System Summary");
  const std::pair<const char*, std::string> items[] = {
      {"OS Name", as_owner.refused() ? std::string("Linux") : os_release_name()},
      {"Version", std::string(names.release) + " " + names.version},
      {"System Name", net.host_name},
      {"System Manufacturer", vendor},
      {"System Model", product},
      {"System Type", type},
      {"Processor", as_owner.refused() ? std::string() : cpu_name()},
      {"BIOS Version/Date", bios},
      {"Total Physical Memory", memory_text(info.totalram * unit)},
      {"Available Physical Memory", memory_text(info.freeram * unit)},
      {"Total Virtual Memory", memory_text((info.totalram + info.totalswap) * unit)},
      {"Available Virtual Memory", memory_text((info.freeram + info.freeswap) * unit)},
      {"Page File Space", memory_text(info.totalswap * unit)},
  };
  for (const auto& [item, value] : items) doc.row({{"Item", item}, {"Value", value}});
}

// Each process by its image's name and path where the machine's owner may read its
// /proc/<pid>/exe (the kernel gives an account the link of its own processes alone), else by
// its command name without a path, as the report's process list names it: the links are read
// with the owner's identity for root on another account's machine, and not at all where that
// identity can't be taken.
void running_tasks(document& doc) {
  doc.open_category("Running Tasks");
  const platform::host_facts_as_owner as_owner;
  DIR* proc = ::opendir("/proc");
  std::vector<long> pids;
  while (proc != nullptr && (errno = 0, true)) {
    dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid > 0 && *end == 0) pids.push_back(pid);
  }
  if (proc != nullptr) ::closedir(proc);
  std::sort(pids.begin(), pids.end());
  for (long pid : pids) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::string name = read_text(base + "/comm");
    if (name.empty()) continue;  // ended meanwhile
    char target[4096];
    const ssize_t length = as_owner.refused() ? -1 : ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
    std::string path = length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "Not Available";
    if (length > 0) name = path.substr(path.rfind('/') + 1);
    doc.row({{"Name", name}, {"Path", path}, {"Process_ID", std::to_string(pid)}});
  }
  doc.close_category();
}

void services(document& doc) {
  doc.open_category("Services");
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
  if (manager != nullptr) {
    DWORD needed = 0, returned = 0, resume = 0;
    std::unique_ptr<ENUM_SERVICE_STATUSW[]> buffer;
    BOOL listed = EnumServicesStatusW(manager, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &needed, &returned, &resume);
    for (int attempt = 0; !listed && GetLastError() == ERROR_MORE_DATA && attempt < 4; ++attempt) {
      buffer = std::make_unique<ENUM_SERVICE_STATUSW[]>(needed / sizeof(ENUM_SERVICE_STATUSW) + 1);
      resume = 0;
      listed = EnumServicesStatusW(manager, SERVICE_WIN32, SERVICE_STATE_ALL, buffer.get(), needed, &needed, &returned,
                                   &resume);
    }
    static const char* const states[] = {"Unknown", "Stopped", "Start Pending", "Stop Pending", "Running",
                                         "Continue Pending", "Pause Pending", "Paused"};
    for (DWORD i = 0; listed && buffer && i < returned; ++i) {
      const auto& entry = buffer[i];
      const DWORD state = entry.ServiceStatus.dwCurrentState;
      doc.row({{"Display_Name", platform::to_utf8(entry.lpDisplayName ? entry.lpDisplayName : L"")},
               {"Name", platform::to_utf8(entry.lpServiceName ? entry.lpServiceName : L"")},
               {"State", states[state < 8 ? state : 0]},
               {"Service_Type", (entry.ServiceStatus.dwServiceType & SERVICE_WIN32_SHARE_PROCESS) ? "Share Process"
                                                                                               : "Own Process"}});
    }
    CloseServiceHandle(manager);
  }
  doc.close_category();
}

}  // namespace

int run_msinfo32(const std::vector<std::string>& args, std::string& out, std::string& err) {
  (void)out;
  std::string target;
  for (std::size_t i = 0; i < args.size(); ++i)
    if (::strcasecmp(args[i].c_str(), "/nfo") == 0 && i + 1 < args.size()) target = args[++i];
  if (target.empty()) {
    err += "msinfo32: only \"/nfo FILE\" is supported here\r\n";
    return 1;
  }
  document doc;
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char created[32];
  std::strftime(created, sizeof created, "%m/%d/%y %H:%M:%S", &utc);
  doc.text() = "<?xml version=\"1.0\"?>\r\n<MsInfo>\r\n<Metadata>\r\n<Version>8.0</Version>\r\n<CreationUTC>" +
               std::string(created) + "</CreationUTC>\r\n</Metadata>\r\n";
  system_summary(doc);
  doc.open_category("Software Environment");
  running_tasks(doc);
  services(doc);
  doc.close_category();
  doc.close_category();  // System Summary holds the others
  doc.text() += "</MsInfo>\r\n";

  const std::string bytes = "\xFF\xFE" + platform::to_utf16le_bytes(platform::from_utf8(doc.text()));
  const std::wstring path = platform::from_utf8(target);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    err += fmt::format("msinfo32: can't create '{}' ({})\r\n", target, GetLastError());
    return 1;
  }
  DWORD written = 0;
  const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
  return ok && written == bytes.size() ? 0 : 1;
}

}  // namespace kvn::system_tools
