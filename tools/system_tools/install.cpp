// Placing the tools' program in a machine.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/errors.h"
#include "platform/base/path_mapper.h"
#include "platform/base/utf16.h"
#include "platform/files/files.h"
#include "platform/system/environment.h"
#include "tools/system_tools/system_tools.h"

namespace kvn::system_tools {

const std::vector<tool_place>& tool_places() { return platform::system_tool_places(); }

bool install_system_tools(const std::string& program_host_path, std::string& error) {
  WCHAR windows[MAX_PATH] = {};
  const UINT length = GetSystemWindowsDirectoryW(windows, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    error = "no Windows folder in the machine";
    return false;
  }
  for (const auto& place : tool_places()) {
    const std::wstring path = std::wstring(windows) + L"\\" + place.path;
    for (std::size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1))
      CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    platform::mapped_path mapped;
    if (platform::path_mapper::current().map(path, mapped) != ERROR_SUCCESS) {
      error = "can't map " + platform::to_utf8(path);
      return false;
    }
    ::unlink(mapped.host.c_str());
    if (::symlink(program_host_path.c_str(), mapped.host.c_str()) != 0) {
      error = "can't link " + mapped.host + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace kvn::system_tools
