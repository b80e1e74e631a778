// Placing the tools' program in a machine.
#include "platform/base/machine.h"
#include "tools/system_tools/system_tools.h"

namespace kvn::system_tools {

std::span<const tool_place> tool_places() { return platform::system_tool_places(); }

bool install_system_tools(const std::string& program_host_path, std::string& error) {
  // Each place is made and linked beneath drive C: from the drive's descriptor
  // (machine::place_system_tool): a link on the way that leads out of the drive, or a
  // file at the place that is not a link, is a place not made. The others are placed
  // all the same; the places not made are named together.
  error.clear();
  for (const auto& place : tool_places()) {
    std::string why;
    if (platform::machine::current().place_system_tool(place, program_host_path, true, why)) continue;
    error += (error.empty() ? "" : "; ") + why;
  }
  return error.empty();
}

}  // namespace kvn::system_tools
