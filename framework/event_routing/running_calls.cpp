#include "framework/event_routing/running_calls.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/base/detail/per_thread.h"

namespace kvn::event_routing::impl {
namespace {

using handler_key = const kvn::threading::recursive_shared_mutex*;

// One thread's running calls and the handler whose calls it waits for.
struct thread_calls {
  // Guards `running`: the thread changes it around every call, a release reads it.
  std::mutex lock;
  std::vector<handler_key> running;
  // Guarded by the registry's lock.
  handler_key waiting_for = nullptr;

  bool runs(handler_key handler) {
    std::lock_guard<std::mutex> hold(lock);
    return std::find(running.begin(), running.end(), handler) != running.end();
  }
};

// Every thread that has run a call. Never destroyed: threads may still end
// while the process's static objects go.
struct registry {
  std::mutex lock;
  std::vector<thread_calls*> threads;
};

registry& the_registry() {
  static registry* const instance = new registry;
  return *instance;
}

// A thread's record, listed in the registry from its making until it is given back.
struct thread_record {
  thread_calls calls;
  thread_record() {
    registry& all = the_registry();
    std::lock_guard<std::mutex> hold(all.lock);
    all.threads.push_back(&calls);
  }
  ~thread_record() {
    registry& all = the_registry();
    std::lock_guard<std::mutex> hold(all.lock);
    std::erase(all.threads, &calls);
  }
};

// The calling thread's record. It outlives every call on its thread: a thread's
// end gives it back only after the thread's thread-local destructors, and the main
// thread's record stays through exit, where the exit handlers still route events
// and report to monitors (closing a module completes its cancelled sends there).
thread_calls& this_thread_calls() { return kvn::platform::detail::per_thread<thread_record>::get().calls; }

std::atomic<void (*)()> release_wait_hook{nullptr};

// With the registry locked: whether a running call of `handler` waits, directly
// or through a chain of waits, for a call that `self` runs.
bool waits_for(const registry& all, handler_key handler, const thread_calls* self) {
  std::vector<handler_key> pending{handler};
  std::vector<handler_key> seen;
  while (!pending.empty()) {
    const handler_key current = pending.back();
    pending.pop_back();
    if (std::find(seen.begin(), seen.end(), current) != seen.end()) continue;
    seen.push_back(current);
    for (thread_calls* thread : all.threads) {
      if (!thread->runs(current)) continue;
      if (thread == self) return true;
      if (thread->waiting_for != nullptr) pending.push_back(thread->waiting_for);
    }
  }
  return false;
}

}  // namespace

running_call::running_call(const kvn::threading::recursive_shared_mutex& handler) {
  thread_calls& calls = this_thread_calls();
  std::lock_guard<std::mutex> hold(calls.lock);
  calls.running.push_back(&handler);
}

running_call::~running_call() {
  thread_calls& calls = this_thread_calls();
  std::lock_guard<std::mutex> hold(calls.lock);
  calls.running.pop_back();  // calls nest: the last one marked ends first
}

namespace detail {

bool begin_release_wait(const kvn::threading::recursive_shared_mutex& handler) {
  thread_calls& self = this_thread_calls();
  registry& all = the_registry();
  {
    // Deciding and recording the wait under one lock: of the releases that
    // close a ring, the last one to decide sees all the others waiting.
    std::lock_guard<std::mutex> hold(all.lock);
    if (waits_for(all, &handler, &self)) return false;
    self.waiting_for = &handler;
  }
  if (auto hook = release_wait_hook.load()) hook();
  return true;
}

void release_wait_done() noexcept {
  thread_calls& self = this_thread_calls();
  std::lock_guard<std::mutex> hold(the_registry().lock);
  self.waiting_for = nullptr;
}

}  // namespace detail

namespace testing {
void set_release_wait_hook(void (*hook)()) { release_wait_hook.store(hook); }
}  // namespace testing

}  // namespace kvn::event_routing::impl
