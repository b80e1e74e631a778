#include "platform/loader/detail/root_library.h"

#include <unistd.h>

#include "platform/base/errors.h"
#include "platform/base/owners_rights.h"
#include "platform/processes/detail/root_image.h"

namespace kvn::platform::detail {

bool root_may_load_library(const std::string& host) {
  if (is_below_programs_folder(host)) return true;
  int fd = -1;
  if (host.empty() || host[0] != '/' || open_root_only_image("/", host, fd) != ERROR_SUCCESS) return false;
  ::close(fd);
  return true;
}

}  // namespace kvn::platform::detail
