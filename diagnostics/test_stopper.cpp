#include "diagnostics/test_stopper.h"

namespace kvn::net_diag {

test_stopper::test_stopper() : state_(std::make_unique<stop_state>()) {}

test_stopper::~test_stopper() {
  try {
    stop();
  } catch (...) {
    // A destructor can't report a callback's failure; the remaining callbacks of
    // the pass are skipped as stop() would skip them.
  }
}

std::shared_ptr<kvn::types::registrator_intf> test_stopper::register_callback(std::function<void()> callback) const {
  bool already_stopped = false;
  std::unique_ptr<kvn::types::registration_token> token;
  std::function<void()> call_now;
  {
    std::lock_guard lock(state_->flag_mutex);
    already_stopped = state_->stopped.load();
    if (already_stopped) {
      call_now = callback;
    }
    token = state_->callbacks.register_impl(std::move(callback), {});
  }
  std::shared_ptr<kvn::types::registrator_intf> result(std::move(token));
  if (already_stopped) {
    call_now();
  }
  return result;
}

bool test_stopper::stopped() const noexcept { return state_->stopped.load(); }

void test_stopper::stop() {
  kvn::types::reg_holder<void>::snapshot_type entries;
  {
    std::lock_guard lock(state_->flag_mutex);
    if (state_->stopped.exchange(true)) {
      return;
    }
    entries = state_->callbacks.snapshot();
  }
  state_->callbacks.call(entries);
}

}  // namespace kvn::net_diag
