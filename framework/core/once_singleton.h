// A second, simpler singleton for objects that must exist before the at-exit
// list or must not take the global lifetime lock: a shared pointer made once
// under the system's one-time initialisation and released by the C runtime's exit
// processing (the object's destructor). An access after the release throws
// kvn::exceptions::fatal 0xC0000005 "Singleton already destroyed"; a failing
// one-time-initialisation call aborts the process.
#pragma once

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "framework/core/fatal.h"
#include "platform/sync/sync_init_once.h"

namespace kvn::lifetime {

template <typename T>
class once_singleton {
 public:
  constexpr once_singleton() noexcept = default;
  ~once_singleton() { release(); }
  once_singleton(const once_singleton&) = delete;
  once_singleton& operator=(const once_singleton&) = delete;

  // The object, made with make_shared on the first call; a throwing constructor
  // lets the next call try again.
  std::shared_ptr<T> get() {
    BOOL pending = FALSE;
    if (!InitOnceBeginInitialize(&once_, 0, &pending, nullptr)) std::abort();
    if (pending) {
      std::shared_ptr<T>* cell = nullptr;
      try {
        cell = new std::shared_ptr<T>(std::make_shared<T>());
      } catch (...) {
        InitOnceComplete(&once_, INIT_ONCE_INIT_FAILED, nullptr);
        throw;
      }
      std::atomic_ref<std::shared_ptr<T>*>(object_).store(cell, std::memory_order_release);
      if (!InitOnceComplete(&once_, 0, nullptr)) std::abort();
    }
    std::shared_ptr<T>* cell = std::atomic_ref<std::shared_ptr<T>*>(object_).load(std::memory_order_acquire);
    if (cell == nullptr)
      throw kvn::exceptions::fatal(static_cast<int>(0xC0000005u), "Singleton already destroyed");
    return *cell;
  }

  // Drops the process's reference; later accesses fail.
  void release() noexcept { delete std::atomic_ref<std::shared_ptr<T>*>(object_).exchange(nullptr); }

 private:
  INIT_ONCE once_ = INIT_ONCE_STATIC_INIT;
  std::shared_ptr<T>* object_ = nullptr;
};

}  // namespace kvn::lifetime
