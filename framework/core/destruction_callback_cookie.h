// The registration cookie of prioritised destruction and exit callbacks, shared by the
// module lifetime registry (framework/core/module_lifetime.h) and the main program's
// on-exit callback store (framework/core/connectors.h).
#pragma once

#include <cstdint>
#include <memory>

namespace kvn::mi {

struct destruction_callback_cookie;

// Anything whose first operation releases a cookie's registration.
class destruction_callback_owner {
 public:
  virtual void Unregister(destruction_callback_cookie& cookie) = 0;
  virtual ~destruction_callback_owner() = default;
};

// One registration: an id (0: none) and a weak reference to its owner, so that a
// cookie released after its owner is gone is simply emptied.
struct destruction_callback_cookie {
  std::int32_t id = 0;
  std::weak_ptr<destruction_callback_owner> owner;

  // Releases the registration if the owner still exists, then empties the cookie.
  // A failure inside the owner ends the process.
  void reset() noexcept;
};

}  // namespace kvn::mi
