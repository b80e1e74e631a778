// The main program's exported connectors, through which modules loaded into the
// process share its heap and its exit order: the allocate and deallocate
// connectors of the process-local storage and the registration of on-exit
// callbacks. The at-exit list's unload hook `on_korvane_dll_unload` is exported
// beside them (framework/core/at_exit_actions.h). A program exports them with
// kvn_export_connectors() in CMake (framework/core/CMakeLists.txt).
//
// On-exit callbacks run in the program's exit sequence, highest priority first
// (newer before older among equal priorities), each while its module is pinned.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "framework/core/destruction_callback_cookie.h"
#include "framework/core/exceptions.h"
#include "platform/sync/sync_critical_section.h"
#include "platform/base/win_types.h"

namespace kvn::storage {

// What the registration export returns; crosses images, so only virtual calls.
class callback_cookie_holder_ifc {
 public:
  virtual ~callback_cookie_holder_ifc() = default;
  // Destroys the holder (in the image that made it), which unregisters the callback.
  virtual void release() = 0;
  virtual std::uint32_t id() const = 0;
};

class callback_cookie_holder final : public callback_cookie_holder_ifc {
 public:
  callback_cookie_holder() = default;
  ~callback_cookie_holder() override;
  void release() override { delete this; }
  std::uint32_t id() const override { return static_cast<std::uint32_t>(cookie.id); }

  mi::destruction_callback_cookie cookie;
};

// A module's callable, passed to the program as the callback's data.
struct callback_data {
  std::function<void()> callable;
};

// Held by the module: destroying it unregisters the callback.
class callback_cookie_wrapper {
 public:
  callback_cookie_wrapper(callback_cookie_holder_ifc* holder, std::shared_ptr<callback_data> data) noexcept
      : holder_(holder), data_(std::move(data)) {}
  ~callback_cookie_wrapper();
  callback_cookie_wrapper(const callback_cookie_wrapper&) = delete;
  callback_cookie_wrapper& operator=(const callback_cookie_wrapper&) = delete;

 private:
  std::atomic<callback_cookie_holder_ifc*> holder_;
  std::shared_ptr<callback_data> data_;
};

// The main program does not export the registration connector.
class exit_callback_not_found_exception : public kvn::exceptions::error {
 public:
  using error::error;
};

// Registers `callable` with the main program's on-exit store for `module` at
// `priority`. Empty pointer when the program's statics are not initialised yet;
// throws exit_callback_not_found_exception when the program has no connector.
std::shared_ptr<callback_cookie_wrapper> register_on_exit_callback(std::function<void()> callable, HMODULE module,
                                                                  unsigned int priority);

namespace detail {

// The program's on-exit callbacks. Its cookies are the module lifetime registry's
// (framework/core/destruction_callback_cookie.h), the store their owner.
class on_exit_callback_store final : public mi::destruction_callback_owner,
                                     public std::enable_shared_from_this<on_exit_callback_store> {
 public:
  on_exit_callback_store() noexcept { InitializeCriticalSection(&lock_); }
  ~on_exit_callback_store() override { DeleteCriticalSection(&lock_); }
  on_exit_callback_store(const on_exit_callback_store&) = delete;
  on_exit_callback_store& operator=(const on_exit_callback_store&) = delete;

  // Adds a callback; std::bad_weak_ptr when the store is being destroyed.
  mi::destruction_callback_cookie add(std::function<void()> callable, HMODULE module, std::int32_t priority);
  // Removes the cookie's callback (pending or already run) and empties the cookie.
  void Unregister(mi::destruction_callback_cookie& cookie) override;
  // Runs the pending callbacks, highest priority first, until none is left.
  // Throws kvn::exceptions::error "Provided module is invalid or already
  // unloaded" when a callback's module is gone, and what a callback throws.
  void run_all();

  // Ids of the pending callbacks, in run order.
  std::vector<std::int32_t> pending_ids();

 private:
  struct entry {
    std::function<void()> callable;
    HMODULE module;
    std::int32_t priority;
    std::int32_t id;
  };

  CRITICAL_SECTION lock_;
  std::atomic<std::int32_t> next_id_{0};
  std::vector<entry> pending_;
  std::vector<entry> run_;
};

// The program's store, created on first use; its creator also adds, once, the
// action that runs it to the main program's exit list.
std::shared_ptr<on_exit_callback_store> get_on_exit_callback_store();

}  // namespace detail
}  // namespace kvn::storage

extern "C" {
void* kvn_process_storage_allocate_connector(HANDLE heap, DWORD flags, SIZE_T bytes);
BOOL kvn_process_storage_deallocate_connector(HANDLE heap, DWORD flags, void* block);
kvn::storage::callback_cookie_holder_ifc* onexit_register_connector_korvane_2(void (*callback)(void*),
                                                                             kvn::storage::callback_data* data,
                                                                             HINSTANCE module, unsigned int priority);
}
