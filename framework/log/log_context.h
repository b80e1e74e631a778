// The per-thread log context: components joined by "::" that prefix every record
// the thread writes ("{A::B} text"). The thread-local slot that holds it is one per
// process, shared by every image through the process-local storage entry
// "kvn::log::context::TlsIndex".
#pragma once

#include <string_view>

namespace kvn::log {

namespace context {

// Name of the process-local storage entry holding the slot index.
inline constexpr std::string_view tls_index_entry = "kvn::log::context::TlsIndex";

// Appends `name` to the calling thread's context. Returns false, leaving the
// context unchanged, when no slot can be had, memory runs out or the slot cannot
// be set.
bool push(const char* name) noexcept;
// Undoes the push that returned `pushed` (true), then sets it to false; does
// nothing when it is false.
void pop(bool& pushed) noexcept;

// Pushes a component for its scope.
class scope {
 public:
  explicit scope(const char* name) noexcept : pushed_(push(name)) {}
  ~scope() { pop(pushed_); }
  scope(const scope&) = delete;
  scope& operator=(const scope&) = delete;
  bool pushed() const noexcept { return pushed_; }

 private:
  bool pushed_;
};

}  // namespace context

namespace detail {
// The calling thread's context (empty when none). Only looks the shared slot
// index up; never allocates one.
std::string_view current_context() noexcept;
}  // namespace detail

}  // namespace kvn::log
