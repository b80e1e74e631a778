// The process's environment as the layer's own table with case-insensitive
// names: the host's environment overlaid with the machine's values (SystemRoot,
// windir, TEMP, TMP, USERPROFILE, APPDATA, LOCALAPPDATA, ProgramData,
// KVN_MACHINE, ...; Windows paths). Child processes started by the layer get
// this table through environment::host_envp().
// Differences from Windows: changes are not written back to the host
// environment of this process.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace kvn::platform {

class environment {
 public:
  // The table of this process, built on first use.
  static environment& current();

  // A table from "NAME=value" host entries, overlaid with the machine's values.
  explicit environment(const std::vector<std::string>& host_entries);

  std::optional<std::wstring> get(std::wstring_view name) const;
  // Sets a variable (keeping the spelling of an existing name), or removes it
  // when `value` is nullopt.
  void set(std::wstring_view name, std::optional<std::wstring_view> value);
  // Replaces every %NAME% of a set variable by its value; others stay as written. With
  // `machine_variables_only`, only the machine's own variables (SystemRoot ... KVN_MACHINE)
  // are replaced and every other %NAME% stays as written too.
  std::wstring expand(std::wstring_view text, bool machine_variables_only = false) const;
  // The table as "NAME=value" UTF-8 strings for a child's envp.
  std::vector<std::string> host_envp() const;

 private:
  struct variable {
    std::wstring name;
    std::wstring value;
  };
  std::vector<variable>::iterator find(std::wstring_view name);
  std::vector<variable>::const_iterator find(std::wstring_view name) const;

  mutable std::mutex lock_;
  std::vector<variable> variables_;
};

}  // namespace kvn::platform

// 0 with ERROR_ENVVAR_NOT_FOUND when unset; otherwise the usual length/size convention.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
// A null value removes the variable. FALSE with ERROR_INVALID_PARAMETER for an
// empty name or one with '='.
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
// The size of the expanded text with its terminator; the text is written only when it fits.
// In a root process on another account's machine only the machine's own variables are
// expanded (GetEnvironmentVariableW still reads every variable).
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);
// C:\Windows and C:\Windows\System32, with the usual length/size convention.
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
UINT GetSystemWindowsDirectoryW(LPWSTR buffer, UINT size);
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
