#include "testing/system_tools.h"

#include <stdexcept>

#include "tools/system_tools/system_tools.h"

namespace kvn::testing {

std::string system_tools_program() { return KVN_SYSTEM_TOOLS_PATH; }

void install_system_tools() {
  std::string error;
  if (!kvn::system_tools::install_system_tools(system_tools_program(), error))
    throw std::runtime_error("installing the system tools: " + error);
}

}  // namespace kvn::testing
