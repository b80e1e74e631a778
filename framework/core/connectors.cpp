/*
 * Keeps a program's on-exit callbacks and lets loaded modules register theirs through the main
 * program's export. A registration wraps the callable in data that the module owns, passes its raw
 * pointer through the connector and ties the returned holder to a wrapper. The store keeps entries
 * sorted in a pending list, moves each to a second list as it runs, and guards both with one lock.
 * The first call for the store also pushes the exit action that drains it.
 */
#include "framework/core/connectors.h"

#include <algorithm>
#include <mutex>

#include "framework/core/globals.h"
#include "framework/core/main_exit_list.h"
#include "platform/loader/module.h"

namespace kvn::storage {

namespace {

class section_lock {
 public:
  explicit section_lock(CRITICAL_SECTION& section) noexcept : section_(section) { EnterCriticalSection(&section_); }
  ~section_lock() { LeaveCriticalSection(&section_); }
  section_lock(const section_lock&) = delete;
  section_lock& operator=(const section_lock&) = delete;

 private:
  CRITICAL_SECTION& section_;
};

// Holds a module reference for the duration of a callback.
class module_pin {
 public:
  explicit module_pin(HMODULE module) {
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(module), &module_))
      throw kvn::exceptions::error(-1, "Provided module is invalid or already unloaded");
  }
  ~module_pin() { FreeLibrary(module_); }
  module_pin(const module_pin&) = delete;
  module_pin& operator=(const module_pin&) = delete;

 private:
  HMODULE module_ = nullptr;
};

using register_connector_fn = callback_cookie_holder_ifc* (*)(void (*)(void*), callback_data*, HINSTANCE, unsigned int);

// A plain function with a void pointer is what crosses the image boundary, so the callable stays
// in the module that created it.
void call_module_callable(void* data) {
  // An empty callable throws std::bad_function_call.
  static_cast<callback_data*>(data)->callable();
}

// Points to a heap-allocated shared_ptr that is not deleted once published, so the exit action can
// still reach the store late in the exit sequence.
std::atomic<std::shared_ptr<detail::on_exit_callback_store>*> g_store{nullptr};

}  // namespace

callback_cookie_holder::~callback_cookie_holder() {
  cookie.reset();
}

// The holder goes first because the registration refers to data_ by raw pointer. The exchange
// leaves null behind, so the holder is released once.
callback_cookie_wrapper::~callback_cookie_wrapper() {
  if (callback_cookie_holder_ifc* holder = holder_.exchange(nullptr)) holder->release();
  data_.reset();
}

std::shared_ptr<callback_cookie_wrapper> register_on_exit_callback(std::function<void()> callable, HMODULE module,
                                                                  unsigned int priority) {
  auto data = std::make_shared<callback_data>(callback_data{std::move(callable)});
  // A null module name means the process's executable, so the lookup finds the program's export
  // even when this code runs in a DLL.
  auto connector = reinterpret_cast<register_connector_fn>(
      GetProcAddress(GetModuleHandleW(nullptr), "onexit_register_connector_korvane_2"));
  if (connector == nullptr)
    throw exit_callback_not_found_exception(-1, "onexit_register_connector_korvane_2 export not found");
  callback_cookie_holder_ifc* holder = connector(&call_module_callable, data.get(), module, priority);
  if (holder == nullptr) return {};
  try {
    return std::make_shared<callback_cookie_wrapper>(holder, std::move(data));
  } catch (...) {
    // The wrapper does not exist yet, so the registration must be undone here, while the data it
    // points to is still alive.
    holder->release();
    throw;
  }
}

namespace detail {

mi::destruction_callback_cookie on_exit_callback_store::add(std::function<void()> callable, HMODULE module,
                                                           std::int32_t priority) {
  // Ids start at 1 because 0 marks an empty cookie.
  const std::int32_t id = next_id_.fetch_add(1) + 1;
  mi::destruction_callback_cookie cookie{id, weak_from_this()};
  if (cookie.owner.expired()) throw std::bad_weak_ptr();
  section_lock hold(lock_);
  // The first entry whose priority is not greater: newer entries precede older ones of equal priority.
  auto place = std::partition_point(pending_.begin(), pending_.end(),
                                    [priority](const entry& e) { return e.priority > priority; });
  // With pending priorities 30, 20, 20, 10, a new 20 goes in at index 1, ahead of both older ones.
  pending_.insert(place, entry{std::move(callable), module, priority, id});
  return cookie;
}

void on_exit_callback_store::Unregister(mi::destruction_callback_cookie& cookie) {
  if (cookie.id != 0) {
    std::vector<entry> removed;  // destroyed outside the lock
    {
      section_lock hold(lock_);
      auto take = [&](std::vector<entry>& list) {
        auto first = std::stable_partition(list.begin(), list.end(), [&](const entry& e) { return e.id != cookie.id; });
        std::move(first, list.end(), std::back_inserter(removed));
        list.erase(first, list.end());
      };
      take(pending_);
      // An id is in one list at a time, so the run list is searched only when nothing was pending.
      if (removed.empty()) take(run_);
    }
  }
  cookie.id = 0;
  cookie.owner.reset();
}

void on_exit_callback_store::run_all() {
  for (;;) {
    entry current;
    {
      section_lock hold(lock_);
      if (pending_.empty()) return;
      // The copy keeps the callable alive while it runs, even if the callback unregisters itself
      // and its entry leaves the run list. The lock is dropped before the call, so callbacks may
      // add or remove others, and the next turn sees the change.
      current = pending_.front();
      run_.push_back(std::move(pending_.front()));
      pending_.erase(pending_.begin());
    }
    module_pin pin(current.module);
    current.callable();
  }
}

std::vector<std::int32_t> on_exit_callback_store::pending_ids() {
  section_lock hold(lock_);
  std::vector<std::int32_t> ids;
  for (const entry& e : pending_) ids.push_back(e.id);
  return ids;
}

std::shared_ptr<on_exit_callback_store> get_on_exit_callback_store() {
  if (auto* slot = g_store.load(std::memory_order_acquire)) return *slot;
  auto* fresh = new std::shared_ptr<on_exit_callback_store>(std::make_shared<on_exit_callback_store>());
  std::shared_ptr<on_exit_callback_store>* expected = nullptr;
  // When two threads race, the loser deletes its own store and returns the winner's, which the
  // failed exchange left in `expected`. Only the winner goes on to push the exit action.
  if (!g_store.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return *expected;
  }
  kvn::main::impl::at_exit_action_node::push([] {
    if (auto* slot = g_store.load(std::memory_order_acquire)) {
      std::shared_ptr<on_exit_callback_store> store = *slot;
      store->run_all();
    }
  });
  return *fresh;
}

}  // namespace detail
}  // namespace kvn::storage
