// The emulated machine: one host folder that holds all Windows state
// (drive_c/, registry/, objects/, pipes/, rpc/). KVN_MACHINE names it; when unset,
// a default folder under the user's data folder is used. The folder, its base
// layout and the known folders of drive C: (platform/system/known_folders.h) are
// created on first use.
#pragma once

#include <string>

namespace kvn::platform {

class machine {
 public:
  // The machine of this process (fixed at first use).
  static machine& current();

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

// Defined by the sessions area when it is linked (platform/pipes/session.h): records the
// process's session on the machine it starts to use. Called once, from the first
// machine::current(); it must not call machine::current() itself.
[[gnu::weak]] void register_machine_user(const machine& used);

}  // namespace kvn::platform
