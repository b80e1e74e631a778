// An object that belongs to one machine (a store, a gate file, a mapped table):
// made on first use for the current machine and dropped when the process is
// re-pointed at another one (machine::switch_to), so that the next use makes it
// anew for that machine. Declare it as a function-local static; it is never
// destroyed, so that the object stays usable from static destructors.
//
// A switch never frees what a thread may still use. Each thread publishes, for
// each such cache, the object its last get() returned (a hazard slot, below); a
// dropped object is retired and destroyed only once no thread's slot holds it:
// at a later switch, or when the last thread that held it takes the new one or
// ends. The rule for callers: what get() returned is used until the thread's next
// get() of the same cache at most (taken again for each use, never kept across
// calls; objects kept beyond that use the keep mode). A machine the process returns
// to while its dropped object still lives gets that object back, not a second one:
// a gate file is then open once per machine in the process, so that a lock taken
// before the switch (and released through the new object after it) can't hold out
// a thread that takes the same gate through a second open file.
// A child forked without exec makes its own objects at its first use (fork_guard.h):
// the parent's, a descriptor of the parent's or a connection among them, are left to
// the parent, never used nor destroyed by the child.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/detail/fork_guard.h"
#include "platform/base/machine.h"

namespace kvn::platform::detail {

// The hazard slots (platform/base/machine.cpp). Every thread that uses a cache has
// a record of kMaxHeldCaches slots; records are kept for reuse by later threads.
inline constexpr int kMaxHeldCaches = 32;
// A fresh slot index for a cache; kMaxHeldCaches and above when none is left (that
// cache then keeps what it drops).
int new_held_slot_index();
// This thread's slot of that index.
std::atomic<void*>& held_slot(int index);
// Whether any thread's slot of that index holds `object`.
bool held_by_any_thread(int index, const void* object);

template <typename T>
class per_machine {
 public:
  enum class on_switch { destroy, keep };
  using maker = T* (*)();

  // `keep`: a dropped object is kept alive (never destroyed), for objects that
  // callers hold by reference beyond a call.
  explicit per_machine(maker make, on_switch dropped = on_switch::destroy)
      : make_(make),
        index_(dropped == on_switch::destroy ? new_held_slot_index() : kMaxHeldCaches),
        cache_(new cache(fork_generation())) {}
  per_machine(const per_machine&) = delete;
  per_machine& operator=(const per_machine&) = delete;

  T& get() {
    cache& own = own_cache();
    if (index_ >= kMaxHeldCaches) {
      if (T* made = own.object.load(std::memory_order_acquire)) return *made;
      return make_locked(own);
    }
    std::atomic<void*>& slot = held_slot(index_);
    for (;;) {
      T* made = own.object.load(std::memory_order_seq_cst);
      if (made == nullptr) made = &make_locked(own);
      // Already published by this thread: a drop since then keeps it alive.
      if (slot.load(std::memory_order_relaxed) == made) return *made;
      // Published, then checked to be still current: a drop that comes later sees
      // the slot; one that came between is seen here and the object is taken anew.
      slot.store(made, std::memory_order_seq_cst);
      if (own.object.load(std::memory_order_seq_cst) != made) continue;
      // This thread let go of what it held before: what was retired may be freed.
      if (own.retired_count.load(std::memory_order_acquire) != 0) {
        std::lock_guard guard(own.lock);
        free_unheld(own);
      }
      return *made;
    }
  }

 private:
  struct retired_object {
    T* object;
    std::string root;
  };
  // What one process made: a child forked without exec starts a cache of its own. The
  // parent's (its objects, and its lock, which a thread the child does not have may hold
  // while it makes an object) is left as it was: never used nor destroyed there.
  struct cache {
    explicit cache(std::uint32_t forks) : generation(forks) {}
    const std::uint32_t generation;
    std::atomic<T*> object{nullptr};
    std::mutex lock;
    // The machine root the current object was made for (empty: unknown).
    std::string current_root;
    // Dropped objects not yet destroyed (all of them in keep mode), each with its root.
    std::vector<retired_object> retired;
    std::atomic<std::size_t> retired_count{0};
  };

  cache& own_cache() {
    cache* seen = cache_.load(std::memory_order_acquire);
    const std::uint32_t forks = fork_generation();
    while (seen->generation != forks) [[unlikely]] {
      auto* fresh = new cache(forks);
      if (cache_.compare_exchange_strong(seen, fresh, std::memory_order_acq_rel)) return *fresh;
      delete fresh;
    }
    return *seen;
  }

  T& make_locked(cache& own) {
    std::lock_guard guard(own.lock);
    if (T* made = own.object.load(std::memory_order_relaxed)) return *made;
    std::string root;
    if (index_ < kMaxHeldCaches) {
      root = machine::current().root();
      for (auto it = own.retired.begin(); it != own.retired.end(); ++it) {
        if (it->root != root) continue;
        T* revived = it->object;
        own.current_root = std::move(it->root);
        own.retired.erase(it);
        own.retired_count.store(own.retired.size(), std::memory_order_release);
        own.object.store(revived, std::memory_order_seq_cst);
        return *revived;
      }
    }
    T* made = make_();
    // Made for `root`, unless the process was switched meanwhile (then never revived).
    if (index_ < kMaxHeldCaches && machine::current().root() == root) own.current_root = root;
    // Registered once made, after what its making used (dropped in reverse order).
    if (!registered_.exchange(true, std::memory_order_acq_rel)) machine::on_switch(&per_machine::drop_of, this);
    own.object.store(made, std::memory_order_seq_cst);
    return *made;
  }

  static void drop_of(void* self) { static_cast<per_machine*>(self)->drop(); }
  void drop() {
    cache& own = own_cache();
    std::lock_guard guard(own.lock);
    T* old = own.object.exchange(nullptr, std::memory_order_seq_cst);
    if (old != nullptr) own.retired.push_back({old, std::move(own.current_root)});
    own.current_root.clear();
    if (index_ < kMaxHeldCaches) free_unheld(own);
  }

  // Destroys the retired objects that no thread holds (own.lock held).
  void free_unheld(cache& own) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < own.retired.size(); ++i) {
      if (!held_by_any_thread(index_, own.retired[i].object))
        delete own.retired[i].object;
      else if (kept++ != i)
        own.retired[kept - 1] = std::move(own.retired[i]);
    }
    own.retired.resize(kept);
    own.retired_count.store(kept, std::memory_order_release);
  }

  maker make_;
  // The cache's hazard slot; kMaxHeldCaches and above in keep mode.
  int index_;
  std::atomic<cache*> cache_;
  std::atomic<bool> registered_{false};
};

// Declares a never-destroyed per_machine<T> in place (for function-local statics).
template <typename T>
per_machine<T>& make_per_machine(typename per_machine<T>::maker make,
                                 typename per_machine<T>::on_switch dropped = per_machine<T>::on_switch::destroy) {
  return *new per_machine<T>(make, dropped);
}

}  // namespace kvn::platform::detail
