// What the calling thread waited for the layer's locks between processes (the gates'
// lines and their in-process queues): the longest single wait since the thread last
// cleared it. A benchmark clears it before a call and reads it after, to tell how much
// of a slow call was a wait for a lock and how much the work done once it was held.
#pragma once

#include <chrono>

namespace kvn::platform::detail {

// Notes one wait of the calling thread (from the call's first try to its return).
void note_lock_wait(std::chrono::nanoseconds waited) noexcept;
// The longest wait noted since the last clear, and clears it.
std::chrono::nanoseconds take_longest_lock_wait() noexcept;

// Notes the wait of the calling thread from the making of this to its end.
class noted_lock_wait {
 public:
  noted_lock_wait() = default;
  noted_lock_wait(const noted_lock_wait&) = delete;
  noted_lock_wait& operator=(const noted_lock_wait&) = delete;
  ~noted_lock_wait() { note_lock_wait(std::chrono::steady_clock::now() - began_); }

 private:
  std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
};

}  // namespace kvn::platform::detail
