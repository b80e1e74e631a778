// Lifetime singletons: process-wide objects created on first use, shared by every
// thread and destroyed by the at-exit list in the order of their longevity
// (higher first). Creation takes no lock while the object is constructed (a
// constructor may create other singletons), a failed creation stays failed, and
// any access after destruction throws object_already_destroyed instead of
// touching freed memory.
//
//   Foo& foo() {
//     static kvn::lifetime::basic_singleton<Foo, kvn::lifetime::const_longevity_traits<10>> s;
//     return s.get();
//   }
//
// A basic_singleton must live in static storage (a global, a static member or a
// function-local static): it relies on being zeroed before any code runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

#include "framework/core/at_exit_actions.h"

namespace kvn::lifetime {

// A fixed longevity.
template <std::uint32_t N>
struct const_longevity_traits {
  static constexpr std::uint32_t longevity() noexcept { return N; }
};

// Creates with new, destroys with delete. For T = std::shared_ptr<U> the object
// is an empty heap-held shared pointer that its owner fills later.
template <typename T>
struct default_object_traits {
  static T* create_object() { return new T(); }
  static void destroy_object(T* object) noexcept { delete object; }
};

namespace impl {

// A creation in progress: other threads wait on its manual-reset event. The
// monitor holds one reference, every waiting thread one more.
struct creation_event;

// The failure marker, also the finished marker of the creation monitor: the
// address of a private object, never a real object.
void* failure_marker() noexcept;

// Releases one reference to a creation event (null: nothing); the last one closes
// the event and frees the record.
void release_creation_event(creation_event* event) noexcept;
// Waits without a time limit until the creation behind `event` has ended.
void wait_for_creation(creation_event* event) noexcept;

// null before the first creation attempt, the creation event while a thread
// creates, the finished marker afterwards.
struct lifetime_creation_monitor_holder {
  // Under the global lifetime lock: true when the caller must create the object;
  // false when another thread is creating it (`event` then holds a reference to
  // its creation event) or creation has already ended (`event` is null). Releases
  // whatever reference `event` held on entry.
  bool begin_creation(creation_event*& event);
  // Publishes `object` (a real object or the failure marker) into `published` and
  // wakes every waiter. Throws kvn::exceptions::fatal when no creation is in
  // progress.
  void set_created(void*& published, void* object);

  void* monitor;
};

// The slot of one singleton. Only zero-initialised static storage is valid.
class lifetime_object_base {
 public:
  // Throws kvn::exceptions::fatal when the guard word is not zero (the slot is
  // not in static storage).
  void check_static_storage() const;
  // The published object; throws object_already_destroyed when it was destroyed,
  // the stored failure or object_creation_error when creation failed.
  void* get_untyped() const;
  // Neither not-yet-created/destroyed nor failed.
  bool has_object() const noexcept;

  bool begin_creation(creation_event*& event) { return monitor_.begin_creation(event); }
  void set_created(void* object) { monitor_.set_created(published_, object); }

  // The at-exit action: frees a stored failure, then takes the published object.
  // Returns it (null when none) for the caller to destroy.
  void* take_for_destruction() noexcept;

 private:
  void* published_;
  std::exception_ptr* failure_;
  lifetime_creation_monitor_holder monitor_;
  std::uint32_t guard_word_;
};

template <typename T>
class lifetime_object : public lifetime_object_base {
 public:
  T* get_object() const { return static_cast<T*>(get_untyped()); }
};

}  // namespace impl

template <typename T, typename LongevityTraits, typename ObjectTraits = default_object_traits<T>>
class basic_singleton {
 public:
  // The slot, creating the object on the first call. The creating caller sees the
  // exception of a failed creation; waiting callers return and get
  // object_creation_error from get_object.
  impl::lifetime_object<T>& instance() {
    slot_.check_static_storage();
    if (auto* ready = std::atomic_ref<impl::lifetime_object<T>*>(instance_).load(std::memory_order_acquire))
      return *ready;
    impl::creation_event* event = nullptr;
    if (slot_.begin_creation(event)) {
      create();
    } else if (event != nullptr) {
      impl::wait_for_creation(event);
    }
    impl::release_creation_event(event);
    return slot_;
  }

  T& get() { return *instance().get_object(); }

  // Creates on the first call like any access, but never throws for a failed or
  // destroyed slot.
  bool is_alive() { return instance().has_object(); }

 private:
  // Undoes a creation that did not complete and always lets later calls take the
  // fast path, which then reports the outcome.
  struct creation_rollback {
    basic_singleton& owner;
    bool published = false;
    ~creation_rollback() {
      if (!published) {
        T* object = std::atomic_ref<T*>(owner.under_construction_).exchange(nullptr);
        if (object != nullptr) ObjectTraits::destroy_object(object);
        try {
          owner.slot_.set_created(impl::failure_marker());
        } catch (...) {
          // Publishing without a creation in progress has already requested a dump.
        }
      }
      std::atomic_ref<impl::lifetime_object<T>*>(owner.instance_).store(&owner.slot_, std::memory_order_release);
    }
  };

  void create() {
    creation_rollback rollback{*this};
    T* object = ObjectTraits::create_object();
    std::atomic_ref<T*>(under_construction_).store(object);
    slot_.check_static_storage();
    impl::lifetime_object<T>* slot = &slot_;
    impl::at_exit_actions::add(create_at_exit_action_node(LongevityTraits::longevity(), [slot] {
      if (void* taken = slot->take_for_destruction()) ObjectTraits::destroy_object(static_cast<T*>(taken));
    }));
    slot_.set_created(object);
    rollback.published = true;
    std::atomic_ref<T*>(under_construction_).store(nullptr);
  }

  T* under_construction_;
  impl::lifetime_object<T> slot_;
  impl::lifetime_object<T>* instance_;
};

}  // namespace kvn::lifetime
