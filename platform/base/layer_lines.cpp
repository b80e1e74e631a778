#include "platform/base/layer_lines.h"

#include <unistd.h>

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

void say_line_once(const char* area, const std::string& key, const std::string& text) {
  struct said_keys {
    std::mutex lock;
    std::map<std::string, std::set<std::string>> by_area;
  };
  // Never destroyed: a layer thread may say a line at exit. Its lock is held briefly, and
  // around every fork (fork_guard.h).
  static said_keys* said = [] {
    static said_keys* made = new said_keys;
    detail::guard_across_fork(
        detail::fork_rank::said_lines, [] { made->lock.lock(); }, [] { made->lock.unlock(); },
        [] { new (&made->lock) std::mutex(); });
    return made;
  }();
  {
    std::lock_guard guard(said->lock);
    std::set<std::string>& keys = said->by_area[area];
    if (keys.size() >= 1024) keys.clear();
    if (!keys.insert(key).second) return;
  }
  say_line(area, text);
}

}  // namespace kvn::platform
