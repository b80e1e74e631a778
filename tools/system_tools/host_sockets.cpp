#include "tools/system_tools/host_sockets.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/security/machine_owner_identity.h"

namespace kvn::system_tools {

namespace {

// "0100007F:0016" (the address as the kernel stores it, host order words) to an
// address and port.
bool parse_endpoint(const std::string& text, bool v6, ip& address, std::uint16_t& port) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string hex = text.substr(0, colon);
  if (hex.size() != (v6 ? 32u : 8u)) return false;
  address = ip{};
  address.family = v6 ? 6 : 4;
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    const std::uint32_t value = static_cast<std::uint32_t>(std::strtoul(hex.substr(word * 8, 8).c_str(), nullptr, 16));
    // The kernel prints each 32-bit word in host (little-endian) order.
    for (int i = 0; i < 4; ++i) address.bytes[word * 4 + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  port = static_cast<std::uint16_t>(std::strtoul(text.substr(colon + 1).c_str(), nullptr, 16));
  return true;
}

std::string read_text(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The service unit of a process, from its control group ("…/NAME.service").
std::string service_of(int pid) {
  std::istringstream lines(read_text("/proc/" + std::to_string(pid) + "/cgroup"));
  std::string line;
  while (std::getline(lines, line)) {
    const auto end = line.rfind(".service");
    if (end == std::string::npos || line.find("system.slice/") == std::string::npos) continue;
    const auto start = line.rfind('/', end);
    if (start == std::string::npos) continue;
    std::string name = line.substr(start + 1, end - start - 1);
    if (!name.empty() && name.back() != '@' && name.find('@') == std::string::npos) return name;
  }
  return {};
}

std::string program_of(int pid) {
  char target[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  if (length > 0) {
    std::string path(target, static_cast<std::size_t>(length));
    if (const auto deleted = path.rfind(" (deleted)"); deleted != std::string::npos && deleted + 10 == path.size())
      path.resize(deleted);
    return path.substr(path.rfind('/') + 1);
  }
  std::string comm = read_text("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// Socket inode -> owning process, from the descriptors we may read: root on another
// account's machine reads those the machine folder's owner may read, so that what it
// sends names no process the owner's own run could not.
std::map<unsigned long, int> socket_owners() {
  std::map<unsigned long, int> owners;
  const kvn::platform::host_facts_as_owner as_owner;
  if (as_owner.refused()) return owners;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return owners;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != 0) continue;
    const std::string folder = std::string("/proc/") + entry->d_name + "/fd";
    DIR* fds = ::opendir(folder.c_str());
    if (fds == nullptr) continue;
    while (dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char target[64];
      const ssize_t length = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof target - 1);
      if (length <= 0) continue;
      target[length] = 0;
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) == 1) owners.emplace(inode, static_cast<int>(pid));
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return owners;
}

}  // namespace

std::vector<host_socket> parse_proc_net(const std::string& text, bool tcp, bool v6) {
  std::vector<host_socket> out;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    host_socket item;
    item.tcp = tcp;
    if (!parse_endpoint(local, v6, item.local, item.local_port) || !parse_endpoint(remote, v6, item.remote, item.remote_port))
      continue;
    item.state = static_cast<unsigned>(std::strtoul(state.c_str(), nullptr, 16));
    item.inode = std::strtoul(inode.c_str(), nullptr, 10);
    out.push_back(item);
  }
  return out;
}

std::vector<host_socket> read_host_sockets() {
  std::vector<host_socket> all;
  const struct {
    const char* path;
    bool tcp;
    bool v6;
  } tables[] = {{"/proc/net/tcp", true, false},
                {"/proc/net/tcp6", true, true},
                {"/proc/net/udp", false, false},
                {"/proc/net/udp6", false, true}};
  for (const auto& table : tables) {
    auto part = parse_proc_net(read_text(table.path), table.tcp, table.v6);
    all.insert(all.end(), part.begin(), part.end());
  }
  // Link-local addresses carry the interface they belong to: the one that holds
  // the local address.
  const host_network net = read_host_network();
  for (auto& item : all) {
    if (!item.local.is_link_local() || item.local.family != 6) continue;
    for (const auto& entry : net.interfaces)
      for (const auto& address : entry.addresses)
        if (address.address == item.local) item.scope = static_cast<std::uint32_t>(entry.index);
  }
  const auto owners = socket_owners();
  std::map<int, std::pair<std::string, std::string>> known;
  for (auto& item : all) {
    const auto owner = owners.find(item.inode);
    if (item.inode == 0 || owner == owners.end()) continue;
    item.pid = owner->second;
    auto [at, fresh] = known.try_emplace(item.pid);
    if (fresh) {
      const kvn::platform::host_facts_as_owner as_owner;
      if (!as_owner.refused()) at->second = {program_of(item.pid), service_of(item.pid)};
    }
    item.program = at->second.first;
    item.service = at->second.second;
  }
  return all;
}

}  // namespace kvn::system_tools
