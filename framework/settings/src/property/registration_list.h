// A list of registration cookies with its own critical section that can also be
// asked whether it is empty: the request and event handlers that the settings
// module registers only once. Cookies are taken out one at a time under the lock
// and released outside it.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "framework/tasklib/keep_registered.h"

namespace kvn::settings {

class RegistrationList {
 public:
  RegistrationList() = default;
  RegistrationList(const RegistrationList&) = delete;
  RegistrationList& operator=(const RegistrationList&) = delete;
  ~RegistrationList() { clear(); }

  bool empty() const {
    std::lock_guard<std::mutex> hold(lock_);
    return cookies_.empty();
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> hold(lock_);
    return cookies_.size();
  }
  // A null cookie is ignored.
  void add(std::shared_ptr<kvn::tasklib::keep_registered> cookie) {
    if (!cookie) return;
    std::lock_guard<std::mutex> hold(lock_);
    cookies_.push_back(std::move(cookie));
  }
  // Releases every cookie, newest first, each outside the lock.
  void clear() {
    for (;;) {
      std::shared_ptr<kvn::tasklib::keep_registered> cookie;
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (cookies_.empty()) return;
        cookie = std::move(cookies_.back());
        cookies_.pop_back();
      }
      cookie.reset();
    }
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<kvn::tasklib::keep_registered>> cookies_;
};

}  // namespace kvn::settings
