#include "platform/rpc/detail/peer_groups.h"

#include <sys/socket.h>

#include <cerrno>

namespace kvn::platform::rpc::detail {

std::vector<std::uint32_t> peer_groups(int fd) {
  // The kernel answers ERANGE with the size it needs when the buffer is too small.
  std::vector<std::uint32_t> groups(32);
  for (int attempt = 0; attempt < 3; ++attempt) {
    socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(std::uint32_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      groups.resize(length / sizeof(std::uint32_t));
      return groups;
    }
    if (errno != ERANGE || length / sizeof(std::uint32_t) <= groups.size()) break;
    groups.resize(length / sizeof(std::uint32_t));
  }
  return {};
}

}  // namespace kvn::platform::rpc::detail
