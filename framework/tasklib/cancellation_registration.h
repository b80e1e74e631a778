// Registering callables as cancellation callbacks; the returned cookie's
// release removes the registration.
#pragma once

#include <memory>
#include <utility>

#include "framework/tasklib/cancellation.h"
#include "framework/tasklib/keep_registered.h"
#include "framework/tasklib/this_task_cancellation.h"

namespace kvn::tasklib {

namespace detail {

template <typename F>
class callable_cancellation_callback final : public cancellation_callback {
 public:
  explicit callable_cancellation_callback(F&& f) : f_(std::move(f)) {}
  void on_canceled(cancellation_ifc*) override { f_(); }

 private:
  F f_;
};

// Removes `callback` from every scope of the calling thread; a std::exception
// is logged and does not leave.
void remove_callback_from_all_scopes(cancellation_callback* callback) noexcept;

}  // namespace detail

// Registers `f` on `source`; an empty cookie for a null source.
template <typename F>
std::shared_ptr<keep_registered> register_cancellation_callback(cancellation_ifc* source, F f) {
  if (source == nullptr) return {};
  auto callback = std::make_shared<detail::callable_cancellation_callback<F>>(std::move(f));
  source->add_cancellation_callback(callback.get());
  try {
    return make_reg_cookie([source, callback]() mutable {
      source->remove_cancellation_callback(callback.get());
      callback.reset();
    });
  } catch (...) {
    source->remove_cancellation_callback(callback.get());
    throw;
  }
}

namespace this_task {

// Registers `f` on every cancellation scope the calling thread has now; the
// release removes it from the scopes present at release time.
template <typename F>
std::shared_ptr<keep_registered> register_cancellation_callback_without_cancelation_check(F f) {
  // The cookie is the callback itself (one allocation per registration, which a
  // task makes on every run); its release removes it from the scopes first.
  class registration final : public keep_registered, public cancellation_callback {
   public:
    explicit registration(F&& action) : action_(std::move(action)) {}
    ~registration() override { kvn::tasklib::detail::remove_callback_from_all_scopes(this); }
    void on_canceled(cancellation_ifc*) override { action_(); }

   private:
    F action_;
  };
  auto cookie = std::make_shared<registration>(std::move(f));
  // Should adding fail part of the way, the cookie's release takes it out of the
  // scopes it reached.
  this_task_cancellation().add_callback_to_all(cookie.get());
  return cookie;
}

}  // namespace this_task
}  // namespace kvn::tasklib
