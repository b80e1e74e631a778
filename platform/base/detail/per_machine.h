// An object that belongs to one machine (a store, a gate file, a mapped table):
// made on first use for the current machine and dropped when the process is
// re-pointed at another one (machine::switch_to), so that the next use makes it
// anew for that machine. Declare it as a function-local static; it is never
// destroyed, so that the object stays usable from static destructors.
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "platform/base/machine.h"

namespace kvn::platform::detail {

template <typename T>
class per_machine {
 public:
  enum class on_switch { destroy, keep };
  using maker = T* (*)();

  // `keep`: a dropped object is kept alive (not destroyed), for objects that callers
  // hold by reference beyond a call.
  explicit per_machine(maker make, on_switch dropped = on_switch::destroy) : make_(make), dropped_(dropped) {}
  per_machine(const per_machine&) = delete;
  per_machine& operator=(const per_machine&) = delete;

  T& get() {
    if (T* made = object_.load(std::memory_order_acquire)) return *made;
    std::lock_guard guard(lock_);
    if (T* made = object_.load(std::memory_order_relaxed)) return *made;
    T* made = make_();
    // Registered once made, after what its making used (dropped in reverse order).
    if (!registered_) {
      machine::on_switch(&per_machine::drop_of, this);
      registered_ = true;
    }
    object_.store(made, std::memory_order_release);
    return *made;
  }

 private:
  static void drop_of(void* self) { static_cast<per_machine*>(self)->drop(); }
  void drop() {
    std::lock_guard guard(lock_);
    T* old = object_.exchange(nullptr, std::memory_order_acq_rel);
    if (old == nullptr) return;
    if (dropped_ == on_switch::destroy)
      delete old;
    else
      kept_.push_back(old);
  }

  maker make_;
  on_switch dropped_;
  std::atomic<T*> object_{nullptr};
  std::mutex lock_;
  bool registered_ = false;
  std::vector<T*> kept_;
};

// Declares a never-destroyed per_machine<T> in place (for function-local statics).
template <typename T>
per_machine<T>& make_per_machine(typename per_machine<T>::maker make,
                                 typename per_machine<T>::on_switch dropped = per_machine<T>::on_switch::destroy) {
  return *new per_machine<T>(make, dropped);
}

}  // namespace kvn::platform::detail
