/*
 * Empties a registration cookie after its owner, held by a strong reference during the call, has
 * unregistered it.
 */
#include "framework/core/destruction_callback_cookie.h"

#include <exception>

namespace kvn::mi {

void destruction_callback_cookie::reset() noexcept {
  if (id != 0) {
    if (auto locked = owner.lock()) {
      try {
        locked->Unregister(*this);
      } catch (...) {
        std::terminate();
      }
    }
  }
  id = 0;
  owner.reset();
}

}  // namespace kvn::mi
