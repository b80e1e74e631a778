// The layer's threads that run until the process ends (pool workers, wait threads,
// watchers): detached, never joined.
#pragma once

#include <thread>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace kvn::platform::detail {

// Starts `run(args...)` on a detached thread that may run until the process ends. Its
// start state is then held by that thread alone, where the leak checker at exit may not
// find the pointer: that one allocation is exempt, as it is no leak. Throws what
// std::thread throws.
template <class Run, class... Args>
void start_lifelong_thread(Run&& run, Args&&... args) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan::ScopedDisabler start_state_lives_with_the_thread;
#endif
  std::thread(std::forward<Run>(run), std::forward<Args>(args)...).detach();
}

}  // namespace kvn::platform::detail
