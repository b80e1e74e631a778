// Registration cookies: a registration of any kind is held as a
// shared_ptr<keep_registered>; releasing the last pointer undoes it.
// `registrations` collects cookies and releases them newest first, never while
// its own lock is held; `keep_registered_container` is a cookie owning others.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "framework/core/critical_section.h"
#include "framework/core/module_exportable.h"

namespace kvn::tasklib {

// An exported interface (version 1): cookies cross module boundaries.
class keep_registered : public kvn::InterfaceBase {
 public:
  int GetInterfaceVersion() const noexcept override { return 1; }
};

class registrations {
 public:
  registrations() = default;
  registrations(const registrations&) = delete;
  registrations& operator=(const registrations&) = delete;
  ~registrations() { clear(); }

  // A null cookie is ignored.
  void add(const std::shared_ptr<keep_registered>& cookie);
  // Releases every cookie, newest first, one at a time outside the lock.
  void clear();

 private:
  std::vector<std::shared_ptr<keep_registered>> cookies_;
  kvn::threading::critical_section lock_;
};

class keep_registered_container : public keep_registered, public registrations {};

// A cookie that calls `f` when released.
template <typename F>
std::shared_ptr<keep_registered> make_reg_cookie(F f) {
  class keep_registered_type final : public keep_registered {
   public:
    explicit keep_registered_type(F&& action) : action_(std::move(action)) {}
    ~keep_registered_type() override { action_(); }

   private:
    F action_;
  };
  return std::make_shared<keep_registered_type>(std::move(f));
}

}  // namespace kvn::tasklib
