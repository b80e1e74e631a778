/*
 * Moves messages between the threads of the process through one queue per thread. Posting appends
 * to the owner's queue and returns; sending calls the procedure directly on the owner thread, or
 * else leaves a shared record in the owner's queue and waits on the sender's own queue for the
 * reply. GetMessageW and PeekMessageW share one path, which runs sent messages first, then
 * callbacks, then looks for a posted message and last for the quit request. Procedures and
 * callbacks are called with no lock held, so they may post, send or destroy windows themselves.
 */
#include "platform/ui/messages.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/case_fold.h"
#include "platform/base/errors.h"
#include "platform/system/system_time.h"
#include "platform/threads/thread.h"
#include "platform/ui/detail/window_registry.h"
#include "platform/ui/gui_thread_info.h"

namespace {

using kvn::platform::fail_with;
using kvn::platform::detail::message_queue;
using kvn::platform::detail::sent_message;
using kvn::platform::detail::window_registry;

constexpr UINT first_registered_message = 0xC000;
constexpr UINT last_registered_message = 0xFFFF;
// The filter window that selects thread messages only.
HWND const thread_messages_only = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1));

std::atomic<DWORD> g_send_bound{60000};

// An id is a position in the vector, so names are only appended; removing or reordering one would
// change ids already handed out.
struct message_names {
  std::mutex lock;
  std::vector<std::wstring> folded;  // index + first_registered_message is the id
};

message_names& names() {
  // Never deleted, so that a registration made while the process exits still finds the table.
  static message_names* const table = new message_names;
  return *table;
}

bool matches(const MSG& msg, HWND window, UINT filter_min, UINT filter_max) {
  if (window == thread_messages_only) {
    if (msg.hwnd != nullptr) return false;
  } else if (window != nullptr && msg.hwnd != window) {
    return false;
  }
  // Both bounds 0 switch the range test off; 0x100 and 0 is an empty range that matches nothing.
  if (filter_min == 0 && filter_max == 0) return true;
  return msg.message >= filter_min && msg.message <= filter_max;
}

// A filter window must be null, the thread-messages marker or a window.
bool valid_filter(HWND window) { return window == nullptr || window == thread_messages_only || IsWindow(window); }

MSG make_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  MSG msg{};
  msg.hwnd = window;
  msg.message = message;
  msg.wParam = wparam;
  msg.lParam = lparam;
  // The system's tick, not the replaceable clock, which serves the hang test alone.
  msg.time = GetTickCount();
  return msg;
}

enum class take_result { none, message, quit };

// Runs the messages sent to the thread, then looks for a posted message or the
// quit request (taken when `remove`).
take_result take_message(message_queue& queue, LPMSG msg, HWND window, UINT filter_min, UINT filter_max, bool remove,
                         std::uint64_t* arrivals_seen, std::unique_lock<std::mutex>& hold) {
  // Stamped before any procedure runs, so one that never returns lets the thread count as hung 5
  // seconds from here.
  queue.last_pump = kvn::platform::detail::message_clock();
  while (kvn::platform::detail::run_one_sent_message(queue)) {
  }
  kvn::platform::detail::run_callbacks(queue);
  // The lock goes out to the caller through `hold`: GetMessageW can then wait on the queue with no
  // gap after this search.
  hold = std::unique_lock(queue.lock);
  // Read under the same lock as the search below, so an arrival after the search makes the count
  // differ from this copy.
  if (arrivals_seen != nullptr) *arrivals_seen = queue.arrivals;
  for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
    if (!matches(*it, window, filter_min, filter_max)) continue;
    *msg = *it;
    if (remove) queue.posted.erase(it);
    return msg->message == WM_QUIT ? take_result::quit : take_result::message;
  }
  // Looked at after the posted messages and without the filters, so a quit is reported even while
  // posted messages that don't match stay queued.
  if (queue.quit) {
    *msg = make_message(nullptr, WM_QUIT, static_cast<WPARAM>(queue.quit_code), 0);
    if (remove) queue.quit = false;
    return take_result::quit;
  }
  return take_result::none;
}

// Waits in the calling thread for the reply to `message`, running the messages
// sent to it meanwhile unless `block`. 0, or the Win32 error.
DWORD wait_for_reply(message_queue& own, sent_message& message, bool block, UINT timeout, LRESULT& result) {
  // One deadline for the whole wait: wake-ups and messages run meanwhile don't restart it. A
  // timeout of 0xFFFFFFFF is about 49.7 days, not endless.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  std::unique_lock hold(own.lock);
  for (;;) {
    // Tested first on each pass, since the reply can arrive while the lock is released to run a
    // message below.
    if (message.done) {
      result = message.result;
      return message.error;
    }
    if (!block && !own.incoming.empty()) {
      // The procedure may post or send to this very thread, which needs this lock.
      hold.unlock();
      try {
        kvn::platform::detail::run_one_sent_message(own);
      } catch (...) {
        // The procedure's exception ends this send too: withdrawn, a message not
        // yet taken never runs after its sender has gone on.
        int expected = sent_message::pending;
        message.state.compare_exchange_strong(expected, sent_message::withdrawn);
        throw;
      }
      hold.lock();
      continue;
    }
    // A reply that lands just as the wait expires still counts: `done` is then set and the next
    // pass returns it. Other wake-ups, such as a posted message, only lead to another pass.
    if (own.wake.wait_until(hold, deadline) == std::cv_status::timeout && !message.done) {
      // Not taken yet: withdrawn, it never runs. Taken: it runs on without the caller.
      int expected = sent_message::pending;
      message.state.compare_exchange_strong(expected, sent_message::withdrawn);
      return ERROR_TIMEOUT;
    }
  }
}

// SendMessageW and SendMessageTimeoutW: 0, or the Win32 error.
DWORD send_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam, bool block, UINT timeout,
                   LRESULT& result) {
  std::shared_ptr<message_queue> owner;
  {
    window_registry& registry = window_registry::instance();
    std::lock_guard hold(registry.lock);
    auto record = registry.find_locked(window);
    if (!record) return ERROR_INVALID_WINDOW_HANDLE;
    // `owner` stays null for the calling thread's own window, which selects the direct call after
    // the lock is released.
    if (record->thread_id != GetCurrentThreadId()) owner = record->queue;
  }
  if (!owner) return kvn::platform::detail::call_procedure_on_owner(window, message, wparam, lparam, result);

  // Fetched before the registry's lock is taken below, since a first use registers the new queue
  // in the registry.
  std::shared_ptr<message_queue> own = kvn::platform::detail::current_queue();
  // Shared rather than on the stack: after a timeout the owner may still be running the message
  // when this call has returned.
  auto sent = std::make_shared<sent_message>();
  sent->window = window;
  sent->message = message;
  sent->wparam = wparam;
  sent->lparam = lparam;
  sent->sender = own;
  {
    // Under the registry's lock, so that a window removed meanwhile takes the
    // message with it (or it is refused here).
    window_registry& registry = window_registry::instance();
    std::lock_guard hold(registry.lock);
    auto record = registry.find_locked(window);
    // The lock was released since the first lookup, so the window may have gone in between.
    if (!record || record->queue != owner) return ERROR_INVALID_WINDOW_HANDLE;
    std::lock_guard hold_owner(owner->lock);
    if (owner->ended) return ERROR_INVALID_WINDOW_HANDLE;
    owner->incoming.push_back(sent);
    ++owner->arrivals;
    owner->wake.notify_all();
  }
  // Both locks are released by now; the owner needs its queue's lock to take the message.
  return wait_for_reply(*own, *sent, block, timeout, result);
}

}  // namespace

UINT RegisterWindowMessageW(LPCWSTR name) {
  if (name == nullptr || name[0] == L'\0') return fail_with(ERROR_INVALID_PARAMETER, UINT{0});
  const std::wstring folded = kvn::platform::fold_case(std::wstring_view(name));
  message_names& table = names();
  // Held over the search and the append, so two threads registering one new name get the same id.
  std::lock_guard hold(table.lock);
  for (std::size_t i = 0; i < table.folded.size(); ++i)
    if (table.folded[i] == folded) return first_registered_message + static_cast<UINT>(i);
  // 0xFFFF - 0xC000 is 16383, so the table is full at 16384 names; the last one added got 0xC000 +
  // 16383 = 0xFFFF.
  if (table.folded.size() > last_registered_message - first_registered_message)
    return fail_with(ERROR_NOT_ENOUGH_MEMORY, UINT{0});
  table.folded.push_back(folded);
  return first_registered_message + static_cast<UINT>(table.folded.size() - 1);
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (window == nullptr) return PostThreadMessageW(GetCurrentThreadId(), message, wparam, lparam);
  window_registry& registry = window_registry::instance();
  std::lock_guard hold(registry.lock);
  auto record = registry.find_locked(window);
  if (!record) return fail_with(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  const DWORD error = kvn::platform::detail::post_locked(*record->queue, make_message(window, message, wparam, lparam));
  return error == 0 ? TRUE : fail_with(error, FALSE);
}

BOOL PostThreadMessageW(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam) {
  // Creates the caller's queue if need be, so a thread can post to itself before any other message
  // call. Another thread without a queue is an error.
  if (thread_id == GetCurrentThreadId()) kvn::platform::detail::current_queue();
  window_registry& registry = window_registry::instance();
  std::lock_guard hold(registry.lock);
  auto it = registry.queues.find(thread_id);
  std::shared_ptr<message_queue> queue = it == registry.queues.end() ? nullptr : it->second.lock();
  if (!queue) return fail_with(ERROR_INVALID_THREAD_ID, FALSE);
  DWORD error = kvn::platform::detail::post_locked(*queue, make_message(nullptr, message, wparam, lparam));
  // The caller named a thread, not a window, so the queue's refusal is reported in those terms.
  if (error == ERROR_INVALID_WINDOW_HANDLE) error = ERROR_INVALID_THREAD_ID;
  return error == 0 ? TRUE : fail_with(error, FALSE);
}

void PostQuitMessage(int exit_code) {
  std::shared_ptr<message_queue> queue = kvn::platform::detail::current_queue();
  std::lock_guard hold(queue->lock);
  // A flag rather than a queued message: a full queue can't refuse it, and a second call before it
  // is taken replaces the exit code.
  queue->quit = true;
  queue->quit_code = exit_code;
  ++queue->arrivals;
  queue->wake.notify_all();
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  LRESULT result = 0;
  // Not blocking: the caller runs messages sent to it while it waits, so two threads sending to
  // each other both get their answers. A result of 0 may also be the procedure's own answer.
  const DWORD error = send_message(window, message, wparam, lparam, false, kvn::platform::send_message_bound(), result);
  return error == 0 ? result : fail_with(error, LRESULT{0});
}

LRESULT SendMessageTimeoutW(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT flags, UINT timeout,
                            PDWORD_PTR result) {
  if ((flags & ~(SMTO_BLOCK | SMTO_ABORTIFHUNG)) != 0) return fail_with(ERROR_NOT_SUPPORTED, LRESULT{0});
  LRESULT answer = 0;
  const DWORD error = send_message(window, message, wparam, lparam, (flags & SMTO_BLOCK) != 0, timeout, answer);
  if (error != 0) return fail_with(error, LRESULT{0});
  // Written on success only; after a failure the caller's variable keeps its value.
  if (result != nullptr) *result = static_cast<DWORD_PTR>(answer);
  return TRUE;
}

BOOL GetMessageW(LPMSG msg, HWND window, UINT filter_min, UINT filter_max) {
  if (msg == nullptr) return fail_with(ERROR_INVALID_PARAMETER, BOOL{-1});
  if (!valid_filter(window)) return fail_with(ERROR_INVALID_WINDOW_HANDLE, BOOL{-1});
  std::shared_ptr<message_queue> queue = kvn::platform::detail::current_queue();
  // Inside GetMessageW the thread waits for input: its windows don't hang.
  struct waiting_for_input {
    message_queue& queue;
    explicit waiting_for_input(message_queue& q) : queue(q) { ++queue.waiting_for_input; }
    ~waiting_for_input() {
      // Stamped before the count drops: a hang test that sees the count at zero then finds a fresh
      // tick, not the one from before a long wait.
      queue.last_pump = kvn::platform::detail::message_clock();
      --queue.waiting_for_input;
    }
  } waiting{*queue};
  for (;;) {
    // Declared inside the loop, so the queue's lock is released before the next pass runs
    // procedures.
    std::unique_lock<std::mutex> hold;
    std::uint64_t seen = 0;
    switch (take_message(*queue, msg, window, filter_min, filter_max, true, &seen, hold)) {
      case take_result::message:
        return TRUE;
      case take_result::quit:
        return FALSE;
      case take_result::none:
        break;
    }
    // A posted message that fails the filters is already in `seen`, so it doesn't keep the loop
    // spinning. The two other tests are needed for a sent message or reply that came after those
    // were run but before the count was read: `seen` includes it, and the count alone would sleep
    // past it.
    queue->wake.wait(hold, [&] {
      return queue->arrivals != seen || !queue->incoming.empty() || !queue->callbacks.empty();
    });
  }
}

BOOL PeekMessageW(LPMSG msg, HWND window, UINT filter_min, UINT filter_max, UINT remove) {
  if (msg == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if ((remove & ~(PM_REMOVE | PM_NOYIELD)) != 0) return fail_with(ERROR_NOT_SUPPORTED, FALSE);
  if (!valid_filter(window)) return fail_with(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  std::shared_ptr<message_queue> queue = kvn::platform::detail::current_queue();
  std::unique_lock<std::mutex> hold;
  // A quit counts as a message here: TRUE with WM_QUIT in `msg`, where GetMessageW returns 0.
  // Without PM_REMOVE the message or quit request stays for the next call. PM_NOYIELD is accepted
  // and changes nothing.
  return take_message(*queue, msg, window, filter_min, filter_max, (remove & PM_REMOVE) != 0, nullptr, hold) !=
                 take_result::none
             ? TRUE
             : FALSE;
}

BOOL SendMessageCallbackW(HWND window, UINT message, WPARAM wparam, LPARAM lparam, SENDASYNCPROC callback,
                          ULONG_PTR data) {
  std::shared_ptr<message_queue> owner;
  {
    window_registry& registry = window_registry::instance();
    std::lock_guard hold(registry.lock);
    auto record = registry.find_locked(window);
    if (!record) return fail_with(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    if (record->thread_id != GetCurrentThreadId()) owner = record->queue;
  }
  if (!owner) {
    // The calling thread's own window: the procedure, then the callback, right away.
    LRESULT result = 0;
    const DWORD error = kvn::platform::detail::call_procedure_on_owner(window, message, wparam, lparam, result);
    if (error != 0) return fail_with(error, FALSE);
    if (callback != nullptr) callback(window, message, data, result);
    return TRUE;
  }
  auto sent = std::make_shared<sent_message>();
  sent->window = window;
  sent->message = message;
  sent->wparam = wparam;
  sent->lparam = lparam;
  // The reply is addressed to this queue, so the calling thread has to look at its messages again
  // for the callback to run.
  sent->sender = kvn::platform::detail::current_queue();
  sent->callback = callback;
  sent->callback_data = data;
  window_registry& registry = window_registry::instance();
  std::lock_guard hold(registry.lock);
  auto record = registry.find_locked(window);
  // Looked up again, as in send_message: the window may have been removed since the first lookup.
  if (!record || record->queue != owner) return fail_with(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  std::lock_guard hold_owner(owner->lock);
  if (owner->ended) return fail_with(ERROR_INVALID_WINDOW_HANDLE, FALSE);
  owner->incoming.push_back(std::move(sent));
  ++owner->arrivals;
  owner->wake.notify_all();
  return TRUE;
}

LRESULT DispatchMessageW(const MSG* msg) {
  if (msg == nullptr) return fail_with(ERROR_INVALID_PARAMETER, LRESULT{0});
  // A thread message has no procedure to call, which is no error.
  if (msg->hwnd == nullptr) return 0;
  LRESULT result = 0;
  const DWORD error =
      kvn::platform::detail::call_procedure_on_owner(msg->hwnd, msg->message, msg->wParam, msg->lParam, result);
  return error == 0 ? result : fail_with(error, LRESULT{0});
}

namespace kvn::platform {

// Affects sends that start later; one already waiting keeps the deadline it computed.
DWORD set_send_message_bound(DWORD milliseconds) { return g_send_bound.exchange(milliseconds); }
DWORD send_message_bound() { return g_send_bound.load(); }

}  // namespace kvn::platform
