#include "platform/base/layer_lines.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <set>

#include "platform/base/detail/fork_guard.h"

namespace kvn::platform {

void say_line(const char* area, const std::string& text) {
  const std::string line = std::string(area) + ": " + text + "\n";
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

namespace {

// Never destroyed: a layer thread may say a line at exit. Its lock is held briefly, and
// around every fork (fork_guard.h). Made at the first line without a lock, so that a fork
// never finds it half made (the machine's watch may say the process's first line).
struct said_keys {
  std::mutex lock;
  std::map<std::string, std::set<std::string>> by_area;
};
std::atomic<said_keys*> g_said{nullptr};

said_keys& said_keys_made() {
  said_keys* now = g_said.load(std::memory_order_acquire);
  if (now != nullptr) return *now;
  auto* fresh = new said_keys;
  if (!g_said.compare_exchange_strong(now, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return *now;
  }
  detail::guard_across_fork(
      detail::fork_rank::said_lines, [] { g_said.load(std::memory_order_acquire)->lock.lock(); },
      [] { g_said.load(std::memory_order_acquire)->lock.unlock(); },
      [] { new (&g_said.load(std::memory_order_acquire)->lock) std::mutex(); });
  return *fresh;
}

}  // namespace

void say_line_once(const char* area, const std::string& key, const std::string& text) {
  said_keys* said = &said_keys_made();
  {
    std::lock_guard guard(said->lock);
    std::set<std::string>& keys = said->by_area[area];
    if (keys.size() >= 1024) keys.clear();
    if (!keys.insert(key).second) return;
  }
  say_line(area, text);
}

}  // namespace kvn::platform
