// `kvn::settings::SettingsConfig`: the process-wide configuration of the settings
// layer (the INI store folder, the definition folder and the product plug-in's
// load and unload functions), kept in the process-local storage so that every
// module of the process sees the same values, and guarded by one process-wide
// lock shared through the same storage.
//
// A SettingsConfig object is a short-lived copy: a reader constructs one, takes
// the configuration lock (SettingsConfig::Guard), loads what it needs and drops it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/sync/sync_critical_section.h"

namespace kvn::settings {

// What the product plug-in's load function fills: three function entries, all
// null before the call; the third is the store-paths factory.
struct ProductPluginDescriptor {
  void* entries[3] = {nullptr, nullptr, nullptr};
};
using ProductPluginLoadFn = void (*)(ProductPluginDescriptor* descriptor);
using ProductPluginUnloadFn = void (*)();

class SettingsConfig {
 public:
  // Holds the configuration lock for its scope.
  class Guard {
   public:
    Guard() : lock_(SettingsConfig::Lock()) { EnterCriticalSection(lock_); }
    ~Guard() { LeaveCriticalSection(lock_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    CRITICAL_SECTION* lock_;
  };

  // Empty texts and lists; makes sure the process-wide lock exists. Throws
  // kvn::exceptions::error when the process-local storage cannot be had,
  // std::bad_alloc.
  SettingsConfig();
  ~SettingsConfig();

  // The process-wide configuration lock under "kvn::settings::SettingsConfig::Lock",
  // created by the first module that asks; this module keeps the pointer.
  static CRITICAL_SECTION* Lock();

  // Reads both folders; a missing entry reads as an empty text. The caller holds the lock.
  void LoadStorePaths();
  // Stores copies of both folders (an empty text as an empty entry), releasing the
  // previous copies. Takes the lock itself. std::bad_alloc.
  void PublishStorePaths();
  // Reads this module's two function lists and sets the current functions (the
  // last of each list, null for an empty list). The caller holds the lock.
  // An entry that is not exactly 16 hexadecimal digits or that does not name an
  // address inside a loaded image of the process is refused (left out, with a
  // warning). Throws std::invalid_argument "invalid hex_char_value<wchar_t>" for
  // a 16-character entry holding a character that is not a hexadecimal digit.
  void LoadProductPluginFns();

  std::wstring StorePathIni;
  std::wstring StorePathDef;
  ProductPluginLoadFn ProductPluginLoad = nullptr;
  std::vector<ProductPluginLoadFn> ProductPluginLoadFns;
  ProductPluginUnloadFn ProductPluginUnload = nullptr;
  std::vector<ProductPluginUnloadFn> ProductPluginUnloadFns;
};

// "_" and the 8 bytes of a module's load address in memory order, lowest first,
// as lower-case hexadecimal digits.
std::string ModuleSuffix(const void* module_base);
// The entry names of the plug-in lists of the module that contains this code.
std::string ProductPluginLoadFnEntryName();
std::string ProductPluginUnloadFnEntryName();

// The addresses of a function list: entries separated by ";", empty ones skipped,
// a repeated entry once (its first place), each decoded from 16 hexadecimal digits
// (the address's bytes lowest first); entries refused as by LoadProductPluginFns.
std::vector<void*> ParseProductPluginFunctionList(std::wstring_view text);

}  // namespace kvn::settings
