/*
 * Fills the machine store with registry content that programs expect on a Windows 10 machine, and
 * queues file renames for the next boot. The fill first probes the store with a read; only when a
 * probed key or value is absent does it gather processor data from the host and add what is
 * missing in one update. Values that already exist are kept, so stored data wins over these
 * defaults. Strings and numbers are turned into their stored bytes before they reach the tree. The
 * rename function shares the path and key helpers but runs on its own, rebuilding one list value
 * inside a single update.
 */
#include "platform/registry/registry_machine_facts.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_names.h"
#include "platform/registry/registry_store.h"
#include "platform/registry/registry_users.h"
#include "platform/base/utf16.h"

namespace kvn::platform {

namespace {

using detail::registry_key_node;
using detail::registry_tree;

// One value to add to a key; `data` is already in stored form, so it comes from text() or dword()
// and goes to the tree unchanged.
struct fact {
  std::u16string name;
  DWORD type;
  std::string data;
};

// Stored string form: UTF-16LE plus a two-byte terminator, which counts as part of the data. "C:"
// becomes 43 00 3A 00 00 00.
std::string text(std::wstring_view value) {
  std::string bytes = to_utf16le_bytes(value);
  bytes.append(2, '\0');
  return bytes;
}

// Shifts out the low byte first, so the result is little-endian whatever the host's byte order.
// 3803 (0x0EDB) becomes DB 0E 00 00.
std::string dword(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

struct processor {
  std::wstring name;
  std::wstring vendor;
  std::wstring identifier;
  // In MHz; 0 means unknown, and the value is then not written.
  std::uint32_t mhz = 0;
};

std::wstring trim(const std::string& s) {
  auto begin = s.find_first_not_of(" \t");
  auto end = s.find_last_not_of(" \t\r\n");
  return begin == std::string::npos ? std::wstring() : from_utf8(s.substr(begin, end - begin + 1));
}

// The logical processors of the host as /proc/cpuinfo lists them.
std::vector<processor> host_processors() {
  std::vector<processor> result;
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  std::wstring family, model, stepping;
  // Builds the identifier once a processor's block has been read, because it needs family, model,
  // stepping and vendor together. It therefore runs when the next block starts and once more after
  // the last line. Without a family the identifier stays empty.
  auto finish = [&] {
    if (result.empty()) return;
    if (!family.empty())
      result.back().identifier = L"Intel64 Family " + family + L" Model " + model + L" Stepping " + stepping;
    if (result.back().vendor == L"AuthenticAMD" && !family.empty())
      result.back().identifier = L"AMD64 Family " + family + L" Model " + model + L" Stepping " + stepping;
  };
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    // Skips the blank lines between blocks.
    if (colon == std::string::npos) continue;
    std::wstring key = trim(line.substr(0, colon));
    std::wstring value = trim(line.substr(colon + 1));
    if (key == L"processor") {
      finish();
      result.emplace_back();
      family.clear();
      model.clear();
      stepping.clear();
    } else if (result.empty()) {
      // Before the first "processor" line there is no entry yet, and back() on an empty vector is
      // undefined.
      continue;
    } else if (key == L"model name") {
      result.back().name = value;
    } else if (key == L"vendor_id") {
      result.back().vendor = value;
    } else if (key == L"cpu family") {
      family = value;
    } else if (key == L"model") {
      model = value;
    } else if (key == L"stepping") {
      stepping = value;
    } else if (key == L"cpu MHz") {
      try {
        // Adding 0.5 before the cast rounds to the nearest MHz: 2999.998 gives 3000, where plain
        // truncation would give 2999.
        result.back().mhz = static_cast<std::uint32_t>(std::stod(value) + 0.5);
      } catch (...) {
        // An unreadable clock leaves "~MHz" out.
      }
    }
  }
  finish();
  // Guarantees at least one entry, so that key CentralProcessor\0 is created. facts_present()
  // looks for that key; without it every call would run the update again.
  if (result.empty()) result.emplace_back();
  for (std::size_t i = 0; i < result.size(); ++i) {
    if (result[i].mhz) continue;
    std::ifstream freq("/sys/devices/system/cpu/cpu" + std::to_string(i) + "/cpufreq/cpuinfo_max_freq");
    unsigned long khz = 0;
    // cpufreq reports kHz, so 3600000 becomes 3600. If the file can't be read, the clock stays 0.
    if (freq >> khz) result[i].mhz = static_cast<std::uint32_t>(khz / 1000);
  }
  return result;
}

std::vector<std::u16string> path(std::initializer_list<const char16_t*> parts) {
  return std::vector<std::u16string>(parts.begin(), parts.end());
}

// Walks down from the top of the tree and adds each missing level, so the parents need not exist.
// An empty path returns the top node itself.
registry_key_node& ensure_key(registry_tree& tree, const std::vector<std::u16string>& parts) {
  registry_key_node* key = &tree.top();
  for (const auto& part : parts) {
    auto* child = key->child(part);
    key = child ? child : &tree.add_child(*key, part, false);
  }
  return *key;
}

// Creates the key even when `facts` is empty, and leaves a value that is already there alone,
// whatever its type or data.
void ensure_values(registry_tree& tree, const std::vector<std::u16string>& parts, const std::vector<fact>& facts) {
  auto& key = ensure_key(tree, parts);
  for (const auto& f : facts)
    if (!key.value(f.name)) tree.set_value(key, f.name, f.type, f.data);
}

// Windows 10 keeps CurrentVersion at 6.3 for older programs; the real version is in the major and
// minor numbers. The build is stored under two names, which have to change together.
std::vector<fact> windows_version() {
  return {
      {u"ProductName", REG_SZ, text(L"Windows 10 Pro")},
      {u"EditionID", REG_SZ, text(L"Professional")},
      {u"InstallationType", REG_SZ, text(L"Client")},
      {u"CurrentVersion", REG_SZ, text(L"6.3")},
      {u"CurrentMajorVersionNumber", REG_DWORD, dword(10)},
      {u"CurrentMinorVersionNumber", REG_DWORD, dword(0)},
      {u"CurrentBuildNumber", REG_SZ, text(L"19045")},
      {u"CurrentBuild", REG_SZ, text(L"19045")},
      {u"UBR", REG_DWORD, dword(3803)},
      {u"DisplayVersion", REG_SZ, text(L"22H2")},
      {u"ReleaseId", REG_SZ, text(L"2009")},
      {u"BuildLab", REG_SZ, text(L"19041.vb_release.191206-1406")},
      {u"CurrentType", REG_SZ, text(L"Multiprocessor Free")},
      {u"SystemRoot", REG_SZ, text(L"C:\\Windows")},
      {u"PathName", REG_SZ, text(L"C:\\Windows")},
      {u"RegisteredOwner", REG_SZ, text(L"User")},
      {u"RegisteredOrganization", REG_SZ, text(L"")},
  };
}

// Probes a few places instead of every fact. A fact added to the update below without a probe here
// won't reach a store that already passes this test.
bool facts_present(const registry_tree& tree) {
  const auto* version = tree.resolve(path({u"MACHINE", u"SOFTWARE", u"Microsoft", u"Windows NT", u"CurrentVersion"}));
  return version && version->value(u"ProductName") &&
         tree.resolve(path({u"MACHINE", u"HARDWARE", u"DESCRIPTION", u"System", u"CentralProcessor", u"0"})) &&
         tree.resolve(path({u"MACHINE", u"SOFTWARE", u"Classes"})) &&
         tree.resolve(path({u"MACHINE", u"SYSTEM", u"CurrentControlSet", u"Hardware Profiles", u"Current"}));
}

}  // namespace

// The read comes first so that a filled store costs no update. A failed read also ends the call,
// leaving the store untouched.
void ensure_registry_machine_facts(registry_store& store) {
  bool present = false;
  if (store.read([&](const registry_tree& tree) {
        present = facts_present(tree);
        return static_cast<LONG>(ERROR_SUCCESS);
      }) != ERROR_SUCCESS ||
      present)
    return;
  // Read before the update starts, so the callback does no host file access.
  auto processors = host_processors();
  // A failure here (a full disk, an unreadable store) shows again in the calls
  // that need the content.
  store.update([&](registry_tree& tree) {
    ensure_values(tree, path({u"MACHINE", u"SOFTWARE", u"Microsoft", u"Windows NT", u"CurrentVersion"}),
                  windows_version());
    ensure_values(tree,
                  path({u"MACHINE", u"SOFTWARE", u"WOW6432Node", u"Microsoft", u"Windows NT", u"CurrentVersion"}),
                  windows_version());
    ensure_values(tree, path({u"MACHINE", u"SOFTWARE", u"Microsoft", u"Windows", u"CurrentVersion"}),
                  {{u"ProgramFilesDir", REG_SZ, text(L"C:\\Program Files")},
                   {u"CommonFilesDir", REG_SZ, text(L"C:\\Program Files\\Common Files")},
                   {u"ProgramFilesDir (x86)", REG_SZ, text(L"C:\\Program Files (x86)")},
                   {u"ProgramW6432Dir", REG_SZ, text(L"C:\\Program Files")},
                   {u"ProgramFilesPath", REG_EXPAND_SZ, text(L"%ProgramFiles%")}});
    // The 32-bit view has its own directories: ProgramFilesDir names the x86 folder here.
    ensure_values(tree, path({u"MACHINE", u"SOFTWARE", u"WOW6432Node", u"Microsoft", u"Windows", u"CurrentVersion"}),
                  {{u"ProgramFilesDir", REG_SZ, text(L"C:\\Program Files (x86)")},
                   {u"CommonFilesDir", REG_SZ, text(L"C:\\Program Files (x86)\\Common Files")}});
    for (std::size_t i = 0; i < processors.size(); ++i) {
      const auto& cpu = processors[i];
      std::vector<fact> facts;
      // Facts the host didn't supply are left out rather than stored empty or as zero; the
      // processor's key is created regardless.
      if (!cpu.name.empty()) facts.push_back({u"ProcessorNameString", REG_SZ, text(cpu.name)});
      if (!cpu.vendor.empty()) facts.push_back({u"VendorIdentifier", REG_SZ, text(cpu.vendor)});
      if (!cpu.identifier.empty()) facts.push_back({u"Identifier", REG_SZ, text(cpu.identifier)});
      if (cpu.mhz) facts.push_back({u"~MHz", REG_DWORD, dword(cpu.mhz)});
      auto index = to_utf16(std::to_wstring(i));
      ensure_values(tree,
                    std::vector<std::u16string>{u"MACHINE", u"HARDWARE", u"DESCRIPTION", u"System", u"CentralProcessor",
                                                index},
                    facts);
    }
    // Windows' defaults of the kernel's dump settings (the machine makes the folder
    // they name). They stay out of facts_present: a machine whose key was deleted
    // keeps it deleted, as on Windows, where readers then find no setting.
    ensure_values(tree, path({u"MACHINE", u"SYSTEM", u"CurrentControlSet", u"Control", u"CrashControl"}),
                  {{u"DumpFile", REG_EXPAND_SZ, text(L"%SystemRoot%\\MEMORY.DMP")},
                   {u"MinidumpDir", REG_EXPAND_SZ, text(L"%SystemRoot%\\Minidump")}});
    // These keys are needed even without values. Classes and Hardware Profiles\Current are also
    // probed by facts_present().
    ensure_key(tree, path({u"MACHINE", u"SOFTWARE", u"Classes"}));
    ensure_key(tree, path({u"MACHINE", u"SYSTEM", u"CurrentControlSet", u"Control", u"Session Manager"}));
    ensure_key(tree, path({u"MACHINE", u"SYSTEM", u"CurrentControlSet", u"Services"}));
    ensure_key(tree, path({u"MACHINE", u"SYSTEM", u"CurrentControlSet", u"Hardware Profiles", u"Current"}));
    ensure_key(tree, path({u"USER", u".DEFAULT"}));
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

LONG registry_add_pending_file_rename(std::wstring_view source, std::wstring_view target, bool replace_existing) {
  const auto key_path =
      path({u"MACHINE", u"SYSTEM", u"CurrentControlSet", u"Control", u"Session Manager"});
  if (!registry_may_write(key_path)) return static_cast<LONG>(ERROR_ACCESS_DENIED);
  std::wstring entry = L"\\??\\" + std::wstring(source);
  // Pushed as a separate character because a NUL inside a literal would end the string there.
  entry.push_back(L'\0');
  if (!target.empty()) entry += (replace_existing ? L"!\\??\\" : L"\\??\\") + std::wstring(target);
  entry.push_back(L'\0');
  std::string added = to_utf16le_bytes(entry);
  const registry_function_deadline deadline;
  return registry_store::machine_store().update([&](registry_tree& tree) {
    auto& key = ensure_key(tree, key_path);
    std::string data;
    // A value of another type isn't a list to extend; it is replaced by a new list holding just
    // this pair.
    if (const auto* existing = key.value(u"PendingFileRenameOperations"); existing && existing->type == REG_MULTI_SZ)
      data = existing->data;
    // Drop the list's final empty string, append, and close the list again.
    if (data.size() >= 2 && data[data.size() - 1] == '\0' && data[data.size() - 2] == '\0') data.resize(data.size() - 2);
    // Restores the last string's own terminator if the step above removed it or it was never
    // there. 61 00 00 00 00 00 shrinks to 61 00 00 00 and needs nothing; 61 00 00 00 shrinks to 61
    // 00 and gets its two zero bytes back. Otherwise the new source would run into the previous
    // string.
    if (data.size() >= 2 && (data[data.size() - 1] != '\0' || data[data.size() - 2] != '\0')) data.append(2, '\0');
    data += added;
    data.append(2, '\0');
    tree.set_value(key, u"PendingFileRenameOperations", REG_MULTI_SZ, std::move(data));
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

}  // namespace kvn::platform
