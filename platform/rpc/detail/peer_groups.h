// The supplementary groups of a Unix socket's peer, as the kernel recorded them when
// the peer connected (SO_PEERGROUPS).
#pragma once

#include <cstdint>
#include <vector>

namespace kvn::platform::rpc::detail {

// Empty when the peer has none or the kernel can't tell (then the peer is treated as
// a member of its primary group only, which can only narrow what is allowed for it).
std::vector<std::uint32_t> peer_groups(int fd);

}  // namespace kvn::platform::rpc::detail
