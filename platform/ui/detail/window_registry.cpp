/*
 * Tracks windows and message queues for the whole process and carries messages between threads. A
 * sent message is claimed by moving its state from pending to taken, so just one side settles it:
 * run_one_sent_message by running the window procedure, or abandon when the window or its thread
 * goes. Both finish in complete_sent, which wakes the sender or queues a reply that run_callbacks
 * later delivers. The registry's lock guards the tables, each queue's lock guards its messages,
 * and procedures and callbacks run after the locks taken here are released.
 */
#include "platform/ui/detail/window_registry.h"

#include <algorithm>
#include <utility>

#include "platform/base/detail/per_thread.h"
#include "platform/base/errors.h"
#include "platform/threads/thread.h"

namespace kvn::platform::detail {

namespace {

// Claims every sent message of `messages` that no sender has withdrawn and
// completes it with ERROR_INVALID_WINDOW_HANDLE.
void abandon(std::deque<std::shared_ptr<sent_message>>& messages) {
  // Both callers move the messages out and release the queue's lock first, because complete_sent
  // takes the sender's lock. Two ending threads that had sent to each other could otherwise each
  // hold their own lock and wait for the other's.
  for (const auto& message : messages) {
    int expected = sent_message::pending;
    if (message->state.compare_exchange_strong(expected, sent_message::taken))
      complete_sent(*message, 0, ERROR_INVALID_WINDOW_HANDLE);
  }
  messages.clear();
}

// The thread's end: its windows go without messages (their procedures can no
// longer run on it), and whoever waits on a message sent to it is released.
void end_queue(const std::shared_ptr<message_queue>& queue) {
  // Declared outside the locked block so that the records taken out of the table are released only
  // after the registry's lock is.
  std::vector<std::shared_ptr<window_record>> removed;
  window_registry& registry = window_registry::instance();
  {
    std::lock_guard hold(registry.lock);
    for (auto it = registry.windows.begin(); it != registry.windows.end();) {
      if (it->second->queue == queue) {
        deactivate_locked(registry, *it->second);
        removed.push_back(std::move(it->second));
        it = registry.windows.erase(it);
      } else {
        ++it;
      }
    }
    auto own = registry.queues.find(queue->thread_id());
    // Thread ids can be reused, so the entry may already belong to a newer thread's queue; it is
    // erased only while it still refers to this one.
    if (own != registry.queues.end() && own->second.lock() == queue) registry.queues.erase(own);
  }
  std::deque<std::shared_ptr<sent_message>> waiting;
  {
    std::lock_guard hold(queue->lock);
    // Set under the same lock that post_locked takes, so no message can be posted after the clear
    // below.
    queue->ended = true;
    queue->posted.clear();
    waiting.swap(queue->incoming);
  }
  abandon(waiting);
}

// A thread's message queue. It ends when the thread ends, releasing whoever waits on
// a message sent to the thread; the thread that ends the process keeps it, with its
// messages, through the exit handlers (per_thread.h).
struct queue_holder {
  std::shared_ptr<message_queue> queue;
  ~queue_holder() {
    if (queue) end_queue(queue);
  }
};

}  // namespace

window_registry& window_registry::instance() {
  // Never deleted, so it can still be used while static objects are being destroyed at exit.
  static window_registry* const registry = new window_registry;
  return *registry;
}

// The caller holds the registry's lock. The returned pointer keeps the record alive after that
// lock is released, even if the window is removed meanwhile.
std::shared_ptr<window_record> window_registry::find_locked(HWND window) const {
  auto it = windows.find(reinterpret_cast<std::uintptr_t>(window));
  return it == windows.end() ? nullptr : it->second;
}

HWND window_registry::add(const std::shared_ptr<window_record>& record) {
  std::lock_guard hold(lock);
  const std::uintptr_t value = next_handle_;
  // Handles only move forward: after 0x100 comes 0x110, even if the first window is already gone,
  // so an old handle does not soon name a new window.
  next_handle_ += 0x10;
  record->handle = reinterpret_cast<HWND>(value);
  windows.emplace(value, record);
  return record->handle;
}

std::shared_ptr<message_queue> current_queue() {
  queue_holder& own = per_thread<queue_holder>::get();
  if (!own.queue) {
    auto queue = std::make_shared<message_queue>(GetCurrentThreadId());
    window_registry& registry = window_registry::instance();
    std::lock_guard hold(registry.lock);
    // Replaces an entry left under the same thread id. The table holds only a weak reference, so
    // it does not keep the queue alive.
    registry.queues[queue->thread_id()] = queue;
    own.queue = std::move(queue);
  }
  return own.queue;
}

// Returns an error code, 0 for success, and leaves the last error alone. With a limit of n, the
// nth waiting message is accepted and the next refused.
DWORD post_locked(message_queue& queue, const MSG& msg) {
  std::lock_guard hold(queue.lock);
  if (queue.ended) return ERROR_INVALID_WINDOW_HANDLE;
  if (queue.posted.size() >= posted_message_limit) return ERROR_NOT_ENOUGH_QUOTA;
  queue.posted.push_back(msg);
  ++queue.arrivals;
  queue.wake.notify_all();
  return 0;
}

DWORD call_procedure_on_owner(HWND window, UINT message, WPARAM wparam, LPARAM lparam, LRESULT& result) {
  WNDPROC procedure = nullptr;
  {
    window_registry& registry = window_registry::instance();
    std::lock_guard hold(registry.lock);
    auto record = registry.find_locked(window);
    if (!record) return ERROR_INVALID_WINDOW_HANDLE;
    if (record->thread_id != GetCurrentThreadId()) return ERROR_WINDOW_OF_OTHER_THREAD;
    // Copied out so that the call below runs without the registry's lock; the procedure may itself
    // add or remove windows.
    procedure = record->procedure;
  }
  result = procedure != nullptr ? procedure(window, message, wparam, lparam)
                                : DefWindowProcW(window, message, wparam, lparam);
  return 0;
}

void complete_sent(sent_message& message, LRESULT result, DWORD error) {
  message_queue& sender = *message.sender;
  std::lock_guard hold(sender.lock);
  // With a callback, the answer travels in the sender's callback list and the message's own result
  // and error stay untouched; without one, they are filled in before done is set.
  if (message.callback != nullptr) {
    // An answer that never came (the window went) calls nothing back.
    if (error == 0 && !sender.ended) {
      sender.callbacks.push_back({message.callback, message.window, message.message, message.callback_data, result});
      ++sender.arrivals;
    }
    message.done = true;
    sender.wake.notify_all();
    return;
  }
  message.result = result;
  message.error = error;
  message.done = true;
  sender.wake.notify_all();
}

bool run_one_sent_message(message_queue& queue) {
  std::shared_ptr<sent_message> message;
  {
    std::lock_guard hold(queue.lock);
    // Withdrawn messages fail the exchange and are dropped: with two withdrawn ahead of a pending
    // one, one call removes all three and runs the third.
    while (!queue.incoming.empty() && !message) {
      std::shared_ptr<sent_message> next = std::move(queue.incoming.front());
      queue.incoming.pop_front();
      int expected = sent_message::pending;
      if (next->state.compare_exchange_strong(expected, sent_message::taken)) message = std::move(next);
    }
  }
  if (!message) return false;
  // The sender hears of the end also when the procedure throws.
  struct completion {
    sent_message& message;
    LRESULT result = 0;
    DWORD error = 0;
    // Runs on return and on a throw alike. After a throw, result and error are still 0, so the
    // sender receives 0 with no error.
    ~completion() { complete_sent(message, result, error); }
  } done{*message};
  done.error =
      call_procedure_on_owner(message->window, message->message, message->wparam, message->lparam, done.result);
  if (done.error == ERROR_WINDOW_OF_OTHER_THREAD) done.error = ERROR_INVALID_WINDOW_HANDLE;
  return true;
}

void remove_window(HWND window) {
  std::shared_ptr<window_record> record;
  window_registry& registry = window_registry::instance();
  {
    std::lock_guard hold(registry.lock);
    auto it = registry.windows.find(reinterpret_cast<std::uintptr_t>(window));
    if (it == registry.windows.end()) return;
    record = std::move(it->second);
    registry.windows.erase(it);
    deactivate_locked(registry, *record);
  }
  message_queue& queue = *record->queue;
  std::deque<std::shared_ptr<sent_message>> waiting;
  {
    std::lock_guard hold(queue.lock);
    // Posted messages have nobody waiting and are simply dropped; sent ones are collected below so
    // that their senders get an error.
    std::erase_if(queue.posted, [window](const MSG& msg) { return msg.hwnd == window; });
    for (auto it = queue.incoming.begin(); it != queue.incoming.end();) {
      if ((*it)->window == window) {
        waiting.push_back(std::move(*it));
        it = queue.incoming.erase(it);
      } else {
        ++it;
      }
    }
  }
  abandon(waiting);
}

// Both callers hold the registry's lock, which covers the queue's active window too. Each field is
// cleared only if it names this window.
void deactivate_locked(window_registry& registry, window_record& record) {
  if (registry.foreground == record.handle) registry.foreground = nullptr;
  if (record.queue && record.queue->active == record.handle) record.queue->active = nullptr;
}

void run_callbacks(message_queue& queue) {
  for (;;) {
    callback_reply reply;
    {
      std::lock_guard hold(queue.lock);
      if (queue.callbacks.empty()) return;
      reply = queue.callbacks.front();
      // Removed before the call, so a callback that throws is not run again. Replies that arrive
      // meanwhile are picked up by the next pass.
      queue.callbacks.pop_front();
    }
    reply.callback(reply.window, reply.message, reply.data, reply.result);
  }
}

}  // namespace kvn::platform::detail
