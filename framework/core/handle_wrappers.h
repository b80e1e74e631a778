// Owning wrappers of Windows handles: each closes its handle exactly once, on
// reset or destruction, unless it holds the traits' invalid value. The close
// function's result is ignored.
#pragma once

#include <memory>
#include <utility>

#include "platform/files/find.h"
#include "platform/base/handle_table.h"
#include "platform/base/win_types.h"

namespace kvn::wrappers {

namespace detail {

// Kernel handles whose invalid value is null (events, threads, processes, ...).
struct traits_basic_win_handle {
  static HANDLE invalid() noexcept { return nullptr; }
  static void close(HANDLE handle) noexcept { CloseHandle(handle); }
};

// File handles, whose invalid value is INVALID_HANDLE_VALUE.
struct traits_file_handle {
  static HANDLE invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(HANDLE handle) noexcept { CloseHandle(handle); }
};

// Search handles of FindFirstFileExW, closed with FindClose.
struct traits_find_handle {
  static HANDLE invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(HANDLE handle) noexcept { FindClose(handle); }
};

}  // namespace detail

template <typename Handle, typename Traits>
class basic_handle {
 public:
  basic_handle() noexcept : handle_(Traits::invalid()) {}
  explicit basic_handle(Handle handle) noexcept : handle_(handle) {}
  ~basic_handle() { close(); }
  basic_handle(const basic_handle&) = delete;
  basic_handle& operator=(const basic_handle&) = delete;
  basic_handle(basic_handle&& other) noexcept : handle_(other.release()) {}
  basic_handle& operator=(basic_handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  Handle get() const noexcept { return handle_; }
  bool valid() const noexcept { return handle_ != Traits::invalid(); }
  explicit operator bool() const noexcept { return valid(); }

  // Closes the held handle (unless invalid) and stores the invalid value.
  void close() noexcept { reset(Traits::invalid()); }
  // Closes the held handle (unless invalid) and takes ownership of `handle`.
  void reset(Handle handle) noexcept {
    Handle old = std::exchange(handle_, handle);
    if (old != Traits::invalid()) Traits::close(old);
  }
  // Gives up ownership without closing.
  Handle release() noexcept { return std::exchange(handle_, Traits::invalid()); }

 private:
  Handle handle_;
};

using win_handle = basic_handle<HANDLE, detail::traits_basic_win_handle>;
using file_handle = basic_handle<HANDLE, detail::traits_file_handle>;
using find_handle = basic_handle<HANDLE, detail::traits_find_handle>;

// A kernel handle shared by several owners; the last one closes it. The handle
// and the reference counts are one allocation.
class basic_shared_handle {
 public:
  basic_shared_handle() = default;
  // Takes ownership of `handle` (closed by the last owner, or at once when the
  // shared holder can't be made).
  explicit basic_shared_handle(HANDLE handle) : holder_(make_holder(handle)) {}

  HANDLE get() const noexcept { return holder_ ? holder_->get() : nullptr; }
  explicit operator bool() const noexcept { return holder_ && holder_->valid(); }

  // Makes the new holder first, then lets the previous one go (closing its handle
  // when this was its last owner).
  void reset(HANDLE handle) {
    auto fresh = make_holder(handle);
    holder_.swap(fresh);
  }
  void reset() noexcept { holder_.reset(); }

 private:
  // The handle is owned from the start, so a failing allocation closes it.
  static std::shared_ptr<win_handle> make_holder(HANDLE handle) {
    win_handle owner(handle);
    auto holder = std::make_shared<win_handle>();
    holder->reset(owner.release());
    return holder;
  }

  std::shared_ptr<win_handle> holder_;
};

}  // namespace kvn::wrappers

namespace kvn {

// A file handle's owner, closed with CloseHandle unless INVALID_HANDLE_VALUE.
using file_handle_holder = wrappers::file_handle;
// A folder search's owner, closed with FindClose unless INVALID_HANDLE_VALUE.
using find_handle_holder = wrappers::find_handle;

}  // namespace kvn
