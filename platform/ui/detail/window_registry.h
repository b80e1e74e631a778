// The process's windows and the threads' message queues behind the window and
// message functions. Lock order: the registry's lock before any queue's lock;
// no window procedure is ever called with either held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/ui/gui_thread_info.h"
#include "platform/ui/messages.h"

namespace kvn::platform::detail {

class message_queue;

// A message sent from another thread, shared by its sender and the owner thread.
// The owner claims it (pending -> taken) before it runs or abandons it; a sender
// whose wait ends first withdraws it (pending -> withdrawn), and it is never run.
struct sent_message {
  static constexpr int pending = 0;
  static constexpr int taken = 1;
  static constexpr int withdrawn = 2;

  HWND window = nullptr;
  UINT message = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
  std::shared_ptr<message_queue> sender;
  // SendMessageCallbackW: the sender doesn't wait; the callback runs on the sender's
  // thread when it next looks at its queue (GetMessageW, PeekMessageW).
  SENDASYNCPROC callback = nullptr;
  ULONG_PTR callback_data = 0;
  std::atomic<int> state{pending};
  // Written under the sender's queue lock.
  bool done = false;
  LRESULT result = 0;
  DWORD error = 0;
};

// The answer to a SendMessageCallbackW, waiting for its sender's thread.
struct callback_reply {
  SENDASYNCPROC callback = nullptr;
  HWND window = nullptr;
  UINT message = 0;
  ULONG_PTR data = 0;
  LRESULT result = 0;
};

// The tick that decides whether a thread pumps its messages (GetTickCount, or a
// test's clock).
DWORD message_clock();

// One thread's queue. Its fields are guarded by `lock`; `wake` is notified on
// every arrival (posted, sent, quit, a reply to one of the thread's own sends).
class message_queue {
 public:
  explicit message_queue(DWORD thread_id) : last_pump(message_clock()), thread_id_(thread_id) {}
  DWORD thread_id() const noexcept { return thread_id_; }

  std::mutex lock;
  std::condition_variable wake;
  std::uint64_t arrivals = 0;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<sent_message>> incoming;
  std::deque<callback_reply> callbacks;
  bool quit = false;
  int quit_code = 0;
  bool ended = false;

  // Whether the thread pumps: the tick of its last GetMessageW or PeekMessageW, and
  // how many GetMessageW calls it is inside (waiting for input).
  std::atomic<DWORD> last_pump;
  std::atomic<int> waiting_for_input{0};
  // The thread's active window (a shown top-level window), guarded by the
  // registry's lock.
  HWND active = nullptr;

 private:
  const DWORD thread_id_;
};

struct window_record {
  HWND handle = nullptr;
  DWORD thread_id = 0;
  std::shared_ptr<message_queue> queue;
  // Guarded by the registry's lock.
  WNDPROC procedure = nullptr;
  HINSTANCE instance = nullptr;
  LONG_PTR user_data = 0;
  std::vector<unsigned char> extra;
  bool destroying = false;
  // A top-level window (created without HWND_MESSAGE) and whether it is shown;
  // message-only windows are never shown or active.
  bool top_level = false;
  bool visible = false;
};

class window_registry {
 public:
  // Never destroyed, so that windows work from exit handlers too.
  static window_registry& instance();

  // Under `lock`: the window's record or null.
  std::shared_ptr<window_record> find_locked(HWND window) const;
  // Adds `record` under a new handle and returns it.
  HWND add(const std::shared_ptr<window_record>& record);

  std::mutex lock;
  std::unordered_map<std::uintptr_t, std::shared_ptr<window_record>> windows;
  // The live queues by thread id.
  std::unordered_map<DWORD, std::weak_ptr<message_queue>> queues;
  // The window activated last, while it stays shown: the foreground window.
  HWND foreground = nullptr;

 private:
  std::uintptr_t next_handle_ = 0x10010;
};

// Most messages a queue holds.
inline constexpr std::size_t posted_message_limit = 10000;

// The calling thread's queue, created (and registered under the thread's id) on
// first use. At the thread's end its windows are removed and the threads waiting
// on messages sent to it are released.
std::shared_ptr<message_queue> current_queue();

// With the registry's lock held: appends `msg` to `queue`. 0, or the Win32 error.
DWORD post_locked(message_queue& queue, const MSG& msg);

// Calls the current procedure of `window` (DefWindowProcW when it has none) on the
// calling thread, which must own it. 0, or ERROR_INVALID_WINDOW_HANDLE /
// ERROR_WINDOW_OF_OTHER_THREAD without a call.
DWORD call_procedure_on_owner(HWND window, UINT message, WPARAM wparam, LPARAM lparam, LRESULT& result);

// Claims and runs the oldest message sent to `queue` (the calling thread's);
// false when none was waiting.
bool run_one_sent_message(message_queue& queue);

// Hands the result to the sender and wakes it.
void complete_sent(sent_message& message, LRESULT result, DWORD error);

// Removes the window, drops its posted messages and releases its waiting senders.
void remove_window(HWND window);

// With the registry's lock held: `window` (a record of it) is no longer active.
void deactivate_locked(window_registry& registry, window_record& record);

// Runs the callbacks of SendMessageCallbackW answers waiting for the calling thread.
void run_callbacks(message_queue& queue);

}  // namespace kvn::platform::detail
