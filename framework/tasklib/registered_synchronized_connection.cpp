/*
 * Turns a lock and a signal connection into an owning cookie whose destructor disconnects under
 * that lock.
 */
#include "framework/tasklib/registered_synchronized_connection.h"

#include <utility>

namespace kvn::mi::detail {

RegisteredSynchronizedConnection::RegisteredSynchronizedConnection(synchronized_connection&& source) noexcept
    : held_{std::move(source.lock), std::move(source.connection)} {
  source.lock.reset();
  source.connection = boost::signals2::connection();
}

RegisteredSynchronizedConnection::~RegisteredSynchronizedConnection() {
  // Without a lock nothing is disconnected. SRW locks are not recursive, so a thread already
  // holding this one must not release the cookie.
  if (held_.lock) {
    AcquireSRWLockExclusive(held_.lock.get());
    held_.connection.disconnect();
    ReleaseSRWLockExclusive(held_.lock.get());
  }
}

std::shared_ptr<RegisteredSynchronizedConnection> RegisteredSynchronizedConnection::Create(
    synchronized_connection&& source) {
  return std::make_shared<RegisteredSynchronizedConnection>(std::move(source));
}

}  // namespace kvn::mi::detail
