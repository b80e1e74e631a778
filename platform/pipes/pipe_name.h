// Names of named pipes ("\\.\pipe\NAME") and where a pipe lives on the machine.
// Differences from Windows: names fold case through the layer's fold table; a pipe is a
// Unix socket file in the machine's pipes/ folder named by a hash of the machine folder
// and the folded name, beside its lock file and, while its server process holds an
// instance, its record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kvn::platform {

class pipe_name {
 public:
  // Parses a full pipe path; nullopt unless it is "\\.\pipe\" (any case) and a non-empty name.
  // Throws machine_refused where this account may not use the machine (the key names it).
  static std::optional<pipe_name> parse(std::wstring_view full_path);
  // Whether `full_path` has a pipe path's form, without asking the machine.
  static bool is_pipe_path(std::wstring_view full_path);

  // The name after the prefix, as given.
  const std::wstring& name() const { return name_; }
  // The name folded for comparison.
  const std::wstring& folded() const { return folded_; }
  // 32 hex digits: the pipe's identity on this machine.
  const std::string& key() const { return key_; }

  // Names of the pipe's socket file ("<key>.sock") and lock file ("<key>.lock") in pipes/.
  std::string socket_file() const { return key_ + ".sock"; }
  std::string lock_file() const { return key_ + ".lock"; }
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
