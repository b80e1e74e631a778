// Cooperative cancellation: `cancellation_ifc` (cancel, query, callbacks) and
// its state `cancellation_base`, the base of every runnable. Cancelling sets the
// flag once and runs the registered callbacks on the cancelling thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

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

namespace detail {

// Callback pointers in registration order. A task's state typically holds a
// single registration, made afresh on every run, so the first two entries live
// inside the object and only a longer list takes memory of its own.
class callback_list {
 public:
  callback_list() = default;
  callback_list(const callback_list&) = delete;
  callback_list& operator=(const callback_list&) = delete;

  cancellation_callback* const* begin() const noexcept { return data(); }
  cancellation_callback* const* end() const noexcept { return data() + size_; }
  bool contains(const cancellation_callback* callback) const noexcept;
  void push_back(cancellation_callback* callback);
  // Removes the first entry equal to `callback`; nothing when absent.
  void remove_first(const cancellation_callback* callback) noexcept;

 private:
  static constexpr std::size_t inline_capacity = 2;
  cancellation_callback* const* data() const noexcept { return heap_ ? heap_.get() : inline_; }
  cancellation_callback** data() noexcept { return heap_ ? heap_.get() : inline_; }

  cancellation_callback* inline_[inline_capacity] = {};
  std::unique_ptr<cancellation_callback*[]> heap_;
  std::size_t size_ = 0;
  std::size_t capacity_ = inline_capacity;
};

}  // namespace detail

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
  detail::callback_list callbacks_;
};

}  // namespace kvn::tasklib
