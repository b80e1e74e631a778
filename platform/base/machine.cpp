#include "platform/base/machine.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/base/detail/per_machine.h"
#include "platform/system/known_folders.h"
#include "platform/base/path_mapper.h"
#include "platform/base/utf16.h"

namespace kvn::platform {

namespace {

// Creates every missing folder of a host path; throws when one can't be made.
void make_folders(const std::string& path) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
      throw std::runtime_error("cannot create machine folder " + partial);
  }
}

std::string default_root() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return std::string(data) + "/kvn-machine";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/share/kvn-machine";
  return "/tmp/kvn-machine-" + std::to_string(getuid());
}

// Creates a Windows folder path below drive C: one component at a time, reusing
// an existing entry of any spelling, so that no second spelling appears.
void make_windows_folder(const std::string& drive_c, const std::wstring& windows_path) {
  std::string host = drive_c;
  std::size_t pos = 3;  // after "C:\"
  while (pos < windows_path.size()) {
    std::size_t next = windows_path.find(L'\\', pos);
    if (next == std::wstring::npos) next = windows_path.size();
    std::wstring component = windows_path.substr(pos, next - pos);
    pos = next + 1;
    std::string existing = find_folded_entry(host, component);
    host += "/" + (existing.empty() ? to_utf8(component) : existing);
    if (existing.empty() && mkdir(host.c_str(), 0755) != 0 && errno != EEXIST)
      throw std::runtime_error("cannot create machine folder " + host);
  }
}

// The host path of a Windows path below drive C:, its folders made (reusing an
// existing entry of any spelling), its last component spelled as found or as given.
std::string host_path_on_drive_c(const std::string& drive_c, const std::wstring& windows_path) {
  const auto cut = windows_path.rfind(L'\\');
  const std::wstring folder = windows_path.substr(0, cut);
  const std::wstring name = windows_path.substr(cut + 1);
  make_windows_folder(drive_c, folder);
  std::string host = drive_c;
  std::size_t pos = 3;
  while (pos < folder.size()) {
    std::size_t next = folder.find(L'\\', pos);
    if (next == std::wstring::npos) next = folder.size();
    const std::wstring component = folder.substr(pos, next - pos);
    pos = next + 1;
    const std::string existing = find_folded_entry(host, component);
    host += "/" + (existing.empty() ? to_utf8(component) : existing);
  }
  const std::string existing = find_folded_entry(host, name);
  return host + "/" + (existing.empty() ? to_utf8(name) : existing);
}

// Links the system tools' places to the build's tools program, where nothing is
// yet (a dangling link left by a build that moved is replaced). A file that a
// test or a user put there stays. Several processes may make the machine at once:
// a place another one linked meanwhile is fine. A place that can't be made is left
// empty: the machine works without it, the tool just can't be started.
void place_system_tools(const std::string& drive_c) {
  const std::string program = system_tools_program();
  if (program.empty()) return;
  for (const auto& place : system_tool_places()) {
    std::string host;
    try {
      host = host_path_on_drive_c(drive_c, std::wstring(L"C:\\Windows\\") + place.path);
    } catch (const std::runtime_error&) {
      continue;
    }
    struct stat found{};
    if (::lstat(host.c_str(), &found) == 0) {
      struct stat target{};
      if (!S_ISLNK(found.st_mode) || ::stat(host.c_str(), &target) == 0) continue;
      ::unlink(host.c_str());
    }
    ::symlink(program.c_str(), host.c_str());
  }
}

}  // namespace

const std::vector<system_tool_place>& system_tool_places() {
  static const std::vector<system_tool_place> places = {
      {L"System32\\ipconfig.exe", "ipconfig"},
      {L"System32\\NETSTAT.EXE", "netstat"},
      {L"System32\\nslookup.exe", "nslookup"},
      {L"System32\\WindowsPowerShell\\v1.0\\powershell.exe", "powershell"},
      {L"System32\\msinfo32.exe", "msinfo32"},
  };
  return places;
}

const char* system_tools_program() {
#ifdef KVN_SYSTEM_TOOLS_PROGRAM
  return KVN_SYSTEM_TOOLS_PROGRAM;
#else
  return "";
#endif
}

machine::machine(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  make_folders(root_);
  for (const char* sub : {"drive_c", "registry", "objects", "pipes", "rpc"}) make_folders(root_ + "/" + sub);
  for (known_folder folder : all_known_folders()) make_windows_folder(root_ + "/drive_c", known_folder_path(folder));
  // Folders of every Windows installation that no known-folder id names: the
  // drivers' folder, and the kernel's minidump folder that a new machine's
  // registry names (HKLM\SYSTEM\CurrentControlSet\Control\CrashControl).
  const std::wstring windows = known_folder_path(known_folder::windows);
  for (const wchar_t* sub : {L"\\System32\\drivers", L"\\Minidump"})
    make_windows_folder(root_ + "/drive_c", windows + sub);
  place_system_tools(root_ + "/drive_c");
}

namespace {

struct machine_state {
  std::mutex lock;
  std::atomic<machine*> current{nullptr};
  // Machines switched away from: never destroyed, callers may still hold them.
  std::vector<machine*> previous;
  std::vector<std::pair<void (*)(void*), void*>> drops;
};

machine_state& state() {
  static machine_state* s = new machine_state();  // never destroyed: used from static destructors
  return *s;
}

}  // namespace

machine& machine::current() {
  machine_state& s = state();
  if (machine* m = s.current.load(std::memory_order_acquire)) return *m;
  std::lock_guard guard(s.lock);
  if (machine* m = s.current.load(std::memory_order_relaxed)) return *m;
  const char* configured = std::getenv("KVN_MACHINE");
  auto* created = new machine(configured && *configured ? std::string(configured) : default_root());
  if (register_machine_user != nullptr) register_machine_user(*created);
  s.current.store(created, std::memory_order_release);
  return *created;
}

void machine::switch_to(const std::string& root) {
  machine_state& s = state();
  std::vector<std::pair<void (*)(void*), void*>> drops;
  machine* created = nullptr;
  {
    std::lock_guard guard(s.lock);
    created = new machine(root);
    if (machine* old = s.current.exchange(created, std::memory_order_acq_rel)) s.previous.push_back(old);
    drops = s.drops;
  }
  for (auto it = drops.rbegin(); it != drops.rend(); ++it) it->first(it->second);
  if (register_machine_user != nullptr) register_machine_user(*created);
}

void machine::on_switch(void (*drop)(void*), void* context) {
  machine_state& s = state();
  std::lock_guard guard(s.lock);
  s.drops.emplace_back(drop, context);
}

namespace detail {
namespace {

// One thread's hazard slots. Records are never freed: a thread that ends clears
// its slots and leaves the record to the next thread that starts.
struct held_record {
  std::atomic<void*> held[kMaxHeldCaches] = {};
  std::atomic<bool> in_use{true};
  held_record* next = nullptr;  // set once, before the record is listed
};

std::atomic<held_record*> records{nullptr};
std::atomic<int> slot_indexes{0};

held_record* take_record() {
  for (held_record* record = records.load(std::memory_order_acquire); record != nullptr; record = record->next) {
    bool free = false;
    if (!record->in_use.load(std::memory_order_relaxed) &&
        record->in_use.compare_exchange_strong(free, true, std::memory_order_acq_rel))
      return record;
  }
  auto* record = new held_record();
  record->next = records.load(std::memory_order_relaxed);
  while (!records.compare_exchange_weak(record->next, record, std::memory_order_acq_rel)) {
  }
  return record;
}

// The calling thread's record, given back at the thread's end through a thread-specific
// key (a key's destructor allocates nothing and runs after the thread's C++ destructors,
// which may still use a cache; a thread that uses one after that takes a record again
// and the key gives it back in the next round).
thread_local held_record* t_record = nullptr;

void release_record(void* value) {
  auto* record = static_cast<held_record*>(value);
  for (auto& slot : record->held) slot.store(nullptr, std::memory_order_seq_cst);
  if (t_record == record) t_record = nullptr;
  record->in_use.store(false, std::memory_order_release);
}

pthread_key_t release_key() {
  static const pthread_key_t key = [] {
    pthread_key_t made{};
    pthread_key_create(&made, &release_record);
    return made;
  }();
  return key;
}

held_record& own_record() {
  if (held_record* record = t_record) return *record;
  held_record* record = take_record();
  t_record = record;
  pthread_setspecific(release_key(), record);
  return *record;
}

}  // namespace

int new_held_slot_index() { return slot_indexes.fetch_add(1, std::memory_order_relaxed); }

std::atomic<void*>& held_slot(int index) { return own_record().held[index]; }

bool held_by_any_thread(int index, const void* object) {
  for (held_record* record = records.load(std::memory_order_acquire); record != nullptr; record = record->next) {
    if (record->held[index].load(std::memory_order_seq_cst) == object) return true;
  }
  return false;
}

}  // namespace detail

std::string machine::folder(const std::string& name) const {
  std::string path = root_ + "/" + name;
  make_folders(path);
  return path;
}

std::string machine::drive_folder(char letter) const {
  return folder(std::string("drive_") + static_cast<char>(std::tolower(static_cast<unsigned char>(letter))));
}

}  // namespace kvn::platform
