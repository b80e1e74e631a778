/*
 * Turns a program's name into a tool and runs it: tool_name_of reduces a path to a bare lower-case
 * name, and run_tool matches that name exactly to choose the function to call. The tool functions
 * here check their arguments before they read the host, so a usage error leaves out as it was.
 * They then pass what the host readers return to a text builder and append the result to the
 * caller's strings, with the exit code as return value. Nothing is printed here; the caller does
 * that.
 */
#include "tools/system_tools/system_tools.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <cctype>

#include "tools/system_tools/host_network.h"
#include "tools/system_tools/host_sockets.h"
#include "tools/system_tools/tool_texts.h"

namespace kvn::system_tools {

// Cuts after the last separator of either kind, so Windows and host paths both work. A path that
// ends in a separator gives an empty name, which run_tool refuses.
std::string tool_name_of(const std::string& program) {
  std::string name = program.substr(program.find_last_of("\\/") == std::string::npos ? 0 : program.find_last_of("\\/") + 1);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Lower-casing came first, so ".EXE" is cut too; a name that is just ".exe" has size 4 and stays
  // whole.
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

int run_ipconfig(const std::vector<std::string>& args, std::string& out, std::string& err) {
  bool all = false;
  for (const auto& arg : args) {
    if ((arg.size() > 1 && (arg[0] == '/' || arg[0] == '-')) && ::strcasecmp(arg.c_str() + 1, "all") == 0) {
      all = true;
    } else {
      // One bad argument refuses the whole command, even after a valid /all.
      err += "\r\nError: unrecognized or incomplete command line.\r\n\r\nUSAGE:\r\n    ipconfig [/all]\r\n";
      return 1;
    }
  }
  out += ipconfig_text(read_host_network(), all);
  return 0;
}

int run_netstat(const std::vector<std::string>& args, std::string& out, std::string& err) {
  netstat_options options;
  bool routes = false;
  for (const auto& arg : args) {
    if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) {
      err += "\r\nDisplays protocol statistics and current TCP/IP network connections.\r\n\r\n"
             "NETSTAT [-a] [-b] [-n] [-o] [-r]\r\n";
      return 1;
    }
    // Letters may share one argument, in either case: "-Bano" sets owners, all, numeric and
    // process_ids.
    for (std::size_t i = 1; i < arg.size(); ++i) {
      switch (std::tolower(static_cast<unsigned char>(arg[i]))) {
        case 'a': options.all = true; break;
        case 'b': options.owners = true; break;
        case 'n': options.numeric = true; break;
        case 'o': options.process_ids = true; break;
        case 'r': routes = true; break;
        default:
          err += "\r\nDisplays protocol statistics and current TCP/IP network connections.\r\n\r\n"
                 "NETSTAT [-a] [-b] [-n] [-o] [-r]\r\n";
          return 1;
      }
    }
  }
  // The route table takes precedence: with -r the connection options are accepted but have no
  // effect.
  if (routes) {
    out += netstat_routes_text(read_host_network());
    return 0;
  }
  out += netstat_connections_text(read_host_sockets(), options);
  return 0;
}

int run_powershell(const std::vector<std::string>& args, std::string& out, std::string& err) {
  std::string script;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Comparing over the argument's own length accepts any shortened form, such as "-c" or
    // "-Comm", while "-commands" fails at its last letter. Arguments before it are skipped.
    if (arg.size() > 1 && arg[0] == '-' && ::strncasecmp(arg.c_str() + 1, "command", arg.size() - 1) == 0) {
      for (std::size_t j = i + 1; j < args.size(); ++j) script += (script.empty() ? "" : " ") + args[j];
      break;
    }
  }
  while (!script.empty() && (script.back() == ' ' || script.back() == ';')) script.pop_back();
  while (!script.empty() && script.front() == ' ') script.erase(0, 1);
  if (::strcasecmp(script.c_str(), "Get-NetIPInterface") == 0) {
    out += get_net_ip_interface_text(read_host_network());
    return 0;
  }
  // The message quotes the first word alone; without a command the term is empty.
  const std::string term = script.substr(0, script.find(' '));
  err += fmt::format("{} : The term '{}' is not recognized as the name of a cmdlet, function, script file, or operable "
                     "program. Check the spelling of the name, or if a path was included, verify that the path is "
                     "correct and try again.\r\n",
                     term, term);
  return 1;
}

int run_tool(const std::string& name, const std::vector<std::string>& args, std::string& out, std::string& err) {
  if (name == "ipconfig") return run_ipconfig(args, out, err);
  if (name == "netstat") return run_netstat(args, out, err);
  if (name == "nslookup") return run_nslookup(args, out, err);
  if (name == "powershell") return run_powershell(args, out, err);
  if (name == "msinfo32") return run_msinfo32(args, out, err);
  err += fmt::format("'{}' is not one of the tools of this program (ipconfig, netstat, nslookup, powershell, msinfo32)\n",
                     name);
  // A code of its own lets main tell an unknown name from a tool's failure and answer with the
  // usage.
  return exit_not_a_tool;
}

}  // namespace kvn::system_tools
