// The machine's TCP and UDP sockets from /proc/net, with the process that owns
// each (found through /proc/<pid>/fd; a socket of a process we may not inspect has
// no owner).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/system_tools/host_network.h"

namespace kvn::system_tools {

struct host_socket {
  bool tcp = true;
  ip local;
  std::uint16_t local_port = 0;
  ip remote;
  std::uint16_t remote_port = 0;
  unsigned state = 0;  // the kernel's TCP state (1 established ... 10 listen); 7 for UDP
  std::uint32_t scope = 0;  // interface index of a link-local address
  unsigned long inode = 0;
  // The owner, when found.
  int pid = 0;
  std::string program;  // the executable's file name
  std::string service;  // the service unit the process belongs to, without ".service"
};

// Parses one /proc/net/{tcp,tcp6,udp,udp6} text.
std::vector<host_socket> parse_proc_net(const std::string& text, bool tcp, bool v6);
// Every TCP and UDP socket of the machine with its owner.
std::vector<host_socket> read_host_sockets();

}  // namespace kvn::system_tools
