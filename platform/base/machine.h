// The emulated machine: one host folder that holds all Windows state
// (drive_c/, registry/, objects/, pipes/, rpc/). KVN_MACHINE names it; when unset,
// a default folder under the user's data folder is used. The folder, its base
// layout and the known folders of drive C: (platform/system/known_folders.h) are
// created on first use, and so are the stand-ins of the system tools that the
// machine's programs run (ipconfig, netstat, nslookup, PowerShell, msinfo32): links
// at their Windows paths to the tools' program of this build.
//
// A test main may re-point the process at a fresh machine for each test
// (machine::switch_to); every cache of the layer that belongs to one machine is
// then dropped and made anew on next use (platform/base/detail/per_machine.h).
#pragma once

#include <string>
#include <vector>

namespace kvn::platform {

class machine {
 public:
  // The machine of this process (fixed at first use, until switch_to).
  static machine& current();

  // Re-points this process at the machine folder `root` (made when absent): the
  // caches of the layer that belong to the previous machine (path mapper, registry
  // store and notifier, gate files, lock table, environment, session record, ...)
  // are dropped, each freed once no thread holds it (per_machine.h): threads may be in
  // the layer meanwhile. For test mains between tests. The previous machine stays valid.
  // Does not change KVN_MACHINE of the host environment (children read it): the caller sets it.
  static void switch_to(const std::string& root);

  // Registers `drop(context)`, run by switch_to for a cache that belongs to one
  // machine; drops run in the reverse order of registration.
  static void on_switch(void (*drop)(void*), void* context);

  // Host path of the machine folder, without a trailing slash.
  const std::string& root() const { return root_; }
  // Host path of a sub-folder of the machine ("registry", "objects", ...), created on demand.
  std::string folder(const std::string& name) const;
  // Host path of a drive's root folder ('C' -> <root>/drive_c), created on demand.
  std::string drive_folder(char letter) const;

 private:
  explicit machine(std::string root);
  std::string root_;
};

// A system tool's place below the machine's Windows folder and the tool it is.
struct system_tool_place {
  const wchar_t* path;  // below C:\Windows
  const char* tool;
};
const std::vector<system_tool_place>& system_tool_places();

// The host path of the system tools' program this build places in every machine
// it makes (empty when the build has none).
const char* system_tools_program();

// Defined by the sessions area when it is linked (platform/pipes/session.h): records the
// process's session on the machine it starts to use. Called once, from the first
// machine::current(); it must not call machine::current() itself.
[[gnu::weak]] void register_machine_user(const machine& used);

}  // namespace kvn::platform
