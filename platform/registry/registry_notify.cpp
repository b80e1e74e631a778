#include "platform/registry/registry_notify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/base/detail/per_machine.h"
#include "platform/base/errors.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_store.h"

namespace kvn::platform {

namespace {

struct counts {
  std::uint64_t names;
  std::uint64_t values;
};

counts counts_of(const detail::registry_key_node& key, bool subtree) {
  return subtree ? counts{key.tree_name_changes, key.tree_value_changes} : counts{key.name_changes, key.value_changes};
}

}  // namespace

registry_notifier& registry_notifier::instance() {
  // Never destroyed: watches may be released from static destructors.
  // Kept when the machine changes, as the store it watches.
  static auto& notifier = detail::make_per_machine<registry_notifier>(
      [] { return new registry_notifier(registry_store::machine_store()); },
      detail::per_machine<registry_notifier>::on_switch::keep);
  return notifier.get();
}

registry_notifier::registry_notifier(registry_store& store) : store_(store) {}

registry_notifier::~registry_notifier() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  if (thread_.joinable()) {
    poke();
    thread_.join();
  }
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

LONG registry_notifier::arm(const void* owner, std::uint64_t key_id, bool subtree, DWORD filter,
                            std::function<void()> signal) {
  counts at_arm{};
  LONG status = store_.read([&](const detail::registry_tree& tree) -> LONG {
    const auto* key = tree.find(key_id);
    if (!key) return static_cast<LONG>(ERROR_KEY_DELETED);
    at_arm = counts_of(*key, subtree);
    return ERROR_SUCCESS;
  });
  if (status != ERROR_SUCCESS) return status;
  {
    std::lock_guard guard(mutex_);
    watches_.push_back(
        watch{next_serial_++, owner, key_id, subtree, filter, at_arm.names, at_arm.values, std::move(signal)});
    start_thread_locked();
  }
  // A change made between reading the counts and now is found by this check.
  poke();
  return ERROR_SUCCESS;
}

void registry_notifier::release(const void* owner) {
  std::vector<std::function<void()>> fired;
  {
    std::lock_guard guard(mutex_);
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (it->owner == owner) {
        fired.push_back(std::move(it->signal));
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& signal : fired)
    if (signal) signal();
}

std::size_t registry_notifier::armed() const {
  std::lock_guard guard(mutex_);
  return watches_.size();
}

void registry_notifier::check() {
  std::vector<watch> armed;
  {
    std::lock_guard guard(mutex_);
    for (const auto& w : watches_) armed.push_back(watch{w.serial, w.owner, w.key_id, w.subtree, w.filter,
                                                          w.names_at_arm, w.values_at_arm, nullptr});
  }
  if (armed.empty()) return;
  std::unordered_set<std::uint64_t> due;
  LONG status = store_.read([&](const detail::registry_tree& tree) -> LONG {
    for (const auto& w : armed) {
      const auto* key = tree.find(w.key_id);
      if (!key) {
        due.insert(w.serial);
        continue;
      }
      counts now = counts_of(*key, w.subtree);
      bool names = (w.filter & REG_NOTIFY_CHANGE_NAME) && now.names != w.names_at_arm;
      bool values = (w.filter & REG_NOTIFY_CHANGE_LAST_SET) && now.values != w.values_at_arm;
      if (names || values) due.insert(w.serial);
    }
    return ERROR_SUCCESS;
  });
  // An unreadable store leaves the watches armed; the next replacement wakes us again.
  if (status != ERROR_SUCCESS || due.empty()) return;
  std::vector<std::function<void()>> fired;
  {
    std::lock_guard guard(mutex_);
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (due.count(it->serial)) {
        fired.push_back(std::move(it->signal));
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& signal : fired)
    if (signal) signal();
}

namespace {
// A writer's touch, and store.changed's links changing (replaced by another file).
constexpr std::uint32_t kChangedEvents = IN_MODIFY | IN_ATTRIB | IN_DONT_FOLLOW;
}  // namespace

void registry_notifier::start_thread_locked() {
  if (thread_.joinable()) return;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  inotify_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Writers touch this file before and after each commit. It is named through the
  // store's descriptor of its folder; a link in its place is not followed.
  if (inotify_fd_ >= 0 &&
      ::inotify_add_watch(inotify_fd_, store_.changed_path().c_str(), kChangedEvents) < 0) {
    ::close(inotify_fd_);
    inotify_fd_ = -1;
  }
#if defined(__SANITIZE_ADDRESS__)
  // The notifier is never destroyed and its thread runs to the process's end, never
  // joined: the thread's start state is held by that thread alone, where the leak
  // checker at exit may not find the pointer. It is not a leak.
  __lsan::ScopedDisabler thread_start_state_lives_to_the_end;
#endif
  thread_ = std::thread([this] { run(); });
}

void registry_notifier::poke() {
  if (wake_fd_ < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
}

void registry_notifier::run() {
  int unsettled_wait = 10;
  for (;;) {
    {
      std::lock_guard guard(mutex_);
      if (stopping_) return;
    }
    check();
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
    // Without inotify (a limit reached) the store is compared every 100 ms instead.
    int timeout = inotify_fd_ >= 0 ? -1 : 100;
    // A change on its way (or one whose writer died before it said so): looked at
    // again soon, then less often, until the store settles.
    if (store_.settled()) {
      unsettled_wait = 10;
    } else {
      timeout = timeout < 0 ? unsettled_wait : std::min(timeout, unsettled_wait);
      unsettled_wait = std::min(unsettled_wait * 2, 1000);
    }
    int ready = ::poll(fds, inotify_fd_ >= 0 ? 2 : 1, timeout);
    if (ready < 0 && errno != EINTR) return;
    char buffer[4096];
    if (fds[0].revents & POLLIN) {
      std::uint64_t value;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &value, sizeof(value));
    }
    if (inotify_fd_ >= 0 && (fds[1].revents & POLLIN)) {
      bool replaced = false;
      for (ssize_t n; (n = ::read(inotify_fd_, buffer, sizeof(buffer))) > 0;)
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
          inotify_event event;
          std::memcpy(&event, buffer + at, sizeof event);
          if (event.mask & (IN_ATTRIB | IN_DELETE_SELF | IN_IGNORED)) replaced = true;
          at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
        }
      // store.changed made again (the owner's process takes back one another account
      // made): the new file is watched from here on.
      if (replaced) ::inotify_add_watch(inotify_fd_, store_.changed_path().c_str(), kChangedEvents);
    }
  }
}

}  // namespace kvn::platform
