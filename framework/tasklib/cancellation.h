// Cooperative cancellation: `cancellation_ifc` (cancel, query, callbacks) and
// its state `cancellation_base`, the base of every runnable. Cancelling sets the
// flag once and runs the registered callbacks on the cancelling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "framework/core/critical_section.h"
#include "framework/tasklib/versioned_ifc.h"

namespace kvn::tasklib {

class cancellation_ifc;

// A callback registered on a cancellation. Owned by whoever registered it, who
// keeps it alive until it is removed.
class cancellation_callback {
 public:
  virtual void on_canceled(cancellation_ifc* source) = 0;

 protected:
  ~cancellation_callback() = default;
};

class cancellation_ifc : public versioned_ifc {
 public:
  static constexpr interface_id id{0x4bf36fc269befb91ULL, 0xd9be2732f0a1bfb2ULL};

  // True when the object was already cancelled before this call.
  virtual bool cancel() = 0;
  virtual bool is_canceled() = 0;
  // Appends `callback` (duplicates are kept).
  virtual void add_cancellation_callback(cancellation_callback* callback) = 0;
  // Removes the first entry equal to `callback`; nothing when absent.
  virtual void remove_cancellation_callback(cancellation_callback* callback) = 0;
};

class cancellation_base : public cancellation_ifc {
 public:
  cancellation_base() = default;
  cancellation_base(const cancellation_base&) = delete;
  cancellation_base& operator=(const cancellation_base&) = delete;

  void* query_interface(const interface_id& id) override;
  // Sets the flag once; the first call runs every callback still registered, in
  // registration order, under the state's (re-entrant) lock. A callback that
  // throws ends the walk and the exception leaves `cancel`; the state stays
  // cancelled.
  bool cancel() override;
  bool is_canceled() override { return canceled_.load() != 0; }
  void add_cancellation_callback(cancellation_callback* callback) override;
  void remove_cancellation_callback(cancellation_callback* callback) override;

 private:
  std::atomic<std::int32_t> canceled_{0};
  kvn::threading::critical_section lock_;
  std::vector<cancellation_callback*> callbacks_;
};

}  // namespace kvn::tasklib
