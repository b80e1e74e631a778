// The forks that ran the program's fork handlers (a bare `fork`, not a start through
// `CreateProcessW` or `posix_spawn`), counted in the parent and the child alike: an
// object that notes the count when it is made knows at its end whether a forked child
// may hold a copy of its descriptors, and then leaves the copy's locks to the kernel.
#pragma once

#include <cstdint>

namespace kvn::platform::detail {

// Raised before each such fork begins, so a child and its parent both see it raised.
std::uint64_t forks_seen();

}  // namespace kvn::platform::detail
