#include "framework/tasklib/keep_registered.h"

namespace kvn::tasklib {

void registrations::add(const std::shared_ptr<keep_registered>& cookie) {
  if (!cookie) return;
  kvn::threading::critical_section_lock guard(lock_);
  cookies_.push_back(cookie);
}

void registrations::clear() {
  for (;;) {
    std::shared_ptr<keep_registered> last;
    {
      kvn::threading::critical_section_lock guard(lock_);
      if (cookies_.empty()) return;
      last = std::move(cookies_.back());
      cookies_.pop_back();
    }
    last.reset();  // outside the lock: a release may touch this list
  }
}

}  // namespace kvn::tasklib
