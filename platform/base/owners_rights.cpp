/*
 * Decides from a host path whether the calling thread takes the machine owner's identity, held as
 * long as the owners_rights object lives. The exemptions compare path text with folders resolved
 * once per process, while the machine folder is asked for anew and overrides them.
 */
#include "platform/base/owners_rights.h"

#include <sys/fsuid.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/base/machine.h"
#include "platform/security/machine_owner_identity.h"

namespace kvn::platform {

namespace {

bool is_below(std::string_view path, std::string_view folder) {
  // An empty folder contains nothing, so an unknown program folder exempts no path.
  if (folder.empty() || path.compare(0, folder.size(), folder) != 0) return false;
  // The match must end at a separator: "/opt/app" covers "/opt/app/x" but not "/opt/apple".
  return path.size() == folder.size() || path[folder.size()] == '/' || folder == "/";
}

std::string canonical(const char* path) {
  char buffer[PATH_MAX];
  return ::realpath(path, buffer) ? std::string(buffer) : std::string(path);
}

}  // namespace

const std::string& program_image_folder() {
  static const std::string& folder = *new std::string([] {
    const std::string image = canonical("/proc/self/exe");
    const auto cut = image.rfind('/');
    // An image directly below "/" gives an empty folder, or the whole host would be exempt.
    return cut == std::string::npos || cut == 0 ? std::string() : image.substr(0, cut);
  }());
  return folder;
}

namespace {

const std::string& tools_program() {
  static const std::string& program =
      *new std::string(*system_tools_program() != '\0' ? canonical(system_tools_program()) : std::string());
  return program;
}

}  // namespace

bool is_below_programs_folder(std::string_view host) {
  return is_below(host, program_image_folder()) && !is_below(host, machine::current().canonical_root());
}

bool is_programs_own_path(std::string_view host) {
  // Tested first, so a tools program inside the machine folder is not exempt either.
  if (is_below(host, machine::current().canonical_root())) return false;
  return is_below_programs_folder(host) || (!tools_program().empty() && host == tools_program()) ||
         host == system_tools_program();
}

owners_rights::owners_rights(std::string_view host) {
  if (::geteuid() != 0) return;
  // The calling thread's file-system uid (setfsuid answers the previous value; an id
  // that can't be valid changes nothing).
  if (::setfsuid(static_cast<uid_t>(-1)) != 0) return;
  if (machine::current().owner_uid() == 0 || is_programs_own_path(host)) return;
  identity_.emplace(machine_owner_identity());
  refused_ = !identity_->taken();
  if (refused_) identity_.reset();
}

}  // namespace kvn::platform
