// Names of named pipes ("\\.\pipe\NAME") and where a pipe lives on the machine.
// Differences from Windows: names fold case through the layer's fold table; a pipe is an
// abstract Unix socket named by a hash of the machine folder and the folded name, with a
// record in the machine's pipes/ folder while its server process holds an instance.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string>
#include <string_view>

namespace kvn::platform {

class pipe_name {
 public:
  // Parses a full pipe path; nullopt unless it is "\\.\pipe\" (any case) and a non-empty name.
  static std::optional<pipe_name> parse(std::wstring_view full_path);

  // The name after the prefix, as given.
  const std::wstring& name() const { return name_; }
  // The name folded for comparison.
  const std::wstring& folded() const { return folded_; }
  // 32 hex digits: the pipe's identity on this machine.
  const std::string& key() const { return key_; }

  // The abstract socket address of the pipe and its length for bind/connect.
  sockaddr_un address(socklen_t* length) const;
  // Host path of the pipe's record in the machine's pipes/ folder.
  std::string record_path() const;

 private:
  std::wstring name_;
  std::wstring folded_;
  std::string key_;
};

// Case folding of pipe names.
std::wstring fold_pipe_name(std::wstring_view name);

}  // namespace kvn::platform
