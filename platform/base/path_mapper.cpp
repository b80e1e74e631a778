#include "platform/base/path_mapper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "platform/base/case_fold.h"
#include "platform/base/errors.h"
#include "platform/base/detail/per_machine.h"
#include "platform/base/machine.h"
#include "platform/base/no_magic_links.h"
#include "platform/base/owners_rights.h"
#include "platform/base/utf16.h"

namespace kvn::platform {

namespace {

bool is_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }
bool starts_with(std::wstring_view s, std::wstring_view p) { return s.substr(0, p.size()) == p; }

std::string canonical(const std::string& path) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer)) return buffer;
  return path;
}

// Splits a path below its root into segments, resolving "." and ".." (never
// above the root), and applies Win32's trimming of trailing periods and spaces.
std::wstring normalise_below_root(std::wstring_view rest, bool trim) {
  std::vector<std::wstring> segments;
  std::size_t pos = 0;
  bool trailing_separator = !rest.empty() && rest.back() == L'\\';
  while (pos <= rest.size()) {
    std::size_t next = rest.find(L'\\', pos);
    if (next == std::wstring_view::npos) next = rest.size();
    std::wstring segment(rest.substr(pos, next - pos));
    pos = next + 1;
    if (segment.empty() || segment == L".") continue;
    if (segment == L"..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    if (trim && segment.size() >= 2 && segment.back() == L'.' && segment[segment.size() - 2] != L'.')
      segment.pop_back();
    segments.push_back(std::move(segment));
  }
  if (trim && !trailing_separator && !segments.empty()) {
    auto& last = segments.back();
    while (!last.empty() && (last.back() == L'.' || last.back() == L' ')) last.pop_back();
    if (last.empty()) segments.pop_back();
  }
  std::wstring out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += L'\\';
    out += segments[i];
  }
  if (trailing_separator && !segments.empty()) out += L'\\';
  return out;
}

}  // namespace

bool is_invalid_name_char(wchar_t c) {
  return c < 0x20 || c == L'<' || c == L'>' || c == L':' || c == L'"' || c == L'|' || c == L'?' || c == L'*';
}

bool is_reserved_device_name(std::wstring_view name) {
  std::wstring_view base = name.substr(0, name.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.remove_suffix(1);
  if (base.size() == 3)
    return equal_folded(base, L"NUL") || equal_folded(base, L"CON") || equal_folded(base, L"AUX") ||
           equal_folded(base, L"PRN");
  // The ports also take the superscript digits one to three, which the ANSI code
  // page reads as the digits.
  const auto port_digit = [](wchar_t c) {
    return (c >= L'1' && c <= L'9') || c == L'\u00B9' || c == L'\u00B2' || c == L'\u00B3';
  };
  if (base.size() == 4 && port_digit(base[3]))
    return equal_folded(base.substr(0, 3), L"COM") || equal_folded(base.substr(0, 3), L"LPT");
  return false;
}

namespace {

// Scans an open folder for the entry whose name folds equal to `name`; closes `dir`.
std::string scan_folded(DIR* dir, std::wstring_view name) {
  if (!dir) return {};
  std::string found;
  while (dirent* entry = readdir(dir)) {
    std::string_view entry_name(entry->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    if (equal_folded(from_utf8(entry_name), name)) {
      found = entry_name;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

std::string find_folded_entry(const std::string& host_dir, std::wstring_view name) {
  return scan_folded(opendir(host_dir.c_str()), name);
}

std::string find_folded_entry_reached(const std::string& host_dir, std::wstring_view name) {
  return scan_folded(opendir_reached(host_dir), name);
}

std::string find_folded_entry_at(int dirfd, std::wstring_view name) {
  const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) ::close(fd);
  return scan_folded(dir, name);
}

path_mapper& path_mapper::current() {
  // Kept when the machine changes: callers hold the mapper by reference.
  static auto& instance = detail::make_per_machine<path_mapper>(
      [] {
        const machine& current = machine::current();
        return new path_mapper(current.canonical_root(), current.held_path());
      },
      detail::per_machine<path_mapper>::on_switch::keep);
  try {
    return instance.get();
  } catch (const machine_unusable& e) {
    // An account the machine folder's owner did not open the machine to, or a folder
    // that can't be made: every path it names answers the machine's error (5 for a
    // refused account), as its other calls on the machine do. Not kept as the machine's
    // mapper, so that a later call takes the machine again. One mapper per error, never
    // destroyed: callers hold it by reference.
    static std::mutex made_lock;
    static auto* made = new std::map<DWORD, path_mapper*>;
    const DWORD error = answer_unusable(e);
    std::lock_guard guard(made_lock);
    path_mapper*& refused = (*made)[error];
    if (refused == nullptr) refused = new path_mapper(refused_machine{error});
    return *refused;
  }
}

path_mapper::path_mapper(refused_machine refused) : refused_(refused.error) {
  char buffer[PATH_MAX];
  cwd_ = getcwd(buffer, sizeof buffer) ? to_windows(canonical(buffer)) : L"C:\\";
  start_cwd_ = cwd_;
}

path_mapper::path_mapper(const std::string& machine_root) : path_mapper(canonical(machine_root), {}) {}

path_mapper::path_mapper(const std::string& machine_root, const std::string& access)
    : root_(machine_root), access_(access.empty() ? machine_root : access) {
  char buffer[PATH_MAX];
  cwd_ = getcwd(buffer, sizeof buffer) ? to_windows(canonical(buffer)) : L"C:\\";
  start_cwd_ = cwd_;
}

std::wstring path_mapper::current_directory() const {
  std::lock_guard guard(lock_);
  return cwd_;
}

bool path_mapper::in_host_working_folder() const {
  std::lock_guard guard(lock_);
  return cwd_.size() >= 2 && cwd_[0] == L'Z' && cwd_[1] == L':' && cwd_ == start_cwd_;
}

DWORD path_mapper::set_current_directory(std::wstring_view path) {
  mapped_path mapped;
  if (DWORD code = map(path, mapped); code != ERROR_SUCCESS) return code;
  if (!mapped.exists) return ERROR_FILE_NOT_FOUND;
  if (!mapped.is_directory) return ERROR_DIRECTORY;
  std::wstring windows = mapped.windows;
  if (windows.size() > 3 && windows.back() == L'\\') windows.pop_back();
  std::lock_guard guard(lock_);
  cwd_ = windows;
  return ERROR_SUCCESS;
}

DWORD path_mapper::full_path(std::wstring_view path, std::wstring& out) const {
  return full_path_against(path, current_directory(), out);
}

DWORD path_mapper::full_path_against(std::wstring_view path, const std::wstring& cwd, std::wstring& out) const {
  if (path.empty()) return ERROR_INVALID_NAME;
  if (starts_with(path, L"\\\\?\\")) {
    out.assign(path);
    return ERROR_SUCCESS;
  }
  std::wstring p(path);
  for (auto& c : p)
    if (c == L'/') c = L'\\';

  if (starts_with(p, L"\\\\.\\") || starts_with(p, L"\\\\?\\")) {
    // Device form: the first segment after the prefix is the root.
    std::wstring_view rest = std::wstring_view(p).substr(4);
    std::size_t end = rest.find(L'\\');
    std::wstring root = L"\\\\.\\" + std::wstring(rest.substr(0, end));
    if (end == std::wstring_view::npos) {
      out = root;
      return ERROR_SUCCESS;
    }
    out = root + L"\\" + normalise_below_root(rest.substr(end + 1), true);
    return ERROR_SUCCESS;
  }
  if (starts_with(p, L"\\\\")) {
    // UNC: \\server\share is the root.
    std::wstring_view rest = std::wstring_view(p).substr(2);
    std::size_t server_end = rest.find(L'\\');
    if (server_end == 0) return ERROR_INVALID_NAME;
    if (server_end == std::wstring_view::npos) {
      out = p;
      return ERROR_SUCCESS;
    }
    std::size_t share_end = rest.find(L'\\', server_end + 1);
    if (share_end == std::wstring_view::npos) {
      out = p;
      return ERROR_SUCCESS;
    }
    out = L"\\\\" + std::wstring(rest.substr(0, share_end)) + L"\\" +
          normalise_below_root(rest.substr(share_end + 1), true);
    return ERROR_SUCCESS;
  }
  if (p.size() >= 2 && is_letter(p[0]) && p[1] == L':') {
    if (p.size() >= 3 && p[2] == L'\\') {
      out = p.substr(0, 3) + normalise_below_root(std::wstring_view(p).substr(3), true);
      // A reserved device name is the device, in whichever folder it is named.
      std::wstring_view last = std::wstring_view(out).substr(out.rfind(L'\\') + 1);
      if (is_reserved_device_name(last)) {
        std::wstring_view base = last.substr(0, last.find(L'.'));
        while (!base.empty() && base.back() == L' ') base.remove_suffix(1);
        out = L"\\\\.\\" + std::wstring(base);
      }
      return ERROR_SUCCESS;
    }
    // "X:name" is relative to the current directory when it is on X:, else to X:'s root.
    std::wstring base = (cwd.size() >= 2 && fold_case(cwd[0]) == fold_case(p[0]) && cwd[1] == L':')
                            ? cwd
                            : p.substr(0, 2) + L"\\";
    if (base.back() != L'\\') base += L'\\';
    return full_path_against(base + p.substr(2), cwd, out);
  }
  if (p[0] == L'\\') {
    std::wstring root = (cwd.size() >= 2 && cwd[1] == L':') ? cwd.substr(0, 2) : std::wstring(L"C:");
    return full_path_against(root + p, cwd, out);
  }
  std::wstring base = cwd;
  if (base.empty() || base.back() != L'\\') base += L'\\';
  return full_path_against(base + p, cwd, out);
}

DWORD path_mapper::map(std::wstring_view path, mapped_path& out) const {
  out = mapped_path{};
  if (refused_ != 0) return refused_;
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  bool literal = starts_with(path, L"\\\\?\\");
  std::wstring full;
  if (literal) {
    std::wstring_view rest = path.substr(4);
    if (rest.size() >= 4 && equal_folded(rest.substr(0, 4), L"UNC\\")) return ERROR_BAD_NETPATH;
    if (!(rest.size() >= 2 && is_letter(rest[0]) && rest[1] == L':')) return ERROR_FILE_NOT_FOUND;
    // The literal form skips Win32's trimming, but "." and ".." still never leave the drive.
    std::wstring tail(rest.substr(2));
    if (!tail.empty() && tail[0] != L'\\') return ERROR_INVALID_NAME;
    full = std::wstring(rest.substr(0, 2)) + L"\\" + normalise_below_root(tail, false);
  } else {
    if (DWORD code = full_path(path, full); code != ERROR_SUCCESS) return code;
    if (starts_with(full, L"\\\\.\\")) {
      // "\\.\C:\..." names a file of drive C:; any other device is absent here.
      std::wstring_view rest = std::wstring_view(full).substr(4);
      if (!(rest.size() >= 3 && is_letter(rest[0]) && rest[1] == L':' && rest[2] == L'\\'))
        return ERROR_FILE_NOT_FOUND;
      full = std::wstring(rest);
    } else if (starts_with(full, L"\\\\")) {
      return ERROR_BAD_NETPATH;
    }
  }

  wchar_t letter = fold_case(full[0]);
  std::vector<std::wstring> components;
  std::wstring_view rest = std::wstring_view(full).substr(3);
  std::size_t pos = 0;
  while (pos < rest.size()) {
    std::size_t next = rest.find(L'\\', pos);
    if (next == std::wstring_view::npos) next = rest.size();
    if (next > pos) components.emplace_back(rest.substr(pos, next - pos));
    pos = next + 1;
  }
  // "/" is a separator only before the "\\?\" form is taken literally: inside a
  // component it would be one on the host.
  for (const auto& component : components)
    for (wchar_t c : component)
      if (is_invalid_name_char(c) || c == L'/') return ERROR_INVALID_NAME;

  // `host` is the path as named (below the canonical machine folder for a drive), `reach`
  // the same path as it is resolved (below the machine folder's held descriptor).
  std::string host;
  std::string reach;
  bool read_only = false;
  if (letter == L'Z') {
    host = "/";
    read_only = true;
    std::string lexical;
    for (const auto& component : components) lexical += "/" + to_utf8(component);
    reach = lexical.empty() ? "/" : lexical;
  } else {
    const std::string drive = std::string("/drive_") + static_cast<char>(letter - L'A' + 'a');
    host = root_ + drive;
    reach = access_ + drive;
    out.drive = host;
    out.drive_access = reach;
  }
  // Every look at the host below is made with the rights the machine's owner gives
  // (owners_rights.h): for a drive path the drive's, for a Z: path that path's.
  const owners_rights rights(letter == L'Z' ? reach : host);
  if (rights.refused()) return ERROR_ACCESS_DENIED;
  if (letter == L'Z') {
    reach = "/";
  } else {
    struct stat st;
    if (stat_reached(reach, st, true) != 0)
      return reached_refusal() ? win32_error_from_errno(reached_refusal()) : ERROR_PATH_NOT_FOUND;
    if (!S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    // A drive folder another account made is not the machine's drive.
    if (stat_reached(reach, st, false) != 0 || !machine::current().owned_by_machine(st)) return ERROR_ACCESS_DENIED;
  }

  bool exists = true;
  bool is_directory = true;
  for (std::size_t i = 0; i < components.size(); ++i) {
    bool last = i + 1 == components.size();
    std::string spelled = to_utf8(components[i]);
    std::string base = host == "/" ? std::string() : host;
    std::string reach_base = reach == "/" ? std::string() : reach;
    // Each look passes no /proc link to another place under the owner's identity
    // (no_magic_links.h): such a path is refused (5, or 50 without openat2), not taken for
    // absent.
    struct stat st;
    std::string candidate = spelled;
    bool found = stat_reached(reach_base + "/" + candidate, st, true) == 0;
    if (!found && reached_refusal()) return win32_error_from_errno(reached_refusal());
    if (!found) {
      std::string entry = find_folded_entry_reached(reach, components[i]);
      if (!entry.empty()) {
        candidate = entry;
        found = stat_reached(reach_base + "/" + candidate, st, true) == 0;
        if (!found && reached_refusal()) return win32_error_from_errno(reached_refusal());
        // a dangling link still holds the name
        if (!found && stat_reached(reach_base + "/" + candidate, st, false) == 0) found = true;
      }
    }
    host = base + "/" + candidate;
    reach = reach_base + "/" + candidate;
    if (!found) {
      if (!last) return ERROR_PATH_NOT_FOUND;
      exists = false;
      break;
    }
    is_directory = S_ISDIR(st.st_mode);
    if (!last && !is_directory) return ERROR_PATH_NOT_FOUND;
  }

  if (!read_only) {
    // Links must not lead writes out of the machine: judged against the held folder as
    // the host names it now.
    const std::string machine_now = canonical_reached(access_);
    std::string parent = reach.substr(0, reach.rfind('/'));
    std::string real = canonical_reached(exists ? reach : parent);
    if (real.compare(0, machine_now.size(), machine_now) != 0 ||
        (real.size() > machine_now.size() && real[machine_now.size()] != '/'))
      read_only = true;
  }

  out.host = std::move(host);
  out.reach = std::move(reach);
  out.windows = std::move(full);
  out.exists = exists;
  out.is_directory = exists && is_directory;
  out.read_only = read_only;
  return ERROR_SUCCESS;
}

std::wstring path_mapper::to_windows(std::string_view host_path) const { return to_windows_under(root_, host_path); }

std::wstring path_mapper::to_windows_under(std::string_view machine_root, std::string_view host_path) {
  std::string drives = std::string(machine_root) + "/drive_";
  if (host_path.size() > drives.size() && host_path.compare(0, drives.size(), drives) == 0) {
    char letter = host_path[drives.size()];
    std::string_view rest = host_path.substr(drives.size() + 1);
    if (letter >= 'a' && letter <= 'y' && (rest.empty() || rest[0] == '/')) {
      std::wstring out;
      out += static_cast<wchar_t>(letter - 'a' + L'A');
      out += L":\\";
      std::wstring tail = from_utf8(rest.empty() ? rest : rest.substr(1));
      for (auto& c : tail)
        if (c == L'/') c = L'\\';
      return out + tail;
    }
  }
  std::wstring tail = from_utf8(host_path);
  for (auto& c : tail)
    if (c == L'/') c = L'\\';
  if (tail.empty() || tail[0] != L'\\') tail.insert(tail.begin(), L'\\');
  return L"Z:" + tail;
}

}  // namespace kvn::platform
