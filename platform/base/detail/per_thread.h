// A per-thread object that outlives every use on its thread: made on the thread's
// first get() and given back (deleted) through a thread-specific key when the
// thread ends.
//
// A plain thread_local object is destroyed among the thread's C++ thread-local
// destructors, and for the main thread that is at exit, before the exit handlers
// and static destructors, which may still use it. A key's destructor runs only
// after the thread's C++ thread-local destructors, and never at exit, so the main
// thread's object simply stays for the rest of the process. Code that runs on an
// ending thread after the key gave its object back (another key's destructor) gets
// a new one from get(), which the key gives back in its next round.
//
// What a thread's end must do at its usual place among the thread-local destructors
// (release what other threads wait for before the thread counts as ended) goes in
// T::thread_ends(), if T has one: it runs then, the main thread's exit included,
// and the object stays usable afterwards. T's destructor, which runs when the key
// gives the object back, must do that work too, for an object taken again after.
//
// The holder is a trivially destructible pointer, so it stays readable whatever has
// been destroyed.
#pragma once

#include <pthread.h>

namespace kvn::platform::detail {

template <typename T>
class per_thread {
 public:
  // The calling thread's object, made on first use.
  static T& get() {
    if (T* object = current_) return *object;
    T* made = new T();
    current_ = made;
    // Without a key (the process ran out of them) the object is never given back:
    // a lost object per thread rather than one freed under its users.
    if (const pthread_key_t* key = release_key()) pthread_setspecific(*key, made);
    if constexpr (requires(T& object) { object.thread_ends(); }) arm_thread_end();
    return *made;
  }

  // The calling thread's object if it has one now, else nullptr; makes none.
  static T* find() { return current_; }

 private:
  struct thread_end {
    ~thread_end() {
      if (T* object = current_) object->thread_ends();
    }
  };

  // Made after the thread's first object, so its end comes before that of every
  // thread-local object made before it (they end in the reverse order).
  static void arm_thread_end() { [[maybe_unused]] thread_local thread_end armed; }

  static void give_back(void* value) {
    T* object = static_cast<T*>(value);
    if (current_ == object) current_ = nullptr;
    delete object;
  }

  static const pthread_key_t* release_key() {
    static const struct made_key {
      pthread_key_t key{};
      bool made = pthread_key_create(&key, &give_back) == 0;
    } instance;
    return instance.made ? &instance.key : nullptr;
  }

  static inline constinit thread_local T* current_ = nullptr;
};

}  // namespace kvn::platform::detail
