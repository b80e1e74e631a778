// Stand-ins of the system tools that the report gatherer runs (ipconfig, netstat,
// nslookup, PowerShell, msinfo32): one program that acts as the tool its name (or
// its first argument) names, printing what this Linux machine really has in the
// layout of the tool, and that places itself at the tools' paths in a machine.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/base/machine.h"

namespace kvn::system_tools {

// The tool a program name stands for: its last path component (after '\' or '/'),
// lower case, without ".exe": "C:\Windows\System32\NETSTAT.EXE" -> "netstat".
std::string tool_name_of(const std::string& program);

// The exit code of a name that is none of the tools (the command interpreter's own).
constexpr int exit_not_a_tool = 9009;

// Runs one tool with its arguments: what it writes to standard output and standard
// error, and its exit code. Unknown tools give exit_not_a_tool and a message.
int run_tool(const std::string& name, const std::vector<std::string>& args, std::string& out, std::string& err);

int run_ipconfig(const std::vector<std::string>& args, std::string& out, std::string& err);
int run_netstat(const std::vector<std::string>& args, std::string& out, std::string& err);
int run_nslookup(const std::vector<std::string>& args, std::string& out, std::string& err);
int run_powershell(const std::vector<std::string>& args, std::string& out, std::string& err);
int run_msinfo32(const std::vector<std::string>& args, std::string& out, std::string& err);

// The Windows paths the tools are placed at, in the machine's Windows folder: the
// places the platform layer fills in every machine it makes.
using tool_place = kvn::platform::system_tool_place;
std::span<const tool_place> tool_places();

// Places the program `program_host_path` (a host path) at every tool path of the
// machine that KVN_MACHINE names, as links to it (an existing link there is replaced;
// a file that is not a link is left as it is). Every place that can be made is; returns
// false with a message naming the places not made (a link on the way that leads out of
// drive C:, a file that is not a link, no rights). A machine holds this build's program
// there from its making; this places another one.
bool install_system_tools(const std::string& program_host_path, std::string& error);

}  // namespace kvn::system_tools
