// Places the stand-ins of the system tools (tools/system_tools: ipconfig, netstat,
// nslookup, PowerShell, msinfo32) at their Windows paths in the test's machine.
#pragma once

#include <string>

namespace kvn::testing {

// Links C:\Windows\System32\ipconfig.exe, NETSTAT.EXE, nslookup.exe,
// WindowsPowerShell\v1.0\powershell.exe and msinfo32.exe of the current machine to
// the built stand-in program. Throws std::runtime_error when a place can't be made.
void install_system_tools();

// The host path of the built stand-in program.
std::string system_tools_program();

}  // namespace kvn::testing
