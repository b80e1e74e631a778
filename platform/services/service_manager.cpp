#include "platform/services/service_manager.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/case_fold.h"
#include "platform/base/detail/per_machine.h"
#include "platform/base/machine.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/utf16.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_store.h"
#include "platform/registry/registry_users.h"
#include "platform/security/machine_owner_identity.h"
#include "platform/system/hardware_facts.h"

namespace kvn::platform {
namespace {

using detail::registry_key_node;
using detail::registry_tree;

const std::vector<std::u16string>& services_path() {
  // Never destroyed: exit code may still ask for a service.
  static const std::vector<std::u16string>& path =
      *new std::vector<std::u16string>{u"MACHINE", u"SYSTEM", u"CurrentControlSet", u"Services"};
  return path;
}

// ---- Stored values ------------------------------------------------------------

std::string text_bytes(std::wstring_view value) {
  std::string bytes = to_utf16le_bytes(value);
  bytes.append(2, '\0');
  return bytes;
}

std::string dword_bytes(DWORD value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

std::optional<DWORD> dword_value(const registry_key_node& key, std::u16string_view name) {
  const auto* value = key.value(name);
  if (!value || value->type != REG_DWORD || value->data.size() != 4) return std::nullopt;
  DWORD result = 0;
  std::memcpy(&result, value->data.data(), 4);
  return result;
}

// The strings of a REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ value (one for the first two).
std::vector<std::wstring> text_values(const registry_key_node& key, std::u16string_view name) {
  const auto* value = key.value(name);
  if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ && value->type != REG_MULTI_SZ)) return {};
  const std::wstring all = from_utf16le_bytes(value->data.data(), value->data.size() & ~std::size_t{1});
  std::vector<std::wstring> parts;
  std::size_t at = 0;
  while (at < all.size()) {
    const auto end = std::min(all.find(L'\0', at), all.size());
    if (end == at) break;
    parts.push_back(all.substr(at, end - at));
    if (value->type != REG_MULTI_SZ) break;
    at = end + 1;
  }
  return parts;
}

std::wstring text_value(const registry_key_node& key, std::u16string_view name) {
  auto parts = text_values(key, name);
  return parts.empty() ? std::wstring() : parts.front();
}

struct service_record {
  std::wstring name;
  std::wstring display_name;
  DWORD type = 0;
  DWORD start = SERVICE_DEMAND_START;
  DWORD error_control = SERVICE_ERROR_NORMAL;
  DWORD tag = 0;
  std::wstring image_path;
  std::wstring group;
  std::wstring start_name;
  std::vector<std::wstring> dependencies;  // services, then groups with '+'
  DWORD state = SERVICE_STOPPED;
  DWORD process_id = 0;
};

std::optional<service_record> record_of(const registry_key_node& key) {
  auto type = dword_value(key, u"Type");
  if (!type) return std::nullopt;
  service_record record;
  record.name = from_utf16(key.name);
  record.type = *type;
  record.start = dword_value(key, u"Start").value_or(SERVICE_DEMAND_START);
  record.error_control = dword_value(key, u"ErrorControl").value_or(SERVICE_ERROR_NORMAL);
  record.tag = dword_value(key, u"Tag").value_or(0);
  record.display_name = text_value(key, u"DisplayName");
  if (record.display_name.empty()) record.display_name = record.name;
  record.image_path = text_value(key, u"ImagePath");
  record.group = text_value(key, u"Group");
  record.start_name = text_value(key, u"ObjectName");
  if (record.start_name.empty() && (record.type & SERVICE_WIN32)) record.start_name = L"LocalSystem";
  record.dependencies = text_values(key, u"DependOnService");
  for (auto& group : text_values(key, u"DependOnGroup")) record.dependencies.push_back(L"+" + group);
  record.state = dword_value(key, u"CurrentState").value_or(SERVICE_STOPPED);
  if (record.state < SERVICE_STOPPED || record.state > 7) record.state = SERVICE_STOPPED;
  record.process_id = record.state == SERVICE_STOPPED ? 0 : dword_value(key, u"ProcessId").value_or(0);
  return record;
}

// Every service of the machine, in the registry's (folded name) order. The read and the
// machine facts, where it is the store's first use in the process (a child forked after
// its parent opened the manager), wait within one limit in all; so in read_service.
LONG read_services(std::vector<service_record>& out) {
  const registry_function_deadline deadline;
  return registry_store::machine_store().read([&](const registry_tree& tree) {
    out.clear();
    if (const auto* services = tree.resolve(services_path()))
      for (const auto& child : services->children)
        if (auto record = record_of(*child)) out.push_back(std::move(*record));
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

std::optional<service_record> read_service(const std::wstring& name, LONG& status) {
  const registry_function_deadline deadline;
  std::optional<service_record> found;
  status = registry_store::machine_store().read([&](const registry_tree& tree) {
    if (const auto* services = tree.resolve(services_path()))
      if (const auto* key = services->child(to_utf16(name))) found = record_of(*key);
    return static_cast<LONG>(ERROR_SUCCESS);
  });
  return found;
}

SERVICE_STATUS status_of(const service_record& record) {
  SERVICE_STATUS status{};
  status.dwServiceType = record.type;
  status.dwCurrentState = record.state;
  status.dwControlsAccepted = record.state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  return status;
}

// ---- The host's services --------------------------------------------------------

struct host_service {
  std::wstring name;
  std::wstring display_name;
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start = SERVICE_DEMAND_START;
  std::wstring image_path;
  std::wstring start_name;
  DWORD state = SERVICE_STOPPED;
  DWORD process_id = 0;
};

std::string trim(const std::string& s) {
  const auto begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t\r\n") - begin + 1);
}

// Description=, the first ExecStart= (without its prefix characters) and User=.
void read_unit(const std::string& path, host_service& service) {
  auto text = read_small_file(path, 1 << 20);
  if (!text) return;
  std::size_t at = 0;
  while (at < text->size()) {
    auto end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    const std::string line = trim(text->substr(at, end - at));
    at = end + 1;
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = trim(line.substr(0, equals));
    std::string value = trim(line.substr(equals + 1));
    if (key == "Description" && service.display_name.empty()) {
      service.display_name = from_utf8(value);
    } else if (key == "ExecStart" && service.image_path.empty()) {
      value.erase(0, value.find_first_not_of("-@+!:"));
      service.image_path = from_utf8(value);
    } else if (key == "User" && service.start_name.empty()) {
      service.start_name = from_utf8(value);
    }
  }
}

// The first process of the unit's control group (v2, then v1's systemd hierarchy).
std::optional<DWORD> unit_process(const std::string& unit) {
  for (const char* base : {"/sys/fs/cgroup/system.slice/", "/sys/fs/cgroup/systemd/system.slice/"}) {
    auto procs = read_small_file(host_facts_path(base + unit + "/cgroup.procs"), 1 << 16);
    if (!procs) continue;
    const std::string first = trim(procs->substr(0, procs->find('\n')));
    if (first.empty()) return std::nullopt;
    try {
      return static_cast<DWORD>(std::stoul(first));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool unit_enabled(const std::string& unit) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(host_facts_path("/etc/systemd/system"), error), end;
       !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 6 || name.substr(name.size() - 6) != ".wants") continue;
    std::error_code e;
    if (std::filesystem::symlink_status(it->path() / unit, e).type() != std::filesystem::file_type::not_found && !e)
      return true;
  }
  return false;
}

std::vector<host_service> host_units() {
  std::map<std::string, host_service> found;
  for (const char* folder : {"/etc/systemd/system", "/run/systemd/system", "/lib/systemd/system",
                             "/usr/lib/systemd/system"}) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(host_facts_path(folder), error), end; !error && it != end;
         it.increment(error)) {
      const std::string unit = it->path().filename().string();
      if (unit.size() <= 8 || unit.substr(unit.size() - 8) != ".service") continue;
      const std::string name = unit.substr(0, unit.size() - 8);
      if (name.empty() || name.back() == '@' || name.find('\\') != std::string::npos || name.size() > 256 ||
          found.count(name))
        continue;
      host_service service;
      service.name = from_utf8(name);
      std::error_code e;
      const auto target = std::filesystem::read_symlink(it->path(), e);
      if (!e && target == "/dev/null") {
        service.start = SERVICE_DISABLED;
      } else if (!e && target.filename() != unit) {
        continue;  // another name of a unit listed under its own name
      } else {
        read_unit(it->path().string(), service);
        if (unit_enabled(unit)) service.start = SERVICE_AUTO_START;
        if (auto pid = unit_process(unit)) {
          service.state = SERVICE_RUNNING;
          service.process_id = *pid;
        }
      }
      if (service.display_name.empty()) service.display_name = service.name;
      if (service.start_name.empty()) service.start_name = L"LocalSystem";
      found.emplace(name, std::move(service));
    }
  }
  std::vector<host_service> result;
  for (auto& [name, service] : found) result.push_back(std::move(service));
  return result;
}

// The loaded kernel modules ("name size refcount deps state address").
std::vector<host_service> host_modules() {
  std::vector<host_service> result;
  auto text = read_small_file(host_facts_path("/proc/modules"), 4 << 20);
  if (!text) return result;
  std::size_t at = 0;
  while (at < text->size()) {
    auto end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(at, end - at);
    at = end + 1;
    std::vector<std::string> fields;
    for (std::size_t p = 0; p < line.size();) {
      const auto q = std::min(line.find(' ', p), line.size());
      if (q > p) fields.push_back(line.substr(p, q - p));
      p = q + 1;
    }
    if (fields.empty() || fields[0].find('\\') != std::string::npos) continue;
    host_service module;
    module.name = from_utf8(fields[0]);
    module.display_name = module.name;
    module.type = SERVICE_KERNEL_DRIVER;
    module.start = SERVICE_SYSTEM_START;
    module.image_path = L"\\SystemRoot\\System32\\drivers\\" + module.name + L".sys";
    const std::string state = fields.size() > 4 ? fields[4] : "Live";
    module.state = state == "Live" ? SERVICE_RUNNING : state == "Loading" ? SERVICE_START_PENDING : SERVICE_STOP_PENDING;
    result.push_back(std::move(module));
  }
  return result;
}

// ---- Handles ---------------------------------------------------------------------

class service_handle_object final : public kernel_object {
 public:
  service_handle_object(bool manager, DWORD access, std::wstring service)
      : manager_(manager), access_(access), service_(std::move(service)) {}
  object_kind kind() const override { return object_kind::other; }
  bool manager() const { return manager_; }
  DWORD access() const { return access_; }
  const std::wstring& service() const { return service_; }

 private:
  bool manager_;
  DWORD access_;
  std::wstring service_;
};

HANDLE to_handle(SC_HANDLE handle) { return reinterpret_cast<HANDLE>(handle); }
SC_HANDLE to_sc(HANDLE handle) { return reinterpret_cast<SC_HANDLE>(handle); }

std::shared_ptr<service_handle_object> object_of(SC_HANDLE handle, bool manager) {
  auto object = handle_table::instance().get_as<service_handle_object>(to_handle(handle));
  if (!object || object->manager() != manager) return nullptr;
  return object;
}

bool is_administrator() { return registry_effective_uid() == 0; }

DWORD manager_rights(DWORD desired) {
  DWORD rights = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (desired & GENERIC_READ) rights |= READ_CONTROL | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
  if (desired & GENERIC_WRITE) rights |= SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (desired & GENERIC_EXECUTE) rights |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  if (desired & GENERIC_ALL) rights |= SC_MANAGER_ALL_ACCESS;
  if (desired & MAXIMUM_ALLOWED)
    rights |= is_administrator() ? SC_MANAGER_ALL_ACCESS
                                 : SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS |
                                       READ_CONTROL;
  return rights | SC_MANAGER_CONNECT;
}

DWORD service_rights(DWORD desired) {
  constexpr DWORD read = READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
                         SERVICE_ENUMERATE_DEPENDENTS;
  DWORD rights = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (desired & GENERIC_READ) rights |= read;
  if (desired & GENERIC_WRITE) rights |= READ_CONTROL | SERVICE_CHANGE_CONFIG;
  if (desired & GENERIC_EXECUTE)
    rights |= READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
  if (desired & GENERIC_ALL) rights |= SERVICE_ALL_ACCESS;
  if (desired & MAXIMUM_ALLOWED) rights |= is_administrator() ? SERVICE_ALL_ACCESS : read | SERVICE_USER_DEFINED_CONTROL;
  return rights;
}

std::wstring computer_name() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return L"KVN-MACHINE";
  std::string name(host);
  return from_utf8(name.substr(0, name.find('.')));
}

// Copies a text into the string area and returns its address there.
LPWSTR put_text(BYTE*& cursor, std::wstring_view text) {
  auto* start = reinterpret_cast<WCHAR*>(cursor);
  std::memcpy(start, text.data(), text.size() * sizeof(WCHAR));
  start[text.size()] = L'\0';
  cursor += (text.size() + 1) * sizeof(WCHAR);
  return start;
}

DWORD entry_size(const service_record& record) {
  return static_cast<DWORD>(sizeof(ENUM_SERVICE_STATUSW) +
                            (record.name.size() + 1 + record.display_name.size() + 1) * sizeof(WCHAR));
}

}  // namespace

namespace {

// The mark of a registry that holds the host's services: a value of the registry's top key
// (\REGISTRY), above the keys that programs open, so no program reads it or takes it for a
// service. Written in the same change as the services, it lives and goes with the store:
// a registry made anew gets the host's services again, and a service removed from one that
// has them is not put back. Other keys under Services (a program's settings under a service
// name, made before any listing) say nothing about it.
constexpr std::u16string_view kServicesListedMark = u"KvnHostServicesListed";
// The mark's value for a listing read as the machine's owner could read the host. Any other
// value is a listing made with the rights of whichever process listed first (root's, on a
// machine another account owns): such a registry is listed once more as the owner could
// read.
constexpr DWORD kListedAsOwner = 2;

// The mark's value, when the registry has one.
std::optional<DWORD> listed_mark(const registry_tree& tree) {
  const auto* value = tree.top().value(kServicesListedMark);
  if (!value) return std::nullopt;
  DWORD mark = 0;
  if (value->type == REG_DWORD && value->data.size() == 4) std::memcpy(&mark, value->data.data(), 4);
  return mark;
}

// The listing's values of a service key, as the listing found the host (a new key gets
// its ErrorControl too).
void write_listing(registry_tree& tree, registry_key_node& key, const host_service& service, bool new_key) {
  tree.set_value(key, u"Type", REG_DWORD, dword_bytes(service.type));
  tree.set_value(key, u"Start", REG_DWORD, dword_bytes(service.start));
  if (new_key) tree.set_value(key, u"ErrorControl", REG_DWORD, dword_bytes(SERVICE_ERROR_NORMAL));
  if (!service.image_path.empty())
    tree.set_value(key, u"ImagePath", REG_EXPAND_SZ, text_bytes(service.image_path));
  else
    tree.delete_value(key, u"ImagePath");
  tree.set_value(key, u"DisplayName", REG_SZ, text_bytes(service.display_name));
  if (!service.start_name.empty())
    tree.set_value(key, u"ObjectName", REG_SZ, text_bytes(service.start_name));
  else
    tree.delete_value(key, u"ObjectName");
  tree.set_value(key, u"CurrentState", REG_DWORD, dword_bytes(service.state));
  if (service.process_id)
    tree.set_value(key, u"ProcessId", REG_DWORD, dword_bytes(service.process_id));
  else
    tree.delete_value(key, u"ProcessId");
}

// Lists the host's services and kernel modules in the registry of a machine, once, as the
// machine's owner could read them (host_facts_as_owner): a unit file, .wants link or control
// group the owner can't read gives what a host without it gives (the unit's name,
// LocalSystem, no image path). Only a process that reads as the owner lists: the owner's
// own (root's on its own machine), or root on another account's machine with the owner's
// identity. Any other account's process, and root where that identity can't be taken,
// list nothing and leave the mark as it is, so that the owner's next process lists.
// The machine facts made at the store's first use, the read and the update wait for
// other processes' locks within one limit in all.
void list_machine_services() {
  const registry_function_deadline deadline;
  {
    auto& store = registry_store::machine_store();
    std::optional<DWORD> mark;
    if (store.read([&](const registry_tree& tree) {
          mark = listed_mark(tree);
          return static_cast<LONG>(ERROR_SUCCESS);
        }) != ERROR_SUCCESS ||
        mark == kListedAsOwner)
      return;
    std::vector<host_service> host;
    {
      const host_facts_as_owner as_owner;
      if (as_owner.refused()) return;
      if (!as_owner.applies() && ::geteuid() != machine::current().owner_uid()) return;
      host = host_units();
      for (auto& module : host_modules()) host.push_back(std::move(module));
    }
    // A failure here (a full disk) shows as a machine without services; the next process
    // tries again.
    store.update([&](registry_tree& tree) {
      const std::optional<DWORD> now = listed_mark(tree);
      // Another process listed them meanwhile.
      if (now == kListedAsOwner) return static_cast<LONG>(ERROR_SUCCESS);
      registry_key_node* services = &tree.top();
      for (const auto& part : services_path()) {
        auto* child = services->child(part);
        services = child ? child : &tree.add_child(*services, part, false);
      }
      for (const auto& service : host) {
        const std::u16string name = to_utf16(service.name);
        if (auto* key = services->child(name)) {
          // A listing of an older mark may hold what only root could read: its values are
          // written again. Before any listing a key of that name is kept as it is.
          if (now) write_listing(tree, *key, service, false);
          continue;
        }
        // A service that a listing put there and a program removed is not put back.
        if (now) continue;
        write_listing(tree, tree.add_child(*services, name, false), service, true);
      }
      tree.set_value(tree.top(), kServicesListedMark, REG_DWORD, dword_bytes(kListedAsOwner));
      return static_cast<LONG>(ERROR_SUCCESS);
    });
  }
}

// Made once per machine: the services were listed in it.
struct services_listed {};

}  // namespace

void ensure_machine_services() {
  static auto& listed = detail::make_per_machine<services_listed>([] {
    list_machine_services();
    return new services_listed();
  });
  listed.get();
}

}  // namespace kvn::platform

using namespace kvn::platform;

SC_HANDLE OpenSCManagerW(LPCWSTR machine_name, LPCWSTR database_name, DWORD desired_access) try {
  if (machine_name != nullptr && *machine_name != L'\0') {
    std::wstring_view name(machine_name);
    if (name.substr(0, 2) == L"\\\\") name.remove_prefix(2);
    if (!equal_folded(name, computer_name()) && name != L"." && !equal_folded(name, L"localhost"))
      return fail_with(RPC_S_SERVER_UNAVAILABLE, SC_HANDLE{nullptr});
  }
  if (database_name != nullptr && !equal_folded(database_name, L"ServicesActive"))
    return fail_with(ERROR_DATABASE_DOES_NOT_EXIST, SC_HANDLE{nullptr});
  const DWORD rights = manager_rights(desired_access);
  constexpr DWORD open_to_all =
      SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
  if ((rights & ~open_to_all) != 0 && !is_administrator()) return fail_with(ERROR_ACCESS_DENIED, SC_HANDLE{nullptr});
  ensure_machine_services();
  return to_sc(handle_table::instance().insert(std::make_shared<service_handle_object>(true, rights, std::wstring())));
} catch (const machine_unusable& unusable) {
  // The services are listed in the machine's registry: an account the machine refuses has none.
  return fail_with(answer_unusable(unusable), SC_HANDLE{nullptr});
}

BOOL EnumServicesStatusW(SC_HANDLE manager, DWORD service_type, DWORD service_state, ENUM_SERVICE_STATUSW* services,
                         DWORD buffer_size, LPDWORD bytes_needed, LPDWORD services_returned, LPDWORD resume_handle) {
  auto object = object_of(manager, true);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (!(object->access() & SC_MANAGER_ENUMERATE_SERVICE)) return fail_with(ERROR_ACCESS_DENIED, FALSE);
  constexpr DWORD known_types = SERVICE_DRIVER | SERVICE_ADAPTER | SERVICE_WIN32 | SERVICE_USER_SERVICE |
                                SERVICE_USERSERVICE_INSTANCE | SERVICE_INTERACTIVE_PROCESS;
  if ((service_type & ~known_types) != 0 || (service_type & (SERVICE_DRIVER | SERVICE_ADAPTER | SERVICE_WIN32)) == 0 ||
      service_state < SERVICE_ACTIVE || service_state > SERVICE_STATE_ALL)
    return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (bytes_needed == nullptr || services_returned == nullptr) return fail_with(ERROR_INVALID_ADDRESS, FALSE);
  std::vector<service_record> all;
  if (LONG status = read_services(all); status != ERROR_SUCCESS) return fail_with(static_cast<DWORD>(status), FALSE);
  std::vector<service_record> listed;
  for (auto& record : all) {
    if ((record.type & service_type & (SERVICE_DRIVER | SERVICE_ADAPTER | SERVICE_WIN32)) == 0) continue;
    const bool active = record.state != SERVICE_STOPPED;
    if ((service_state == SERVICE_ACTIVE && !active) || (service_state == SERVICE_INACTIVE && active)) continue;
    listed.push_back(std::move(record));
  }
  const std::size_t first = std::min<std::size_t>(resume_handle ? *resume_handle : 0, listed.size());
  const DWORD capacity = services == nullptr ? 0 : buffer_size;
  std::size_t count = 0;
  DWORD used = 0;
  while (first + count < listed.size() && used + entry_size(listed[first + count]) <= capacity)
    used += entry_size(listed[first + count++]);
  // The entries first, then their strings.
  auto* cursor = reinterpret_cast<BYTE*>(services) + count * sizeof(ENUM_SERVICE_STATUSW);
  for (std::size_t i = 0; i < count; ++i) {
    const service_record& record = listed[first + i];
    services[i].lpServiceName = put_text(cursor, record.name);
    services[i].lpDisplayName = put_text(cursor, record.display_name);
    services[i].ServiceStatus = status_of(record);
  }
  *services_returned = static_cast<DWORD>(count);
  DWORD rest = 0;
  for (std::size_t i = first + count; i < listed.size(); ++i) rest += entry_size(listed[i]);
  *bytes_needed = rest;
  if (first + count < listed.size()) {
    if (resume_handle) *resume_handle = static_cast<DWORD>(first + count);
    return fail_with(ERROR_MORE_DATA, FALSE);
  }
  if (resume_handle) *resume_handle = 0;
  return TRUE;
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR service_name, DWORD desired_access) {
  auto object = object_of(manager, true);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, SC_HANDLE{nullptr});
  if (service_name == nullptr) return fail_with(ERROR_INVALID_ADDRESS, SC_HANDLE{nullptr});
  if (*service_name == L'\0' || std::wstring_view(service_name).size() > 256)
    return fail_with(ERROR_INVALID_NAME, SC_HANDLE{nullptr});
  LONG status = ERROR_SUCCESS;
  auto record = read_service(service_name, status);
  if (status != ERROR_SUCCESS) return fail_with(static_cast<DWORD>(status), SC_HANDLE{nullptr});
  if (!record) return fail_with(ERROR_SERVICE_DOES_NOT_EXIST, SC_HANDLE{nullptr});
  const DWORD rights = service_rights(desired_access);
  constexpr DWORD open_to_all = READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
                                SERVICE_ENUMERATE_DEPENDENTS | SERVICE_USER_DEFINED_CONTROL;
  if ((rights & ~open_to_all) != 0 && !is_administrator()) return fail_with(ERROR_ACCESS_DENIED, SC_HANDLE{nullptr});
  return to_sc(handle_table::instance().insert(std::make_shared<service_handle_object>(false, rights, record->name)));
}

BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD buffer_size, LPDWORD bytes_needed) {
  auto object = object_of(service, false);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (!(object->access() & SERVICE_QUERY_CONFIG)) return fail_with(ERROR_ACCESS_DENIED, FALSE);
  if (bytes_needed == nullptr) return fail_with(ERROR_INVALID_ADDRESS, FALSE);
  LONG status = ERROR_SUCCESS;
  auto record = read_service(object->service(), status);
  if (status != ERROR_SUCCESS) return fail_with(static_cast<DWORD>(status), FALSE);
  if (!record) return fail_with(ERROR_SERVICE_DOES_NOT_EXIST, FALSE);
  std::wstring dependencies;
  for (const auto& d : record->dependencies) dependencies += d + L'\0';
  // The list ends with an empty name (put_text adds its terminator).
  const std::size_t characters = record->image_path.size() + 1 + record->group.size() + 1 + dependencies.size() + 1 +
                                 record->start_name.size() + 1 + record->display_name.size() + 1;
  const auto needed = static_cast<DWORD>(sizeof(QUERY_SERVICE_CONFIGW) + characters * sizeof(WCHAR));
  if (config == nullptr || buffer_size < needed) {
    *bytes_needed = needed;
    return fail_with(ERROR_INSUFFICIENT_BUFFER, FALSE);
  }
  auto* cursor = reinterpret_cast<BYTE*>(config) + sizeof(QUERY_SERVICE_CONFIGW);
  config->dwServiceType = record->type;
  config->dwStartType = record->start;
  config->dwErrorControl = record->error_control;
  config->lpBinaryPathName = put_text(cursor, record->image_path);
  config->lpLoadOrderGroup = put_text(cursor, record->group);
  config->dwTagId = record->tag;
  config->lpDependencies = put_text(cursor, dependencies);
  config->lpServiceStartName = put_text(cursor, record->start_name);
  config->lpDisplayName = put_text(cursor, record->display_name);
  *bytes_needed = needed;
  return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE info_level, LPBYTE buffer, DWORD buffer_size,
                          LPDWORD bytes_needed) {
  auto object = object_of(service, false);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (info_level != SC_STATUS_PROCESS_INFO) return fail_with(ERROR_INVALID_LEVEL, FALSE);
  if (!(object->access() & SERVICE_QUERY_STATUS)) return fail_with(ERROR_ACCESS_DENIED, FALSE);
  if (bytes_needed == nullptr) return fail_with(ERROR_INVALID_ADDRESS, FALSE);
  *bytes_needed = sizeof(SERVICE_STATUS_PROCESS);
  if (buffer == nullptr || buffer_size < sizeof(SERVICE_STATUS_PROCESS))
    return fail_with(ERROR_INSUFFICIENT_BUFFER, FALSE);
  LONG status = ERROR_SUCCESS;
  auto record = read_service(object->service(), status);
  if (status != ERROR_SUCCESS) return fail_with(static_cast<DWORD>(status), FALSE);
  if (!record) return fail_with(ERROR_SERVICE_DOES_NOT_EXIST, FALSE);
  const SERVICE_STATUS basic = status_of(*record);
  SERVICE_STATUS_PROCESS process{};
  std::memcpy(&process, &basic, sizeof basic);
  process.dwProcessId = record->process_id;
  std::memcpy(buffer, &process, sizeof process);
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  if (!handle_table::instance().get_as<service_handle_object>(to_handle(handle)))
    return fail_with(ERROR_INVALID_HANDLE, FALSE);
  handle_table::instance().remove(to_handle(handle));
  return TRUE;
}
