// The kinds of messages an endpoint carries, and their words in full paths.
#pragma once

#include <cstdint>

namespace kvn::event_routing::rpc {

enum class notification_type : std::int32_t {
  event = 0,
  request = 1,
  snowball = 2,
};

// "event", "request" or "snowball"; "" for any other value.
const char* NotificationTypeWord(notification_type kind) noexcept;

}  // namespace kvn::event_routing::rpc
