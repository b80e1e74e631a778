// `kvn::net_diag::test_stopper`: the cancellation handle every network test takes by
// constant reference. A test reads `stopped()` between its steps and registers
// callbacks that interrupt its blocking waits; those callbacks run once, when the
// owner calls `stop()` or destroys the stopper.
//
// The owner stops a running test with `stop()` (from any thread) and destroys the
// stopper only after the test has returned: a test reads the stopper until then.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "diagnostics/registration.h"

namespace kvn::net_diag {

class test_stopper {
 public:
  test_stopper();
  test_stopper(const test_stopper&) = delete;
  test_stopper& operator=(const test_stopper&) = delete;
  // Calls each callback still registered, unless `stop()` already did.
  virtual ~test_stopper();

  // Registers `callback`; when the stopper is already stopped it is also called at
  // once on the calling thread, outside every lock (and then not again by the
  // stopper). Releasing the last copy of the result unregisters. Throws
  // std::bad_function_call for an empty callback on a stopped stopper.
  std::shared_ptr<kvn::types::registrator_intf> register_callback(std::function<void()> callback) const;

  bool stopped() const noexcept;

  // Sets the stopped flag and calls each registered callback once, on the calling
  // thread; a second call does nothing. A callback's exception passes to the caller.
  void stop();

 private:
  struct stop_state {
    std::atomic<bool> stopped{false};
    kvn::types::reg_holder<void> callbacks;
    // Orders a registration against the change of the flag with its snapshot, so
    // that every callback is called exactly once: by the registration or by the
    // firing pass.
    std::mutex flag_mutex;
  };
  std::unique_ptr<stop_state> state_;
};

}  // namespace kvn::net_diag
