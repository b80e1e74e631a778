// The bounds of calls in progress at which a server stops reading a client's requests,
// as its client keeps to them: a client writes no request the server would not read, so
// that its requests never wait in a socket the server does not read.
#pragma once

#include <cstddef>

namespace kvn::platform::rpc::detail {

// Calls in progress on one connection, and of one client process at one server process
// over all its connections, beyond which the server reads no request.
constexpr std::size_t connection_call_bound = 1234;
constexpr std::size_t process_call_bound = 2048;
// Once a bound is reached, the server reads again only when the calls it was held for
// have fallen below these margins (so that it does not stop and start at every call).
constexpr std::size_t connection_resume_below = connection_call_bound / 2;
constexpr std::size_t process_resume_below = process_call_bound * 3 / 4;

}  // namespace kvn::platform::rpc::detail
