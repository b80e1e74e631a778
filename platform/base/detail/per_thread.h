// A per-thread object that outlives every use on its thread: made on the thread's
// first get() and given back (deleted) when the thread ends, through one
// thread-specific key for all of them.
//
// A plain thread_local object is destroyed among the thread's C++ thread-local
// destructors, and for the thread that ends the process (the main thread returning,
// any thread calling exit) that is at exit, before the exit handlers and static
// destructors, which may still use it. A key's destructor runs only when a thread
// ends, after its C++ thread-local destructors, and never at exit: the exiting
// thread's objects simply stay for the rest of the process, as on Windows, where the
// thread still owns what it owns while the exit handlers run. Code that runs on an
// ending thread after its objects were given back (another key's destructor) gets a
// new one from get(), which is given back in the key's next round.
//
// Whatever a thread's end must do (release what other threads wait for) goes in T's
// destructor. A thread's objects are given back newest first, and its final object
// (the layer's record of the thread, whose end signals the thread's handle) after
// all of them, so waiters on the handle find the thread's end done.
//
// The holders are trivially destructible pointers, so they stay readable whatever
// has been destroyed.
#pragma once

#include <pthread.h>

namespace kvn::platform::detail {

// The calling thread's list of objects to give back when it ends.
class thread_end {
 public:
  struct entry {
    entry* next = nullptr;
    void (*give_back)(entry* self) = nullptr;
  };

  // Gives `item` back when the calling thread ends, before the entries added earlier.
  static void add(entry* item) {
    item->next = head_;
    head_ = item;
    arm();
  }
  // Makes the one key, where the layer's start-up calls it before the program runs: the
  // first key of the process, its destructor runs ahead of any key the program makes,
  // so a thread's own objects (and its handle's signal) are done before the program's
  // per-thread data of that thread is torn down.
  static void make_key() { release_key(); }

  // Gives `item` back after every other entry of the calling thread (one per thread;
  // a later one replaces it).
  static void add_final(entry* item) {
    final_ = item;
    arm();
  }

 private:
  struct fallback {
    ~fallback() { run(nullptr); }
  };

  static void arm() {
    // Without a key (the process ran out of them) the thread's objects are given back
    // among its thread-local destructors, as before there were keys.
    if (const pthread_key_t* key = release_key()) {
      pthread_setspecific(*key, reinterpret_cast<void*>(1));
    } else {
      [[maybe_unused]] thread_local fallback armed;
    }
  }

  static void run(void*) {
    for (;;) {
      if (entry* item = head_) {
        head_ = item->next;
        item->give_back(item);
      } else if (entry* item = final_) {
        final_ = nullptr;
        item->give_back(item);
      } else {
        return;
      }
    }
  }

  static const pthread_key_t* release_key() {
    static const struct made_key {
      pthread_key_t key{};
      bool made = pthread_key_create(&key, &run) == 0;
    } instance;
    return instance.made ? &instance.key : nullptr;
  }

  static inline constinit thread_local entry* head_ = nullptr;
  static inline constinit thread_local entry* final_ = nullptr;
};

template <typename T>
class per_thread {
 public:
  // The calling thread's object, made on first use.
  static T& get() {
    if (T* object = current_) return *object;
    auto* made = new holder();
    current_ = &made->object;
    thread_end::add(made);
    return made->object;
  }

  // The calling thread's object if it has one now, else nullptr; makes none.
  static T* find() { return current_; }

 private:
  struct holder : thread_end::entry {
    holder() { give_back = &give_back_holder; }
    T object;
  };

  static void give_back_holder(thread_end::entry* item) {
    auto* made = static_cast<holder*>(item);
    if (current_ == &made->object) current_ = nullptr;
    delete made;
  }

  static inline constinit thread_local T* current_ = nullptr;
};

}  // namespace kvn::platform::detail
