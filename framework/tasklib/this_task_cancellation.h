// The process's this-task cancellation: per system thread, the stack of
// runnables the thread is running (outermost first), through which code inside a
// task checks for cancellation, sleeps cancellably and registers callbacks.
// Operations on a thread that runs no runnable are harmless (null, false,
// nothing; `sleep` is a plain Sleep).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "framework/core/critical_section.h"
#include "framework/tasklib/cancellation.h"
#include "framework/tasklib/sleep_ifc.h"
#include "platform/loader/module.h"

namespace kvn::tasklib {

class this_task_cancellation_ifc : public versioned_ifc {
 public:
  static constexpr interface_id id{0x4424b6d197ccb008ULL, 0x5aff24df8c31868bULL};

  virtual void push(cancellation_ifc* scope) = 0;
  virtual void pop(cancellation_ifc* scope) = 0;
  virtual cancellation_ifc* outermost() = 0;
  virtual cancellation_ifc* innermost() = 0;
  virtual bool in_runnable() = 0;
  virtual bool is_canceled() = 0;
  virtual bool cancel_innermost() = 0;
  virtual void add_callback_to_all(cancellation_callback* callback) = 0;
  virtual void remove_callback_from_all(cancellation_callback* callback) = 0;
  // True when the thread is cancelled (before or after the sleep).
  virtual bool sleep(std::uint32_t milliseconds) = 0;
};

class this_task_cancellation_ifc_2 : public this_task_cancellation_ifc {
 public:
  static constexpr interface_id id{0x47f059d11fe2fcb4ULL, 0xe06bdd024aebbd8aULL};
  // The first scope of the thread, outermost first, that is a task-library thread.
  virtual sleep_ifc* get_sleep() = 0;
};

class this_task_cancellation_ifc_3 : public this_task_cancellation_ifc_2 {
 public:
  static constexpr interface_id id{0x42e8abca9d0c5cd1ULL, 0xb40ee8deb26a63a8ULL};
  virtual bool contains(cancellation_ifc* scope) = 0;
};

namespace cancelation_ifc_impl {

class this_task_cancellation final : public this_task_cancellation_ifc_3 {
 public:
  this_task_cancellation();
  void* query_interface(const interface_id& id) override;
  void push(cancellation_ifc* scope) override;
  void pop(cancellation_ifc* scope) override;
  cancellation_ifc* outermost() override;
  cancellation_ifc* innermost() override;
  bool in_runnable() override;
  bool is_canceled() override;
  bool cancel_innermost() override;
  void add_callback_to_all(cancellation_callback* callback) override;
  void remove_callback_from_all(cancellation_callback* callback) override;
  bool sleep(std::uint32_t milliseconds) override;
  sleep_ifc* get_sleep() override;
  bool contains(cancellation_ifc* scope) override;

 private:
  // The calling thread's scopes, or null. Only the owning thread changes its
  // vector, so it is walked without the lock.
  std::vector<cancellation_ifc*>* own_scopes();
  // Remembers, for the calling thread, where its scopes are (null: none).
  void remember_own_scopes(std::vector<cancellation_ifc*>* scopes) noexcept;

  // Tells this object apart from earlier ones in the threads' remembered
  // lookups (an address could be reused).
  const std::uint64_t serial_;
  kvn::threading::critical_section lock_;
  std::map<std::uint32_t, std::vector<cancellation_ifc*>> scopes_;
};

// The process-wide record: an already loaded "tasks.dll" (with a reference),
// its this-task cancellation when it exports one, and the own object.
struct this_task_cancellation_instance {
  this_task_cancellation_instance();
  ~this_task_cancellation_instance();
  this_task_cancellation_instance(const this_task_cancellation_instance&) = delete;
  this_task_cancellation_instance& operator=(const this_task_cancellation_instance&) = delete;

  // The foreign object when present, else the own one.
  this_task_cancellation_ifc* current() noexcept {
    return foreign != nullptr ? foreign : static_cast<this_task_cancellation_ifc*>(&own);
  }

  HMODULE library = nullptr;
  this_task_cancellation_ifc* foreign = nullptr;
  this_task_cancellation own;
};

// Creates the record on first use (lifetime singleton of longevity 200).
this_task_cancellation_instance& get_this_task_cancellation_instance();

}  // namespace cancelation_ifc_impl

// The process's this-task cancellation.
inline this_task_cancellation_ifc& this_task_cancellation() {
  return *cancelation_ifc_impl::get_this_task_cancellation_instance().current();
}

}  // namespace kvn::tasklib
