#include "framework/core/singleton.h"
#include "framework/tasklib/atomic_shared_ptr.h"

namespace kvn::tasklib::impl::shared_ptr_atomic_lock {
namespace {

struct atomic_mutex {
  atomic_mutex() { InitializeCriticalSectionAndSpinCount(&section, 4000); }
  ~atomic_mutex() { DeleteCriticalSection(&section); }
  atomic_mutex(const atomic_mutex&) = delete;
  atomic_mutex& operator=(const atomic_mutex&) = delete;
  CRITICAL_SECTION section;
};

}  // namespace

CRITICAL_SECTION* get_shared_ptr_atomic_mutex() {
  // Longevity 10: below every holder of an atomic shared pointer, so all of them
  // are gone before the lock.
  static kvn::lifetime::basic_singleton<atomic_mutex, kvn::lifetime::const_longevity_traits<10>> instance;
  return &instance.get().section;
}

}  // namespace kvn::tasklib::impl::shared_ptr_atomic_lock
