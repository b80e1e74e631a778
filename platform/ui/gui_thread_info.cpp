/*
 * Answers two questions from the shared window registry: which window of a thread or of the
 * process is active, and whether a window's thread has stopped pumping. Both queries hold the
 * registry's lock just for the lookup. The hang test then reads the queue's atomics, which
 * messages.cpp stamps through the same replaceable clock, so the two ticks it subtracts are
 * comparable.
 */
#include "platform/ui/gui_thread_info.h"

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/errors.h"
#include "platform/system/system_time.h"
#include "platform/ui/detail/window_registry.h"

using namespace kvn::platform;

namespace {

// A thread that neither waits for input nor looked at its queue for this long hangs.
constexpr DWORD hung_after_ms = 5000;

std::atomic<DWORD (*)()> g_clock{nullptr};

}  // namespace

namespace kvn::platform {

DWORD (*set_message_clock_for_testing(DWORD (*clock)()))() { return g_clock.exchange(clock); }

namespace detail {

DWORD message_clock() {
  const auto clock = g_clock.load();
  return clock != nullptr ? clock() : GetTickCount();
}

}  // namespace detail
}  // namespace kvn::platform

BOOL GetGUIThreadInfo(DWORD thread_id, PGUITHREADINFO info) {
  if (info == nullptr || info->cbSize != sizeof(GUITHREADINFO)) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (thread_id != 0) {
    struct stat status{};
    // Linux lists a process's live threads under /proc/self/task, so a thread without a queue
    // passes and gets a null window.
    if (::stat(("/proc/self/task/" + std::to_string(thread_id)).c_str(), &status) != 0)
      return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  }
  HWND active = nullptr;
  {
    detail::window_registry& registry = detail::window_registry::instance();
    std::lock_guard hold(registry.lock);
    if (thread_id == 0) {
      active = registry.foreground;
    } else if (auto it = registry.queues.find(thread_id); it != registry.queues.end()) {
      if (const auto queue = it->second.lock()) active = queue->active;
    }
  }
  *info = GUITHREADINFO{};
  info->cbSize = sizeof(GUITHREADINFO);
  info->hwndActive = active;
  info->hwndFocus = active;
  return TRUE;
}

BOOL IsHungAppWindow(HWND window) {
  std::shared_ptr<detail::message_queue> queue;
  {
    detail::window_registry& registry = detail::window_registry::instance();
    std::lock_guard hold(registry.lock);
    auto record = registry.find_locked(window);
    if (!record || !record->top_level) return FALSE;
    queue = record->queue;
  }
  if (queue->waiting_for_input.load() > 0) return FALSE;
  // Unsigned subtraction survives the counter's wrap: from 0xFFFFF000 to 0x388 is 4096 + 904 =
  // 5000 ms, just enough to hang.
  return detail::message_clock() - queue->last_pump.load() >= hung_after_ms ? TRUE : FALSE;
}
