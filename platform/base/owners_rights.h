// The rights with which a process reaches the files of its machine's drives. The
// machine's owner (the account that owns the machine folder, its administrator) may
// change everything in the drives: files, links, the values that name folders. So a
// process whose file-system uid is 0 on a machine of another account reaches every path
// below a drive folder (a drive folder that is a link, and whatever a link met on the way
// leads to, included) and every host path the machine names through Z: with the owner's
// file-system uid, gid and groups, taken on the calling thread for the time of the call
// (platform/security/thread_file_identity.h): what the owner could not open, such a
// process can't either. Exempt are Z: paths below the folder of the running program's
// own image and the build's tools program (system_tools_program()): root chose them
// when it started the program, and the owner can't change them. A thread that already
// took another identity (a service acting as its caller) keeps it; so do processes that
// are not root and machines that are root's. The machine's own folders (registry/,
// objects/, pipes/, rpc/, sessions/, the gate files) are reached from the machine
// folder's descriptor with the process's rights, as before.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/security/thread_file_identity.h"

namespace kvn::platform {

class owners_rights {
 public:
  // For the host path `host` that a call is about to resolve (a path of a drive, or one
  // reached through Z:).
  explicit owners_rights(std::string_view host);
  owners_rights(const owners_rights&) = delete;
  owners_rights& operator=(const owners_rights&) = delete;

  // The owner's identity was needed and could not be taken: the call answers
  // ERROR_ACCESS_DENIED (EACCES) without resolving the path.
  bool refused() const { return refused_; }

 private:
  std::optional<thread_file_identity> identity_;
  bool refused_ = false;
};

// The host folder of the running program's own image (canonical, no trailing slash;
// empty when it can't be read). Never destroyed: exit-time code may resolve paths.
const std::string& program_image_folder();

// Whether the canonical host path `host` is the running program's own folder or below
// it, and not below the machine folder (a program run from inside its machine folder
// has no folder of its own there: the owner may change it). The one rule for what root
// chose when it started the program: the owner's rights, the images root starts and the
// libraries it loads ask it.
bool is_below_programs_folder(std::string_view host);

// Whether `host` is exempt from the owner's rights: below the running program's own
// folder (is_below_programs_folder) or the build's tools program.
bool is_programs_own_path(std::string_view host);

}  // namespace kvn::platform
