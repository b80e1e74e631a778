// A registration cookie over a signal connection whose signal is guarded by
// its owner's slim reader/writer lock: releasing the cookie disconnects under
// that lock held exclusively, so no emission is running the slot when the
// release returns.
#pragma once

#include <boost/signals2/connection.hpp>
#include <memory>

#include "framework/tasklib/keep_registered.h"
#include "platform/sync/sync_srwlock.h"

namespace kvn::mi::detail {

// The owner's lock and a connection to its signal.
struct synchronized_connection {
  std::shared_ptr<SRWLOCK> lock;
  boost::signals2::connection connection;
};

class RegisteredSynchronizedConnection final : public kvn::tasklib::keep_registered {
 public:
  explicit RegisteredSynchronizedConnection(synchronized_connection&& source) noexcept;
  ~RegisteredSynchronizedConnection() override;

  // Moves the lock reference and the connection into a new cookie; `source`
  // is left empty.
  static std::shared_ptr<RegisteredSynchronizedConnection> Create(synchronized_connection&& source);

 private:
  synchronized_connection held_;
};

}  // namespace kvn::mi::detail
