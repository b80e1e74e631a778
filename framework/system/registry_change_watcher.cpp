// The registry change watcher: nodes with armed notifications, the thread-pool
// callback that queues signalled waits, and the watch thread that processes them.
#include "framework/system/registry_change_watcher.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include "framework/core/dump_request.h"
#include "framework/core/exceptions.h"
#include "framework/core/file_functions.h"
#include "framework/core/srw_guards.h"
#include "framework/core/text_conversion.h"
#include "framework/log/log.h"
#include "framework/root/random.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/loader/module.h"
#include "platform/sync/event.h"
#include "platform/sync/wait.h"
#include "platform/threads/thread.h"

namespace kvn::registry {
namespace {

constexpr REGSAM watch_access = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;

log::Location where(int line) { return log::make_location("registry", "AD304021", line); }

using set_thread_description_function = HRESULT (*)(HANDLE thread, PCWSTR description);

// Looked up at run time because older Windows versions don't export the function; a static import
// would keep the module from loading there. A null result is cached too and sends
// name_current_thread to the legacy way.
set_thread_description_function set_thread_description() {
  static const set_thread_description_function function = [] {
    HMODULE module = GetModuleHandleW(L"kernel32.dll");
    return module == nullptr ? nullptr
                             : reinterpret_cast<set_thread_description_function>(
                                   GetProcAddress(module, "SetThreadDescription"));
  }();
  return function;
}

// Names the calling thread for debuggers and thread lists.
void name_current_thread(const std::wstring& name) {
  if (const set_thread_description_function set = set_thread_description(); set != nullptr) {
    set(GetCurrentThread(), name.c_str());
    return;
  }
  // The name is only a debugging aid, so a failed conversion must not end the watch thread.
  try {
    root::set_thread_name_legacy(GetCurrentThreadId(), to_narrow(name).c_str());
  } catch (const std::exception&) {
  }
}

// Asks for a single asynchronous signal about this key alone, not its subtree, which is why every
// sub-key needs a node of its own. Windows also signals the event when the registering thread
// exits, so arming belongs on the long-lived watch thread.
void register_notification(HKEY key, DWORD filter, HANDLE event) {
  const LONG status = RegNotifyChangeKeyValue(key, FALSE, filter, event, TRUE);
  throw_registry_error(status, {L"Failed to register change async notification", nullptr, {}});
}

// An unnamed auto-reset event, closed on destruction.
struct event_holder {
  // Auto-reset, so the thread-pool wait that takes a signal also clears it, and the next arm
  // starts with an unsignalled event.
  event_holder() : handle(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    if (handle == nullptr)
      throw kvn::exceptions::error(static_cast<int>(GetLastError()), "Call to CreateEvent failed");
  }
  ~event_holder() { CloseHandle(handle); }
  event_holder(const event_holder&) = delete;
  event_holder& operator=(const event_holder&) = delete;
  HANDLE handle;
};

// Waits forgotten while the process shuts down, kept here: never destroyed, so that
// they stay reachable (a leak check at exit sees them held, not lost) and nothing
// runs on them.
struct forgotten_waits {
  std::mutex lock;
  std::vector<PTP_WAIT> waits;
};

forgotten_waits& forgotten() {
  // Allocated with new and held by a plain pointer, so that no static destructor runs at exit
  // while waits are still being added.
  static forgotten_waits* kept = new forgotten_waits();
  return *kept;
}

// A thread-pool wait; destruction disarms it and waits for a callback in
// progress, except while the process shuts down (the pool's threads are gone
// then, so the wait is only forgotten: a watch thread's last nodes may be
// destroyed then, by the thread that stops a watch ended from its own callback).
struct pool_wait_holder {
  pool_wait_holder(PTP_WAIT_CALLBACK callback, void* context)
      : wait(CreateThreadpoolWait(callback, context, nullptr)) {
    if (wait == nullptr)
      throw exceptions::registry_error(static_cast<int>(GetLastError()), L"Call to CreateThreadpoolWait failed");
  }
  ~pool_wait_holder() {
    if (threading::dll_shutdown_in_progress()) {
      forgotten_waits& kept = forgotten();
      const std::lock_guard guard(kept.lock);
      try {
        kept.waits.push_back(wait);
      } catch (const std::bad_alloc&) {
        // Without room the wait is forgotten unheld: the process is ending anyway.
      }
      return;
    }
    // The order matters: first no new callbacks can be queued, then pending ones are cancelled and
    // a running one is waited for, and only then is the wait closed. The callback takes the
    // watcher's signal_mutex_, so a node must not be destroyed while that mutex is held, or both
    // sides would block.
    SetThreadpoolWait(wait, nullptr, nullptr);
    WaitForThreadpoolWaitCallbacks(wait, TRUE);
    CloseThreadpoolWait(wait);
  }
  pool_wait_holder(const pool_wait_holder&) = delete;
  pool_wait_holder& operator=(const pool_wait_holder&) = delete;
  PTP_WAIT wait;
};

}  // namespace

// One key of the watched tree: two handles of the key, each with its own
// notification event and thread-pool wait. Destroyed values first, then names.
class registry_change_watcher::key_node {
 public:
  // The members depend on their order: wait is declared last and so destroyed first, which stops
  // the callbacks before the event they wait on and the key are closed.
  struct notification {
    notification(HKEY watched_key, const key_path& watched, const std::wstring& relative_path, void* watcher)
        : key(key_path(watched_key, relative_path, watched.access, watched.options)),
          wait(&registry_change_watcher::on_wait_signalled, watcher) {}

    // Both the registry notification and the pool wait fire once, so this has to be called again
    // after each signal or the key goes unwatched.
    void arm(DWORD filter) {
      register_notification(key.get(), filter, event.handle);
      SetThreadpoolWait(wait.wait, event.handle, nullptr);
    }

    watch_key key;
    event_holder event;
    pool_wait_holder wait;
  };

  key_node(HKEY watched_key, const key_path& watched, std::wstring relative, registry_change_watcher* watcher)
      : relative_path(std::move(relative)),
        names(watched_key, watched, relative_path, watcher),
        values(watched_key, watched, relative_path, watcher) {
    names.arm(REG_NOTIFY_CHANGE_NAME);
    values.arm(REG_NOTIFY_CHANGE_LAST_SET);
  }

  // Declared first because the two notifications below are initialized from it, after the
  // constructor argument has been moved away.
  std::wstring relative_path;
  notification names;
  notification values;
};

registry_change_watcher::registry_change_watcher(key_path&& watched, registry_change_observer_intf* observer,
                                                 std::shared_ptr<log::ILogger> logger,
                                                 std::uint64_t settle_delay_ms, std::uint64_t max_wait_ms)
    : settle_delay_ms_(settle_delay_ms),
      max_wait_ms_(max_wait_ms),
      watched_(std::move(watched)),
      observer_(observer),
      logger_(std::move(logger)) {
  // Manual reset, so a stop requested while the watch thread is busy with changes is still
  // signalled when it next waits.
  stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop_event_ == nullptr)
    throw kvn::exceptions::error(static_cast<int>(GetLastError()), "Call to CreateEvent failed");
}

registry_change_watcher::~registry_change_watcher() {
  // The thread has to be joined before the members go: it waits on stop_event_, and its nodes hold
  // callbacks that point to this object.
  stop();
  logger_.reset();
  CloseHandle(stop_event_);
}

std::wstring registry_change_watcher::watched_text() const { return std::wstring(watched_.sub_key.view()); }

void registry_change_watcher::start() {
  const std::lock_guard lock(start_stop_mutex_);
  if (thread_.joinable()) return;
  // std::thread reports a thread that can't be created as std::system_error
  // with resource_unavailable_try_again.
  thread_ = std::thread([this] { watch_thread(); });
}

void registry_change_watcher::stop() {
  // The mutex is held across the join, so a concurrent start or stop waits until the thread has
  // ended. Observer calls run on the watch thread and must not call this, as the thread would be
  // joining itself.
  const std::lock_guard lock(start_stop_mutex_);
  if (!thread_.joinable()) return;
  log::WriteFormatted(logger_, log::level::info, where(__LINE__), "requesting watch thread {} termination",
                      watched_text());
  SetEvent(stop_event_);
  thread_.join();
}

// Runs on a pool thread and therefore only queues the wait. The node list belongs to the watch
// thread and is used without a lock, so it must not be touched here.
void registry_change_watcher::on_wait_signalled(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WAIT wait,
                                                TP_WAIT_RESULT) {
  auto* watcher = static_cast<registry_change_watcher*>(context);
  const std::lock_guard lock(watcher->signal_mutex_);
  try {
    if (std::find(watcher->signalled_.begin(), watcher->signalled_.end(), wait) == watcher->signalled_.end())
      watcher->signalled_.push_back(wait);
  } catch (const std::bad_alloc&) {
    // Without room for the entry the signal is lost; the next one of the same
    // key (or the next rebuild) brings the change.
  }
  // Updated for a repeated signal as well, so that an ongoing burst keeps pushing the settle time
  // back.
  watcher->latest_signal_ = clock::now();
}

// Returns true when it is time for a processing pass and false when the watch should end. With a
// settle delay of 100 ms and a maximum of 1000 ms, a signal at 30 ms is too fresh at the 100 ms
// check (70 ms old) and accepted at the 200 ms check (170 ms old). Signals arriving every 50 ms
// never settle, so the pass starts at 1000 ms.
bool registry_change_watcher::wait_for_signals() {
  const auto settle = std::chrono::milliseconds(settle_delay_ms_);
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(max_wait_ms_);
  for (;;) {
    {
      const std::lock_guard lock(signal_mutex_);
      if (!signalled_.empty() && clock::now() - latest_signal_ > settle) return true;
    }
    const clock::time_point now = clock::now();
    // True even with an empty queue: the caller then gets its chance to retry a pending rebuild.
    if (now >= deadline) return true;
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // At least 1 ms, so that a settle delay of 0 does not spin.
    const std::uint64_t wait_ms =
        std::max<std::uint64_t>(std::min<std::uint64_t>(std::max<std::int64_t>(remaining, 1), settle_delay_ms_), 1);
    // The cap at INFINITE - 1 keeps a huge delay from being cut down by the cast or turned into an
    // endless wait. Any result but a timeout ends the watch, a failed wait included.
    if (WaitForSingleObject(stop_event_, static_cast<DWORD>(std::min<std::uint64_t>(wait_ms, INFINITE - 1))) !=
        WAIT_TIMEOUT)
      return false;
  }
}

// Names the key from the watched root instead of through a node's handle, since a handle stays
// bound to a deleted key even when a new key has taken its name.
key_path registry_change_watcher::full_path(const std::wstring& relative_path) const {
  return key_path(watched_.root, files::join_path(watched_.sub_key.view(), relative_path), watched_.access,
                  watched_.options);
}

// Compares paths exactly, including case. The pointer stays good while other nodes are added,
// because the list holds owning pointers, but not after the node itself is removed or replaced.
registry_change_watcher::key_node* registry_change_watcher::find_node(const std::wstring& relative_path) {
  for (const auto& node : *nodes_)
    if (node->relative_path == relative_path) return node.get();
  return nullptr;
}

// Adds a key with all its sub-keys. The empty path stands for the watched key itself, and only
// then is the observer told of a start, with true when this is a rebuild. An exception on the way
// may leave part of the subtree in the list, which the rebuild clears.
void registry_change_watcher::add_key_node(const std::wstring& relative_path, bool first_build) {
  log::WriteFormatted(logger_, log::level::debug, where(__LINE__),
                      "Adding registry key node '{}' and its children to watcher", relative_path);
  if (relative_path.empty()) {
    const watch_key key{key_path(watched_)};
    if (observer_ != nullptr) observer_->on_watch_started(key, !first_build);
  }
  const watch_key watched_key{key_path(watched_)};
  add_key_node_recursive(watched_key.get(), relative_path);
}

void registry_change_watcher::add_key_node_recursive(HKEY watched_key, const std::wstring& relative_path) {
  // The node is armed by its constructor before its sub-keys are listed. A sub-key created after
  // the listing then raises a signal; listing first would leave a gap in which it could be missed.
  nodes_->push_back(std::make_unique<key_node>(watched_key, watched_, relative_path, this));
  // Kept in a local because the recursion appends nodes and back() would then mean another one.
  const HKEY names_key = nodes_->back()->names.key.get();
  for (const std::wstring& name : enum_subkeys(key_vessel(names_key)))
    add_key_node_recursive(watched_key, files::join_path(relative_path, name));
}

// Only adds what is new. Sub-keys that have vanished are dealt with when their own node is
// signalled, in process_change_event.
void registry_change_watcher::on_subkeys_changed(key_node& node) {
  // Re-armed before listing, so a sub-key created during the loop causes another pass; one that
  // was already picked up is skipped by find_node then.
  node.names.arm(REG_NOTIFY_CHANGE_NAME);
  const std::wstring parent = node.relative_path;
  for (const std::wstring& name : enum_subkeys(key_vessel(node.names.key.get()))) {
    const std::wstring child = files::join_path(parent, name);
    if (find_node(child) != nullptr) continue;
    add_key_node(child, false);
    // Only the direct child is reported. If "A\B" appears together with "A\B\C", both get nodes,
    // but the observer hears of "A\B" alone.
    if (key_node* added = find_node(child); added != nullptr && observer_ != nullptr)
      observer_->on_key_added(child, added->names.key);
  }
}

void registry_change_watcher::on_values_changed(key_node& node) {
  // Re-armed before the observer reads the values, so that a write during its call is signalled
  // again.
  node.values.arm(REG_NOTIFY_CHANGE_LAST_SET);
  if (observer_ == nullptr) return;
  try {
    observer_->on_value_changed(node.relative_path, node.values.key);
  } catch (const kvn::exceptions::error& e) {
    // Logged here because the node's path is at hand; the rethrow leaves the choice between
    // restoring and rebuilding to process_change_event.
    log::LogExceptionText(logger_, log::level::warning, where(__LINE__), e,
                          log::FormatMessage("Exception during on_value_changed(), for node {}", node.relative_path));
    throw;
  }
}

void registry_change_watcher::remove_key_node(key_node& node) {
  // Copied because the path is still needed after the node is destroyed below; the caller's
  // reference is dead once this returns.
  const std::wstring relative_path = node.relative_path;
  // The trailing backslash limits the match to real descendants: removing "A\B" takes "A\B\C"
  // along but leaves "A\Bc". The observer gets one call for the top key and none for the
  // descendants.
  const std::wstring prefix = relative_path + L"\\";
  log::WriteFormatted(logger_, log::level::debug, where(__LINE__),
                      "Removing registry key node '{}' and its children from watcher", prefix);
  if (observer_ != nullptr) observer_->on_key_deleted(relative_path);
  // Found again: the observer call does not touch the list, but the node is
  // identified by address to be safe against equal paths.
  const auto own = std::find_if(nodes_->begin(), nodes_->end(), [&](const auto& n) { return n.get() == &node; });
  if (own != nodes_->end()) nodes_->erase(own);
  std::erase_if(*nodes_, [&](const auto& n) { return n->relative_path.starts_with(prefix); });
}

// Handles a key that was deleted and created again under the same name, where the node's handles
// still refer to the old key. False means the node could not be restored here, and the caller
// falls back to a rebuild.
bool registry_change_watcher::restore_deleted_node(key_node& node) {
  try {
    if (key_exists(key_vessel(node.names.key.get()))) return false;
    if (!key_exists(key_vessel(std::in_place_index<1>, full_path(node.relative_path)))) return false;
    const watch_key watched_key{key_path(watched_)};
    // Built completely before the old node is replaced, so a failure to open or arm the new one
    // leaves the list as it was.
    auto fresh = std::make_unique<key_node>(watched_key.get(), watched_, node.relative_path, this);
    key_node& restored = *fresh;
    const auto place =
        std::find_if(nodes_->begin(), nodes_->end(), [&](const auto& n) { return n.get() == &node; });
    if (place == nodes_->end()) return false;
    *place = std::move(fresh);  // destroys the old node
    // The new key may have gained sub-keys and values before its notifications were armed, so both
    // kinds of change are processed as if signalled. From here on node is a dead reference and
    // restored has to be used.
    on_subkeys_changed(restored);
    on_values_changed(restored);
    return true;
  } catch (const kvn::exceptions::error& e) {
    log::LogExceptionText(logger_, log::level::warning, where(__LINE__), e,
                          "Exception while restoring deleted registry node handle.");
    return false;
  }
}

// Handles one signal of one node and returns false when the whole tree has to be rebuilt. After a
// removal or a restore the node no longer exists, so the caller must not use it again.
bool registry_change_watcher::process_change_event(key_node& node, PTP_WAIT wait) {
  const key_path path = full_path(node.relative_path);
  // Asked by path, before any handler runs; the answer also decides below whether a deleted-key
  // error can be mended by restoring the node.
  const bool existed = key_exists(key_vessel(std::in_place_index<1>, path));
  try {
    if (!existed) {
      // Read now because remove_key_node destroys the node.
      const bool watched_key_itself = node.relative_path.empty();
      remove_key_node(node);
      // Without the watched key's own node nothing would notice the key being
      // created again: rebuild, which retries until the key exists.
      return !watched_key_itself;
    }
    if (wait == node.names.wait.wait) {
      on_subkeys_changed(node);
    } else if (wait == node.values.wait.wait) {
      on_values_changed(node);
    } else {
      log::WriteFormatted(logger_, log::level::error, where(__LINE__), "processing unknown signal for node {}",
                          std::wstring(path.sub_key.view()));
    }
    return true;
  } catch (const exceptions::key_not_exists&) {
    return false;
  } catch (const exceptions::deleted_key&) {
    // The handle's key is gone although the path was there a moment ago, so replacing this one
    // node may be enough. An exception that restore_deleted_node doesn't catch leaves this handler
    // and makes watch_thread rebuild.
    return existed ? restore_deleted_node(node) : false;
  } catch (const std::exception& e) {
    static constexpr const char* text = "Unexpected exception during registry_change_watcher::processChangeEvent";
    log::LogExceptionText(logger_, log::level::error, where(__LINE__), e, text);
    kvn::exceptions::request_dump(kvn::exceptions::dump_reason_standard, text, &e);
    return false;
  }
}

void registry_change_watcher::watch_thread() {
  name_current_thread(L"registry change watcher: " + watched_text());
  log::WriteFormatted(logger_, log::level::debug, where(__LINE__), "watch thread for {} started", watched_text());
  // The list lives on this thread's stack and nodes_ lends it to the member functions, so those
  // that use it may run on this thread only.
  node_list nodes;
  nodes_ = &nodes;
  bool rebuild = false;
  bool failure_logged = false;
  try {
    add_key_node({}, true);
  } catch (const exceptions::registry_error&) {
    // Not logged yet: rebuild is set, and the first retry in the loop logs the failure if it
    // persists.
    rebuild = true;
  } catch (const std::exception& e) {
    log::LogExceptionText(logger_, log::level::error, where(__LINE__), e, "Registration failed");
    failure_logged = true;
    rebuild = true;
  }

  while (wait_for_signals()) {
    std::vector<PTP_WAIT> signalled;
    {
      const std::lock_guard lock(signal_mutex_);
      // Swapped out so that the lock is free during processing. Observer calls may be slow, and
      // destroying a node waits for callbacks that need this mutex.
      signalled.swap(signalled_);
    }
    for (PTP_WAIT wait : signalled) {
      const auto found = std::find_if(nodes.begin(), nodes.end(), [&](const auto& node) {
        return node->names.wait.wait == wait || node->values.wait.wait == wait;
      });
      // An earlier signal of the same batch may have removed the node, for instance when its
      // parent key was deleted.
      if (found == nodes.end()) continue;
      try {
        if (!process_change_event(**found, wait)) rebuild = true;
      } catch (const std::exception&) {
        rebuild = true;  // no memory even for the key's path
      }
    }
    if (!rebuild) continue;
    // Emptied before building, which also drops the remains of an earlier failed attempt. Waits
    // still queued from the old nodes find no match later and are skipped.
    nodes.clear();
    try {
      add_key_node({}, false);
      // Cleared only after success; until then each pass tries again, at the latest after about
      // max_wait_ms_. failure_logged limits the log to one entry per outage, and resetting it lets
      // the next outage be logged.
      rebuild = false;
      failure_logged = false;
    } catch (const exceptions::key_not_exists&) {
      if (!failure_logged)
        log::WriteFormatted(logger_, log::level::warning, where(__LINE__),
                            "Registration failed because watched key does not exist");
      failure_logged = true;
    } catch (const std::exception& e) {
      if (!failure_logged) log::LogExceptionText(logger_, log::level::error, where(__LINE__), e, "Registration failed");
      failure_logged = true;
    }
  }

  // Nodes go first: their destruction ends the callbacks, so nothing can be queued again after
  // signalled_ is cleared.
  nodes.clear();
  {
    const std::lock_guard lock(signal_mutex_);
    signalled_.clear();
  }
  nodes_ = nullptr;
  log::WriteFormatted(logger_, log::level::info, where(__LINE__), "watch thread ended gracefully {}",
                      watched_text());
}

}  // namespace kvn::registry
