#include "platform/system/environment.h"

#include "platform/base/case_fold.h"
#include "platform/base/detail/per_machine.h"
#include "platform/base/detail/wide_buffer.h"
#include "platform/base/errors.h"
#include "platform/system/known_folders.h"
#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "platform/security/machine_owner_identity.h"

extern char** environ;

namespace kvn::platform {
namespace {

// The variables whose values are the machine's own (set over the host's at the table's making).
constexpr const wchar_t* kMachineVariables[] = {
    L"SystemRoot",   L"windir",          L"SystemDrive",  L"TEMP",         L"TMP",
    L"USERPROFILE",  L"USERNAME",        L"APPDATA",      L"LOCALAPPDATA", L"ProgramData",
    L"ALLUSERSPROFILE", L"ProgramFiles", L"ProgramFiles(x86)", L"CommonProgramFiles", L"KVN_MACHINE",
};

bool is_machine_variable(std::wstring_view name) {
  for (const wchar_t* known : kMachineVariables)
    if (equal_folded(name, known)) return true;
  return false;
}

}  // namespace

environment& environment::current() {
  // Made anew for another machine, from the host environment of that moment; the
  // previous table is kept, callers may hold it.
  static auto& instance = detail::make_per_machine<environment>(
      [] {
        std::vector<std::string> entries;
        for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
        return new environment(entries);
      },
      detail::per_machine<environment>::on_switch::keep);
  return instance.get();
}

environment::environment(const std::vector<std::string>& host_entries) {
  for (const auto& entry : host_entries) {
    std::size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    set(from_utf8(std::string_view(entry).substr(0, eq)), from_utf8(std::string_view(entry).substr(eq + 1)));
  }
  const std::pair<const wchar_t*, std::wstring> machine_values[] = {
      {L"SystemRoot", known_folder_path(known_folder::windows)},
      {L"windir", known_folder_path(known_folder::windows)},
      {L"SystemDrive", L"C:"},
      {L"TEMP", known_folder_path(known_folder::local_temp)},
      {L"TMP", known_folder_path(known_folder::local_temp)},
      {L"USERPROFILE", known_folder_path(known_folder::user_profile)},
      {L"USERNAME", machine_user_name()},
      {L"APPDATA", known_folder_path(known_folder::roaming_app_data)},
      {L"LOCALAPPDATA", known_folder_path(known_folder::local_app_data)},
      {L"ProgramData", known_folder_path(known_folder::program_data)},
      {L"ALLUSERSPROFILE", known_folder_path(known_folder::program_data)},
      {L"ProgramFiles", known_folder_path(known_folder::program_files)},
      {L"ProgramFiles(x86)", known_folder_path(known_folder::program_files_x86)},
      {L"CommonProgramFiles", known_folder_path(known_folder::program_files_common)},
      {L"KVN_MACHINE", from_utf8(machine::current().root())},
  };
  static_assert(std::size(machine_values) == std::size(kMachineVariables));
  for (const auto& [name, value] : machine_values) {
    // The machine's spelling of the name wins over a host spelling.
    set(name, std::nullopt);
    set(name, value);
  }
}

std::vector<environment::variable>::iterator environment::find(std::wstring_view name) {
  for (auto it = variables_.begin(); it != variables_.end(); ++it)
    if (equal_folded(it->name, name)) return it;
  return variables_.end();
}

std::vector<environment::variable>::const_iterator environment::find(std::wstring_view name) const {
  for (auto it = variables_.begin(); it != variables_.end(); ++it)
    if (equal_folded(it->name, name)) return it;
  return variables_.end();
}

std::optional<std::wstring> environment::get(std::wstring_view name) const {
  std::lock_guard guard(lock_);
  auto it = find(name);
  if (it == variables_.end()) return std::nullopt;
  return it->value;
}

void environment::set(std::wstring_view name, std::optional<std::wstring_view> value) {
  std::lock_guard guard(lock_);
  auto it = find(name);
  if (!value) {
    if (it != variables_.end()) variables_.erase(it);
    return;
  }
  if (it != variables_.end())
    it->value.assign(*value);
  else
    variables_.push_back({std::wstring(name), std::wstring(*value)});
}

std::wstring environment::expand(std::wstring_view text, bool machine_variables_only) const {
  std::wstring out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find(L'%', pos);
    if (open == std::wstring_view::npos) break;
    std::size_t close = text.find(L'%', open + 1);
    if (close == std::wstring_view::npos) break;
    out.append(text.substr(pos, open - pos));
    std::wstring_view name = text.substr(open + 1, close - open - 1);
    auto value = name.empty() || (machine_variables_only && !is_machine_variable(name)) ? std::nullopt : get(name);
    if (value) {
      out += *value;
      pos = close + 1;
    } else {
      // An unset name stays; its closing '%' may open the next name.
      out.append(text.substr(open, close - open));
      pos = close;
    }
  }
  out.append(text.substr(pos));
  return out;
}

std::vector<std::string> environment::host_envp() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> out;
  out.reserve(variables_.size());
  for (const auto& v : variables_) out.push_back(to_utf8(v.name) + "=" + to_utf8(v.value));
  return out;
}

}  // namespace kvn::platform

using kvn::platform::environment;
using kvn::platform::fail_with;
using kvn::platform::detail::copy_out_or_size;

// The environment is the machine's (its folders, KVN_MACHINE): an account the machine
// folder's owner did not open the machine to gets ERROR_ACCESS_DENIED from each call.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) try {
  if (!name) return fail_with(ERROR_INVALID_PARAMETER, DWORD{0});
  auto value = environment::current().get(name);
  if (!value) return fail_with(ERROR_ENVVAR_NOT_FOUND, DWORD{0});
  SetLastError(ERROR_SUCCESS);
  return copy_out_or_size(*value, buffer, size);
} catch (const kvn::platform::machine_unusable& unusable) {
  return fail_with(kvn::platform::answer_unusable(unusable), DWORD{0});
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) try {
  if (!name || !*name || std::wstring_view(name).find(L'=', 1) != std::wstring_view::npos)
    return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (value)
    environment::current().set(name, std::wstring_view(value));
  else
    environment::current().set(name, std::nullopt);
  return TRUE;
} catch (const kvn::platform::machine_unusable& unusable) {
  return fail_with(kvn::platform::answer_unusable(unusable), FALSE);
}

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) try {
  if (!source) return fail_with(ERROR_INVALID_PARAMETER, DWORD{0});
  // A root process on another account's machine expands the owner's text (HKLM values the
  // owner sets, say) with the machine's variables only: a value of root's own environment
  // would otherwise go wherever the owner's text leads it (an upload, a folder's name).
  std::wstring expanded = environment::current().expand(source, kvn::platform::root_on_another_accounts_machine());
  DWORD needed = static_cast<DWORD>(expanded.size() + 1);
  if (destination && size >= needed) std::wmemcpy(destination, expanded.c_str(), needed);
  return needed;
} catch (const kvn::platform::machine_unusable& unusable) {
  return fail_with(kvn::platform::answer_unusable(unusable), DWORD{0});
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
  using namespace kvn::platform;
  return copy_out_or_size(known_folder_path(known_folder::windows), buffer, size);
}

UINT GetSystemWindowsDirectoryW(LPWSTR buffer, UINT size) { return GetWindowsDirectoryW(buffer, size); }

UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) {
  using namespace kvn::platform;
  return copy_out_or_size(known_folder_path(known_folder::system), buffer, size);
}
